// Test-build entry point over the readers of model options: reads a document as the named provider
// (or as generation settings, or as a completion token limit) and returns the record written back,
// defaults included. A key the reader did not take fails as unknown, so a document from an SQL
// builder that spells a key differently from its reader is caught even by the lenient readers.
#include "error.hpp"
#include "json/strict.hpp"
#include "options.hpp"
#include "types/configs/local_configs.hpp"
#include "types/configs/remote_configs.hpp"

#include "pg/datum.hpp"
#include "pg/jsonb.hpp"

#include <functional>
#include <map>
#include <string>

namespace {

using ovra::OVRAError;
namespace json = ovra::json;
namespace m = ovra::model;

// Round-trips a model-options document through a named configuration reader and shows what that
// reader made of it. The SQL entry point parses the jsonb argument, looks the name up in a static
// table and runs the entry found there. Each entry passes its reader's result through `written`,
// which turns the typed record back into JSON or the reader's error into an OVRAError. The input
// is then compared with that record, which is returned only when no input key was lost.
template <class T, class E>
std::expected<json::Value, OVRAError> written(std::expected<T, E> r) {
  // The explicit conversion lets all table entries share the `Reader` signature, whatever error
  // type E the wrapped reader uses.
  if (!r) return std::unexpected(OVRAError(std::move(r).error()));
  // Built from the typed record, not from the input: a key the reader ignored is therefore absent
  // here, which the dropped-key check relies on.
  return json::to_value(*r);
}

using Reader = std::function<std::expected<json::Value, OVRAError>(const json::Value&)>;

// Returns a reference to one map, built on the first call. Iterators obtained through separate
// calls, as in the lookup below, thus belong to the same container and may be compared.
const std::map<std::string, Reader, std::less<>>& readers() {
  // The transparent std::less<> lets find() take a string_view without building a std::string.
  // Names may share a reader: "embeddings" and "openai_embeddings" run the same one, while
  // "completions" and "openai_completions" run different ones.
  static const std::map<std::string, Reader, std::less<>> table = {
      {"inference_config",
       [](const json::Value& v) { return written(ovra::strict_from_value<m::InferenceConfig>(v)); }},
      {"max_tokens_config",
       [](const json::Value& v) { return written(json::from_value<m::MaxTokensConfig>(v)); }},
      {"embeddings",
       [](const json::Value& v) { return written(m::EmbeddingsConfig::from_configuration(v)); }},
      {"openai_embeddings",
       [](const json::Value& v) { return written(m::EmbeddingsConfig::from_configuration(v)); }},
      {"nim_embeddings",
       [](const json::Value& v) { return written(m::EmbeddingsConfig::from_nim_configuration(v)); }},
      {"openrouter_embeddings",
       [](const json::Value& v) { return written(m::EmbeddingsConfig::from_openrouter_configuration(v)); }},
      {"completions",
       [](const json::Value& v) { return written(m::CompletionsConfig::from_configuration(v)); }},
      {"openai_completions",
       [](const json::Value& v) { return written(m::CompletionsConfig::from_openai_configuration(v)); }},
      {"nim_completions",
       [](const json::Value& v) { return written(m::CompletionsConfig::from_nim_configuration(v)); }},
      {"openrouter_chat",
       [](const json::Value& v) { return written(m::CompletionsConfig::from_openrouter_configuration(v)); }},
      {"gemini", [](const json::Value& v) { return written(m::GeminiConfig::from_configuration(v)); }},
      {"hf_tei", [](const json::Value& v) { return written(m::HfTeiConfig::from_configuration(v)); }},
      {"hf_tei_reranking",
       [](const json::Value& v) { return written(m::HfTeiRerankingConfig::from_configuration(v)); }},
      {"nim_reranking",
       [](const json::Value& v) { return written(m::NimRerankingConfig::from_configuration(v)); }},
      {"nim_paddle_ocr",
       [](const json::Value& v) { return written(m::NimOcrConfig::from_configuration(v)); }},
      {"nim_clip", [](const json::Value& v) { return written(m::NimClipConfig::from_configuration(v)); }},
      {"bert_local", [](const json::Value& v) { return written(m::BertConfig::from_configuration(v)); }},
      {"clip_local", [](const json::Value& v) { return written(m::ClipConfig::from_configuration(v)); }},
      {"t5_local", [](const json::Value& v) { return written(m::T5Config::from_configuration(v)); }},
      {"llama_instruct_local",
       [](const json::Value& v) { return written(m::LlamaConfig::from_configuration(v)); }},
      {"llamacpp_generate",
       [](const json::Value& v) { return written(m::LlamaCppGenerateConfig::from_configuration(v)); }},
      {"llamacpp_embeddings",
       [](const json::Value& v) { return written(m::LlamaCppEmbeddingConfig::from_configuration(v)); }},
  };
  return table;
}

}  // namespace

// Argument 0 names the reader, argument 1 is the document. The first failure wins, in this order:
// unconvertible document, unknown reader name, the reader's own rejection, dropped keys.
OVRA_SQL_FUNCTION(ovra_test_read_model_options) {
  std::string_view reader = ovra::pg::text_arg(fcinfo, 0);
  auto options = ovra::pg::jsonb_to_value(PG_GETARG_DATUM(1));
  if (!options) return std::unexpected(ovra::pg::ErrorValue(OVRAError(options.error())));
  auto it = readers().find(reader);
  // The name is free text from SQL, so a miss has to return before `it` is dereferenced.
  if (it == readers().end())
    return std::unexpected(
        ovra::pg::ErrorValue(OVRAError(ovra::AnyError("no reader named " + std::string(reader)))));
  auto record = it->second(*options);
  if (!record) return std::unexpected(ovra::pg::ErrorValue(record.error()));
  // If a lenient reader skips an input key `foo`, the record has no `foo`, the key lands in
  // `dropped` and the call fails although the reader itself succeeded.
  auto dropped = json::collect_dropped_keys(*options, *record);
  if (!dropped.empty())
    return std::unexpected(ovra::pg::ErrorValue(ovra::to_ovra_error(json::StrictError(std::move(dropped)))));
  return ovra::pg::value_to_jsonb(*record);
}
