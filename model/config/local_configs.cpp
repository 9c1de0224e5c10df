// The local models' readers, the model-hub cache directory and L2 normalisation.
#include "model/config/local_configs.hpp"

#include "common/text/utf8.hpp"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <utility>

#include <pwd.h>
#include <unistd.h>

namespace ovra::model {

namespace {

// An empty HOME or password-file entry names no directory, so it is passed over.
std::optional<std::string> home_directory() {
  // HOME wins over the password file, so a process started with a different HOME uses that
  // directory.
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  // sysconf returns -1 when the system sets no fixed limit, hence the signed type and the fallback
  // of 16384 bytes.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 even when the user has no entry and reports that by leaving `found` null,
  // so both are tested. pw_dir points into `buffer`, which is why the path is copied into a string
  // before the function returns.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return std::string(found->pw_dir);
  return std::nullopt;
}

// Reads a llama.cpp record; its errors name the provider.
template <class T>
std::expected<T, ModelError> read_llamacpp(const json::Value& options, std::string_view provider) {
  // T needs an n_ctx member, since the zero check below is shared by both llama.cpp records. The
  // record is read first, so a malformed option is reported ahead of a zero n_ctx.
  const std::string prefix = "invalid " + std::string(provider) + " config: ";
  auto c = json::from_value<T>(options);
  if (!c) return std::unexpected(ModelError::any(prefix + c.error().message()));
  // n_ctx is unsigned, which leaves zero as the one value to refuse here. For the embeddings
  // provider the text starts "invalid llamacpp_embeddings config: n_ctx=0: must be > 0".
  if (c->n_ctx == 0)
    return std::unexpected(
        ModelError::any(prefix + "n_ctx=0: must be > 0; llama.cpp requires a positive context window"));
  return std::move(*c);
}

}  // namespace

std::string default_models_path() {
  std::filesystem::path base;
  // An empty TMPDIR names no directory, like an empty HOME: the cache would land relative to
  // whatever the working directory is.
  if (auto tmpdir = text::env_utf8("TMPDIR"); tmpdir && !tmpdir->empty()) {
    base = *tmpdir;
  } else {
    // With neither a home directory nor a usable TMPDIR the result is "/.cache/huggingface/hub".
    base = home_directory().value_or("/");
  }
  return text::utf8_lossy((base / ".cache/huggingface/hub").string());
}

std::string default_bert_model() { return "sentence-transformers/all-MiniLM-L6-v2"; }
std::string default_bert_revision() { return "refs/pr/64"; }
std::string default_t5_model() { return "t5-small"; }
std::string default_t5_revision() { return "refs/pr/15"; }
std::string default_clip_model() { return "openai/clip-vit-base-patch32"; }
std::string LlamaConfig::default_model() { return "TinyLlama/TinyLlama-1.1B-Chat-v1.0"; }
std::string LlamaConfig::default_revision() { return "main"; }
std::string LlamaConfig::default_model_path() { return "model.safetensors"; }

std::expected<BertConfig, json::Error> BertConfig::from_configuration(json::Value options) {
  return json::from_value<BertConfig>(options);
}

std::expected<ClipConfig, json::Error> ClipConfig::from_configuration(json::Value options) {
  return json::from_value<ClipConfig>(options);
}

std::expected<T5Config, json::Error> T5Config::from_configuration(json::Value options) {
  auto c = json::from_value<T5Config>(options);
  // A read error goes back unchanged, without the provider prefix that the llama.cpp readers add.
  if (!c) return c;
  InferenceConfig defaults;
  defaults.temperature = 0.0;
  defaults.top_p = 0.9;
  defaults.max_tokens = 16384;
  // Calls that name no seed all share this one, so it does not vary from run to run.
  defaults.seed = 1599222198345926291ULL;
  defaults.repeat_penalty = 1.1f;
  defaults.repeat_last_n = 64;
  // The defaults go in after the read, so a value given in the options, such as temperature 0.5,
  // is kept and only unset keys are filled.
  c->inference = std::move(c->inference).with_defaults(defaults);
  return c;
}

std::expected<LlamaConfig, json::Error> LlamaConfig::from_configuration(json::Value options) {
  return json::from_value<LlamaConfig>(options);
}

std::expected<LlamaCppGenerateConfig, ModelError> LlamaCppGenerateConfig::from_configuration(
    json::Value options) {
  auto c = read_llamacpp<LlamaCppGenerateConfig>(options, "llamacpp_generate");
  if (!c) return c;
  // No seed is set here, unlike for T5, so an omitted seed is still unset after the merge.
  InferenceConfig defaults;
  defaults.temperature = 0.7;
  defaults.top_p = 0.9;
  defaults.max_tokens = 512;
  defaults.repeat_penalty = 1.1f;
  defaults.repeat_last_n = 64;
  c->inference = std::move(c->inference).with_defaults(defaults);
  return c;
}

std::expected<LlamaCppEmbeddingConfig, ModelError> LlamaCppEmbeddingConfig::from_configuration(
    json::Value options) {
  return read_llamacpp<LlamaCppEmbeddingConfig>(options, "llamacpp_embeddings");
}


}  // namespace ovra::model
