// Routing of the assembler over all providers and capabilities, its messages, and the two
// provider tables.
#include "model/adapter/dummy/dummy.hpp"
#include "common/json/text.hpp"
#include "model/assembler/model_assembler.hpp"
#include "model/assembler/provider_tables.hpp"
#include "runtime/tests/support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <format>
#include <map>
#include <set>

namespace {

using namespace ovra::model;

// Builds a record with an empty options object, so an adapter that needs an option fails with a
// "missing field" message instead of connecting. A test that needs options sets them on the
// returned record.
Model model(std::string provider) { return Model{"m", std::move(provider), ovra::json::Value::object()}; }

// "mismatch" when the provider lacks the capability, "built" when an adapter came back, else the
// error's message (a provider whose adapter is not in this build yet).
template <class Result>
std::string route(Result r) {
  // Success has to be tested first, because error() may only be read from a failed result.
  if (r) return "built";
  // Only the error kind is looked at here. The wording of the mismatch message is pinned
  // separately in MismatchMessages, so the routing table can compare against one short word.
  if (r.error().kind() == ModelError::Kind::AdapterTypeMismatch) return "mismatch";
  return r.error().message();
}

// Asks the assembler for all six adapters of one provider, using a fresh record for each call. The
// map keys must be spelled exactly like the words in the capabilities table below, since the test
// looks them up there; a key missing from that table would be treated as an unsupported
// capability.
std::map<std::string, std::string> routes(std::string_view provider) {
  // An owned string is needed because model() takes std::string, to which a string_view does not
  // convert implicitly.
  std::string p(provider);
  return {{"text", route(ModelAssembler::get_text_encoder_adapter(model(p)))},
          {"image", route(ModelAssembler::get_image_encoder_adapter(model(p)))},
          {"language", route(ModelAssembler::get_language_adapter(model(p)))},
          {"tooled", route(ModelAssembler::get_tooled_language_adapter(model(p)))},
          {"reranking", route(ModelAssembler::get_reranking_adapter(model(p)))},
          {"ocr", route(ModelAssembler::get_ocr_adapter(model(p)))}};
}

// Checks the whole grid of providers and capabilities. The capabilities table says which cells are
// supported, and the sets after it say how a supported cell turns out when the options are empty,
// so a new provider needs an entry in the table and normally in one of those sets.
TEST(ModelAssembler, CapabilitiesOfEveryProvider) {
  // Capabilities per provider; every one but the dummy's adapters comes with a later part of the layer.
  const std::map<std::string_view, std::set<std::string>> capabilities = {
      {"embeddings", {"text"}},
      {"openai_embeddings", {"text"}},
      {"nim_embeddings", {"text"}},
      {"openrouter_embeddings", {"text"}},
      {"hf_tei", {"text"}},
      {"bert_local", {"text"}},
      {"llamacpp_embeddings", {"text"}},
      {"clip_local", {"text", "image"}},
      {"nim_clip", {"text", "image"}},
      {"t5_local", {"text", "language", "tooled"}},
      {"completions", {"language", "tooled"}},
      {"openai_completions", {"language", "tooled"}},
      {"nim_completions", {"language", "tooled"}},
      {"openrouter_chat", {"language", "tooled"}},
      {"gemini", {"language", "tooled"}},
      {"llama_instruct_local", {"language", "tooled"}},
      {"llamacpp_generate", {"language", "tooled"}},
      {"nim_reranking", {"reranking"}},
      {"hf_tei_reranking", {"reranking"}},
      {"nim_paddle_ocr", {"ocr"}},
      {"dummy", {"text", "image", "language", "tooled", "ocr"}},
  };
  // Remote adapters contact nothing when built.
  const std::set<std::string_view> built = {"embeddings",       "openai_embeddings", "nim_embeddings",
                                            "openrouter_embeddings", "hf_tei",   "hf_tei_reranking",
                                            "nim_reranking",    "nim_clip",          "nim_paddle_ocr"};
  // Remote adapters whose options need a key that an empty object lacks.
  const std::map<std::string_view, std::string> refused = {
      {"completions", "missing field `model`"},     {"openai_completions", "missing field `model`"},
      {"nim_completions", "missing field `model`"}, {"openrouter_chat", "missing field `model`"},
      {"gemini", "missing field `api_key`"}};
  // Local adapters fetch their files when built; a closed loopback port stands in for the hub.
  const std::set<std::string_view> fetched = {"bert_local", "clip_local", "t5_local", "llama_instruct_local"};
  // GGUF adapters need a model source before anything else.
  const std::set<std::string_view> gguf = {"llamacpp_embeddings", "llamacpp_generate"};
  // Set before the first routes() call, because local adapters fetch while they are being built.
  // Nothing is expected to listen on port 1, so the fetch fails quickly and its message carries
  // the address that the "fetched" branch looks for.
  ovra::testing::EnvVar endpoint{"HF_ENDPOINT", "http://127.0.0.1:1"};
  // The size check catches a table entry for a provider that no longer exists, which the loop
  // alone would never visit. It stops the test on failure, so a newly added provider normally
  // shows up here and not as an exception from at() below.
  ASSERT_EQ(capabilities.size(), provider_names().size());
  for (std::string_view provider : provider_names()) {
    // at() throws for a provider that has no table entry.
    const auto& has = capabilities.at(provider);
    for (const auto& [capability, outcome] : routes(provider)) {
      // The mismatch branch comes first because a missing capability must win over the other
      // failures. For example "gemini" asked for "text" must answer "mismatch", not "missing field
      // `api_key`", and "clip_local" asked for "language" must be turned down without a fetch
      // error. For supported cells the sets do not overlap, so the order of the remaining branches
      // does not change the outcome.
      if (!has.contains(capability))
        EXPECT_EQ(outcome, "mismatch") << provider << " " << capability;
      else if (provider == "dummy" || built.contains(provider))
        EXPECT_EQ(outcome, "built") << provider << " " << capability;
      else if (refused.contains(provider))
        EXPECT_EQ(outcome, refused.at(provider)) << provider << " " << capability;
      else if (fetched.contains(provider))
        EXPECT_TRUE(outcome.find("127.0.0.1:1/") != std::string::npos) << provider << " " << outcome;
      else if (gguf.contains(provider))
        EXPECT_EQ(outcome, "must set either local_path, or both model and model_file") << provider;
      else
        EXPECT_EQ(outcome, "Provider '" + std::string(provider) + "' is not available in this build")
            << capability;
    }
  }
}

// A provider name is matched exactly and quoted back exactly. "Dummy", the empty name and " dummy"
// are all unknown, so case is not folded and spaces are not trimmed, and an unknown name gets the
// same kind of message as a known provider that lacks the capability.
TEST(ModelAssembler, MismatchMessages) {
  struct Case {
    std::string provider;
    std::string text, image, language, reranking, ocr;
  };
  // Builds the expected text, using the kind twice. The article is the fixed word "a", so
  // m("Dummy", "OCR") ends in "requires a OCR model."
  auto m = [](std::string_view p, std::string_view kind) {
    return std::format("Provider '{}' does not support {} operations. This operation requires a {} model.", p,
                       kind, kind);
  };
  const Case cases[] = {
      {"Dummy", m("Dummy", "text embedding"), m("Dummy", "image embedding"), m("Dummy", "language"),
       m("Dummy", "reranking"), m("Dummy", "OCR")},
      {"", m("", "text embedding"), m("", "image embedding"), m("", "language"), m("", "reranking"),
       m("", "OCR")},
      {" dummy", m(" dummy", "text embedding"), m(" dummy", "image embedding"), m(" dummy", "language"),
       m(" dummy", "reranking"), m(" dummy", "OCR")},
  };
  for (const auto& c : cases) {
    // The calls in this loop read error() without testing the result first, so a row may only name
    // a provider that fails for all six adapters.
    EXPECT_EQ(ModelAssembler::get_text_encoder_adapter(model(c.provider)).error().message(), c.text);
    EXPECT_EQ(ModelAssembler::get_image_encoder_adapter(model(c.provider)).error().message(), c.image);
    EXPECT_EQ(ModelAssembler::get_language_adapter(model(c.provider)).error().message(), c.language);
    // Tool calling fails as language: there is no tool-calling kind.
    EXPECT_EQ(ModelAssembler::get_tooled_language_adapter(model(c.provider)).error().message(), c.language);
    EXPECT_EQ(ModelAssembler::get_reranking_adapter(model(c.provider)).error().message(), c.reranking);
    EXPECT_EQ(ModelAssembler::get_ocr_adapter(model(c.provider)).error().message(), c.ocr);
  }
  // Written out in full so that the wording is also checked without the helper above. Here the
  // provider is known and merely lacks reranking.
  EXPECT_EQ(
      ModelAssembler::get_reranking_adapter(model("dummy")).error().message(),
      "Provider 'dummy' does not support reranking operations. This operation requires a reranking model.");
  // HF_ENDPOINT is not replaced in this test. The mismatch has to be reported before the local
  // adapter would fetch its files, and it speaks of "language" although the tooled adapter was
  // requested.
  EXPECT_EQ(ModelAssembler::get_tooled_language_adapter(model("bert_local")).error().message(),
            "Provider 'bert_local' does not support language operations. This operation requires a language "
            "model.");
}

// Follows a script from the options of the record through the assembler to the reply of the
// adapter, which shows that the options are handed on and that the tooled route of "dummy" ends in
// DummyAdapter itself.
TEST(ModelAssembler, DummyToolCallingIsItsOwnScript) {
  Model m = model("dummy");
  // Replaces the empty options from model(). value() throws if the literal does not parse, so a
  // typing error in the script fails the test at this point.
  m.options = ovra::json::parse(R"({"responses": [{"response": "scripted"}]})").value();
  auto tooled = ModelAssembler::get_tooled_language_adapter(std::move(m));
  // Must hold before the next line, which dereferences the result to reach the adapter pointer.
  ASSERT_TRUE(tooled);
  // The pointer form of dynamic_cast gives null for another type, so a different adapter that
  // happened to return the same text would still fail.
  ASSERT_NE(dynamic_cast<const DummyAdapter*>(tooled->get()), nullptr);
  const TooledPrompt prompts[] = {{"p", {}}};
  // The null argument means no generation settings for this call. Both value() and at(0) throw, so
  // a failed or empty batch ends the test instead of reading something that is not there.
  EXPECT_EQ((*tooled)->perform_batch(prompts, nullptr).value().at(0).response, "scripted");
}

TEST(ProviderTables, ModelFunctions) {
  const auto& functions = MODEL_FUNCTIONS();
  // The capability test pins 21 provider names. Two of them, "hf_tei" and "hf_tei_reranking", have
  // no entry here, which leaves 19.
  EXPECT_EQ(functions.size(), 19u);
  EXPECT_FALSE(functions.contains("hf_tei"));
  EXPECT_FALSE(functions.contains("hf_tei_reranking"));
  // "dummy" is present with an empty list, which differs from being absent: at() would throw for
  // an absent provider.
  EXPECT_TRUE(functions.at("dummy").empty());
  // Vectors compare in order, so the embeddings tag has to come before the completion tag.
  EXPECT_EQ(functions.at("t5_local"),
            (std::vector<std::string_view>{"ovra-openai-text-embeddings", "ovra-openai-text-completion"}));
  EXPECT_EQ(functions.at("nim_embeddings"), std::vector<std::string_view>{"ovra-nemo-text-embeddings"});
  EXPECT_EQ(functions.at("nim_paddle_ocr"), std::vector<std::string_view>{"ovra-nim-ocr"});
  // Catches a misspelt key, which the count alone would miss. The iterator found through one
  // provider_names() call is compared with the end from another, so both calls must refer to the
  // same storage.
  for (const auto& [provider, tags] : functions)
    EXPECT_NE(std::ranges::find(provider_names(), provider), provider_names().end()) << provider;
}

TEST(ProviderTables, Descriptions) {
  const auto& descriptions = MODEL_DESCRIPTIONS();
  // Of the 21 provider names only "gemini" has no description, which leaves 20.
  EXPECT_EQ(descriptions.size(), 20u);
  EXPECT_FALSE(descriptions.contains("gemini"));
  EXPECT_EQ(descriptions.at("dummy"), "Provides fake data, ideal for testing.");
  EXPECT_EQ(descriptions.at("openai_embeddings"), "For any embeddings model on the OpenAI platform");
  // As for the functions, a description under an unknown name would keep the count right but fail
  // here.
  for (const auto& [provider, text] : descriptions)
    EXPECT_NE(std::ranges::find(provider_names(), provider), provider_names().end()) << provider;
}

}  // namespace
