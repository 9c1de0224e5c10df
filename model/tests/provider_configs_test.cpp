// The providers' option records: what each reader makes of an options document (the record as
// written back, defaults included) or the message it fails with, and L2 normalisation.
#include "model/config/local_configs.hpp"
#include "model/config/remote_configs.hpp"
#include "runtime/tests/support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

namespace json = ovra::json;
namespace m = ovra::model;
using json::Value;

// Turns either result of a reader into one string, so that a single table can hold both records
// and failures. R is the reader's result type: it tests false on failure and then carries an error
// with a message.
template <class R>
std::string written_or_message(const R& r) {
  if (!r) return r.error().message();
  // Writing the record back, rather than looking at single fields, shows the defaults that were
  // filled in and the optional fields that were left out.
  return json::to_value(*r).dump();
}

// Each provider's reading operation, its result as text.
std::string read_as(const std::string& provider, const Value& options) {
  // Built once, on the first call, and shared by the tests here. Several names lead to the same
  // record type through different readers: the three embeddings names all give an EmbeddingsConfig
  // but differ in endpoint, checks and error kind. A new provider needs an entry here before a
  // case can name it.
  static const std::map<std::string, std::function<std::string(const Value&)>> readers = {
      {"embeddings",
       [](const Value& v) { return written_or_message(m::EmbeddingsConfig::from_configuration(v)); }},
      {"nim_embeddings",
       [](const Value& v) { return written_or_message(m::EmbeddingsConfig::from_nim_configuration(v)); }},
      {"openrouter_embeddings",
       [](const Value& v) {
         return written_or_message(m::EmbeddingsConfig::from_openrouter_configuration(v));
       }},
      {"completions",
       [](const Value& v) { return written_or_message(m::CompletionsConfig::from_configuration(v)); }},
      {"openai_completions",
       [](const Value& v) { return written_or_message(m::CompletionsConfig::from_openai_configuration(v)); }},
      {"nim_completions",
       [](const Value& v) { return written_or_message(m::CompletionsConfig::from_nim_configuration(v)); }},
      {"openrouter_chat",
       [](const Value& v) {
         return written_or_message(m::CompletionsConfig::from_openrouter_configuration(v));
       }},
      {"gemini", [](const Value& v) { return written_or_message(m::GeminiConfig::from_configuration(v)); }},
      {"hf_tei", [](const Value& v) { return written_or_message(m::HfTeiConfig::from_configuration(v)); }},
      {"hf_tei_reranking",
       [](const Value& v) { return written_or_message(m::HfTeiRerankingConfig::from_configuration(v)); }},
      {"nim_reranking",
       [](const Value& v) { return written_or_message(m::NimRerankingConfig::from_configuration(v)); }},
      {"nim_paddle_ocr",
       [](const Value& v) { return written_or_message(m::NimOcrConfig::from_configuration(v)); }},
      {"nim_clip",
       [](const Value& v) { return written_or_message(m::NimClipConfig::from_configuration(v)); }},
      {"bert_local", [](const Value& v) { return written_or_message(m::BertConfig::from_configuration(v)); }},
      {"clip_local", [](const Value& v) { return written_or_message(m::ClipConfig::from_configuration(v)); }},
      {"t5_local", [](const Value& v) { return written_or_message(m::T5Config::from_configuration(v)); }},
      {"llama_instruct_local",
       [](const Value& v) { return written_or_message(m::LlamaConfig::from_configuration(v)); }},
      {"llamacpp_generate",
       [](const Value& v) { return written_or_message(m::LlamaCppGenerateConfig::from_configuration(v)); }},
      {"llamacpp_embeddings",
       [](const Value& v) { return written_or_message(m::LlamaCppEmbeddingConfig::from_configuration(v)); }},
  };
  // at() throws for a name that is not in the table, so a misspelt provider in a case fails its
  // test instead of passing unnoticed.
  return readers.at(provider)(options);
}

// The members are plain pointers and own nothing. Literals live for the whole run, but a case made
// from std::string values must be used while those strings still exist, as the max_tokens test
// does.
struct Case {
  const char* provider;
  const char* options;
  const char* outcome;  // the record written back as JSON, or the message
};

// An outcome given as JSON is compared as JSON; anything else is a message.
void check(const Case& c) {
  // The options of a case must be valid JSON, since this parse has no error handling of its own:
  // bad option values are meant to fail in the reader, not here.
  std::string got = read_as(c.provider, Value::parse(c.options));
  // The false argument makes a failed parse return a discarded value instead of throwing, which is
  // how an expected message is told apart from an expected record.
  auto want = json::Value::parse(c.outcome, nullptr, false);
  // Comparing parsed values makes key order and spacing in the raw strings irrelevant. Should the
  // reader fail where a record was expected, its message parses to a discarded value, which does
  // not equal the record, and the failure prints the message. A text that happens to be JSON but
  // not an object is still compared as text.
  if (!want.is_discarded() && want.is_object())
    EXPECT_EQ(Value::parse(got, nullptr, false), want) << c.provider << " " << c.options << "\n  got " << got;
  else
    EXPECT_EQ(got, c.outcome) << c.provider << " " << c.options;
}

// Each provider's reader is given few or no options, so the expected records show its default
// model, endpoint and limits. They also show the credential rule: without a credential an empty
// api_key is written back, while a given basic_auth stands in its place.
TEST(RemoteConfigs, DefaultsAndEndpoints) {
  // The NIM rows tell an endpoint equal to the default from one that only resembles it: with a
  // slash added at the end the OpenAI address is kept. In the completions row the integer
  // temperature 1 reads as a number, and the null "thinking" is dropped as absent, whereas the
  // null nested inside extra_args stays, because that value is passed through as given. Gemini
  // also reads an array by position: model, key, URL, concurrency and thinking budget, where the
  // null budget is left out of the record.
  const Case cases[] = {
      {"embeddings", "{}",
       R"({"model": "text-embedding-3-small", "url": "https://api.openai.com/v1/embeddings",
           "max_concurrent_requests": 25, "max_batch_size": 50000, "api_key": ""})"},
      {"nim_embeddings", "{}",
       R"({"model": "text-embedding-3-small", "url": "https://integrate.api.nvidia.com/v1/embeddings",
           "max_concurrent_requests": 25, "max_batch_size": 50000, "input_type": "passage",
           "input_type_query": "query", "api_key": ""})"},
      // The default endpoint given word for word is still replaced; any other text stays.
      {"nim_embeddings",
       R"({"url": "https://api.openai.com/v1/embeddings", "input_type": "value", "input_type_query": "value"})",
       R"({"model": "text-embedding-3-small", "url": "https://integrate.api.nvidia.com/v1/embeddings",
           "max_concurrent_requests": 25, "max_batch_size": 50000, "input_type": "value",
           "input_type_query": "value", "api_key": ""})"},
      {"nim_embeddings", R"({"url": "https://api.openai.com/v1/embeddings/", "basic_auth": "u:p"})",
       R"({"model": "text-embedding-3-small", "url": "https://api.openai.com/v1/embeddings/",
           "max_concurrent_requests": 25, "max_batch_size": 50000, "input_type": "passage",
           "input_type_query": "query", "basic_auth": "u:p"})"},
      {"openrouter_embeddings",
       R"({"max_batch_size": 8, "tls_config": {"ca_path": "/ca.pem"}, "is_corvel_model": true})",
       R"({"model": "text-embedding-3-small", "url": "https://openrouter.ai/api/v1/embeddings",
           "max_concurrent_requests": 25, "max_batch_size": 8, "tls_config": {"ca_path": "/ca.pem"},
           "is_corvel_model": true, "api_key": ""})"},
      // Only the NIM reader checks input types.
      {"embeddings", R"({"input_type": "Anything", "input_type_query": null, "api_key": "k"})",
       R"({"model": "text-embedding-3-small", "url": "https://api.openai.com/v1/embeddings",
           "max_concurrent_requests": 25, "max_batch_size": 50000, "input_type": "Anything", "api_key": "k"})"},
      {"completions",
       R"({"model": "m", "temperature": 1, "thinking": null, "extra_args": [1, {"a": null}], "seed": 7})",
       R"({"model": "m", "url": "https://api.openai.com/v1/chat/completions", "max_concurrent_requests": 25,
           "temperature": 1.0, "seed": 7, "extra_args": [1, {"a": null}], "api_key": ""})"},
      {"nim_completions", R"({"model": "m"})",
       R"({"model": "m", "url": "https://integrate.api.nvidia.com/v1/chat/completions", "max_concurrent_requests": 25,
           "api_key": ""})"},
      {"openrouter_chat", R"({"model": "m", "is_corvel_model": false})",
       R"({"model": "m", "url": "https://openrouter.ai/api/v1/chat/completions", "max_concurrent_requests": 25,
           "is_corvel_model": false, "api_key": ""})"},
      {"openai_completions", R"({"model": "m"})",
       R"({"model": "m", "url": "https://api.openai.com/v1/chat/completions", "max_concurrent_requests": 25,
           "api_key": ""})"},
      // Gemini ignores keys it does not define, the other credential's keys included.
      {"gemini",
       R"({"api_key": "k", "basic_auth": "u:p", "foo": 1, "is_corvel_model": true, "thinking_budget": -1})",
       R"({"model": "gemini-2.5-flash", "api_key": "k",
           "url": "https://generativelanguage.googleapis.com/v1beta/models/", "max_concurrent_requests": 25,
           "thinking_budget": -1})"},
      {"gemini", R"(["g", "k", "u", 3, null])",
       R"({"model": "g", "api_key": "k", "url": "u", "max_concurrent_requests": 3})"},
      {"hf_tei", "{}",
       R"({"url": "http://localhost:8080", "normalize": true, "truncate": true, "truncation_direction": "Right",
           "max_concurrent_requests": 25, "max_batch_size": 32, "api_key": ""})"},
      {"hf_tei", R"({"truncation_direction": {"Left": null}})",
       R"({"url": "http://localhost:8080", "normalize": true, "truncate": true, "truncation_direction": "Left",
           "max_concurrent_requests": 25, "max_batch_size": 32, "api_key": ""})"},
      {"hf_tei_reranking", "{}",
       R"({"url": "http://localhost:8080", "raw_scores": false, "truncate": true, "api_key": ""})"},
      {"nim_reranking", "{}",
       R"({"model": "nvidia/llama-3.2-nv-rerankqa-1b-v2", "url": "https://ai.api.nvidia.com/v1/retrieval", "api_key": ""})"},
      {"nim_clip", R"({"is_corvel_model": true})",
       R"({"model": "nvidia/nvclip", "url": "https://integrate.api.nvidia.com/v1/embeddings", "is_corvel_model": true,
           "api_key": ""})"},
      {"nim_paddle_ocr", R"({"model": null})",
       R"({"url": "https://ai.api.nvidia.com/v1/cv/baidu/paddleocr", "api_key": ""})"},
  };
  for (const auto& c : cases) check(c);
}

// The record has one max_tokens object, but its format default depends on the reader: the plain
// one leaves a missing format out, the OpenAI and OpenRouter readers put in "default", and the NIM
// reader puts in "legacy". A format that is given wins over these, as the NIM row with "both"
// shows.
TEST(RemoteConfigs, MaxTokensAndItsFormatPerProvider) {
  // The fields that the expected records have in common. It is also joined directly to a closing
  // brace for the null case, so it must not end in a comma.
  const std::string url = R"("url": "u", "max_concurrent_requests": 25, "api_key": "")";
  // Builds the expected record around a max_tokens object: with({"size": 256}) gives model "m",
  // the common fields and then "max_tokens": {"size": 256}. The argument is pasted in as JSON
  // text, so it must be valid by itself.
  auto with = [&](const char* max_tokens) {
    return R"({"model": "m", )" + url + R"(, "max_tokens": )" + max_tokens + "}";
  };
  // The outcome is a std::string here because most records are put together at run time, so the
  // shared Case with its plain pointers cannot own them.
  const struct {
    const char* provider;
    const char* max_tokens;
    // In array form the format comes first and the size second: ["default", 256]. A null format
    // counts as missing and takes the provider's default, one element is too short and three are
    // too many. A null max_tokens is no setting at all, so even the OpenAI reader adds no format
    // to it. Keys inside the object that are not defined, such as "other", are ignored, unlike
    // those at the top level of the options.
    std::string outcome;
  } cases[] = {
      {"completions", R"({"size": 256})", with(R"({"size": 256})")},
      {"openai_completions", R"({"size": 256})", with(R"({"format": "default", "size": 256})")},
      {"openrouter_chat", R"({"size": 256})", with(R"({"format": "default", "size": 256})")},
      {"nim_completions", R"({"size": 256})", with(R"({"format": "legacy", "size": 256})")},
      {"nim_completions", R"({"size": 256, "format": "both", "other": 1})",
       with(R"({"format": "both", "size": 256})")},
      {"openai_completions", R"({"size": 256, "format": {"both": null}})",
       with(R"({"format": "both", "size": 256})")},
      {"completions", R"(["default", 256])", with(R"({"format": "default", "size": 256})")},
      {"openrouter_chat", R"([null, 256])", with(R"({"format": "default", "size": 256})")},
      {"openai_completions", "null", R"({"model": "m", )" + url + "}"},
      {"completions", "256", "invalid type: integer `256`, expected struct MaxTokensConfig"},
      {"completions", R"({"format": "both"})", "missing field `size`"},
      {"completions", R"(["default"])", "invalid length 1, expected struct MaxTokensConfig with 2 elements"},
      {"completions", R"(["default", 1, 2])", "invalid length 3, expected fewer elements in array"},
      {"completions", R"({"size": 1, "format": "short"})",
       "unknown variant `short`, expected one of `legacy`, `default`, `both`"},
  };
  for (const auto& c : cases) {
    // The model is always given, as it is required, so a failure can only come from the max_tokens
    // value.
    std::string options = R"({"model": "m", "url": "u", "max_tokens": )" + std::string(c.max_tokens) + "}";
    // Both c_str() pointers stay valid for the call: options lives until the end of this pass and
    // c.outcome as long as the table.
    check({c.provider, options.c_str(), c.outcome.c_str()});
  }
}

// The messages are compared exactly because a user sees them as the explanation of a rejected
// option, so the wording, the quotes and the type names all count.
TEST(RemoteConfigs, Errors) {
  // A traced example of the order: {"foo": 1, "seed": 1.5} reports the seed, {"foo": 1} the
  // missing model, and only with a model present is foo itself named. For several bad values the
  // position in the document does not matter: "max_batch_size" sorts before "url" and is reported
  // although it is written second. A credential of the wrong type is described as "integer"
  // without its value, whereas other fields quote the value, as in "integer `1`". Null is refused
  // for fields that have a default but are not optional, such as model or normalize.
  const Case cases[] = {
      // The order: a bad value of a defined key, then a missing required field, then an unknown key.
      {"completions", "{}", "missing field `model`"},
      {"completions", R"({"foo": 1})", "missing field `model`"},
      {"completions", R"({"model": "m", "foo": 1})",
       "unknown field `foo`, expected `api_key` or `basic_auth`"},
      {"completions", R"({"foo": 1, "seed": 1.5})", "invalid type: floating point `1.5`, expected u64"},
      {"completions", R"({"model": "m", "seed": -1})", "invalid value: integer `-1`, expected u64"},
      {"completions", R"({"model": "m", "top_p": "high"})", "invalid type: string \"high\", expected f64"},
      {"completions", R"({"model": "m", "tools": []})",
       "unknown field `tools`, expected `api_key` or `basic_auth`"},
      {"completions", R"({"model": "m", "max_tokens_format": "both"})",
       "unknown field `max_tokens_format`, expected `api_key` or `basic_auth`"},
      // Of several bad values, the one whose key sorts first.
      {"embeddings", R"({"url": 1, "max_batch_size": -1})", "invalid value: integer `-1`, expected u64"},
      {"embeddings", R"({"model": null})", "invalid type: null, expected a string"},
      {"embeddings", R"({"api_key": "a", "basic_auth": "b"})", "Cannot have both 'api_key' and 'basic_auth'"},
      {"embeddings", R"({"api_key": 5})", "invalid type: integer, expected a string"},
      {"embeddings", "[]", "invalid type: sequence, expected struct EmbeddingsConfig"},
      {"completions", R"(["m"])", "invalid type: sequence, expected struct CompletionsConfig"},
      {"hf_tei", "[]", "invalid type: sequence, expected struct HfTeiConfig"},
      {"hf_tei_reranking", "[]", "invalid type: sequence, expected struct HfTeiRerankingConfig"},
      {"nim_reranking", "5", "invalid type: integer `5`, expected struct NimRerankingConfig"},
      {"nim_paddle_ocr", "[]", "invalid type: sequence, expected struct NimOcrConfig"},
      {"nim_clip", "null", "invalid type: null, expected struct NimClipConfig"},
      {"nim_reranking", R"({"model": null})", "invalid type: null, expected a string"},
      {"nim_clip", R"({"model": null})", "invalid type: null, expected a string"},
      // A zero would hang every call.
      {"embeddings", R"({"max_batch_size": 0})", "max_batch_size must be greater than 0"},
      {"nim_embeddings", R"({"max_concurrent_requests": 0})",
       "max_concurrent_requests must be greater than 0"},
      {"completions", R"({"model": "m", "max_concurrent_requests": 0})",
       "max_concurrent_requests must be greater than 0"},
      {"gemini", R"({"api_key": "k", "max_concurrent_requests": 0})",
       "max_concurrent_requests must be greater than 0"},
      {"hf_tei", R"({"max_batch_size": 0})", "max_batch_size must be greater than 0"},
      // NIM input types: exact, and input_type first.
      {"nim_embeddings", R"({"input_type": "Query"})",
       "input_type must be either 'query', 'value', or 'passage'."},
      {"nim_embeddings", R"({"input_type_query": "passage"})",
       "input_type_query must be either 'query', 'value'."},
      {"nim_embeddings", R"({"input_type": "x", "input_type_query": "y"})",
       "input_type must be either 'query', 'value', or 'passage'."},
      {"nim_embeddings", R"({"input_type": 1})", "invalid type: integer `1`, expected a string"},
      {"openrouter_embeddings", R"({"bogus": true})",
       "unknown field `bogus`, expected `api_key` or `basic_auth`"},
      // Gemini: the key is required and its value never shown.
      {"gemini", "{}", "missing field `api_key`"},
      {"gemini", R"({"api_key": 12345})", "invalid type: integer, expected a string"},
      {"gemini", R"({"api_key": "k", "model": null})", "invalid type: null, expected a string"},
      {"gemini", R"(["g", "k", "u", 3])", "invalid length 4, expected struct GeminiConfig with 5 elements"},
      {"gemini", R"(["g", "k", "u", 3, null, 1])", "invalid length 6, expected fewer elements in array"},
      {"gemini", R"("k")", "invalid type: string \"k\", expected struct GeminiConfig"},
      // Text-embeddings-inference records define neither model nor the platform marker.
      {"hf_tei", R"({"model": "m"})", "unknown field `model`, expected `api_key` or `basic_auth`"},
      {"hf_tei_reranking", R"({"is_corvel_model": true})",
       "unknown field `is_corvel_model`, expected `api_key` or `basic_auth`"},
      {"hf_tei", R"({"truncation_direction": "left"})", "unknown variant `left`, expected `Left` or `Right`"},
      {"hf_tei", R"({"truncation_direction": {}})", "invalid value: map, expected map with a single key"},
      {"hf_tei", R"({"truncation_direction": null})", "invalid type: null, expected string or map"},
      {"hf_tei", R"({"normalize": null})", "invalid type: null, expected a boolean"},
      {"hf_tei_reranking", R"({"raw_scores": "yes"})", "invalid type: string \"yes\", expected a boolean"},
  };
  // The outcomes in this table are not JSON objects, so check() compares them as plain text.
  for (const auto& c : cases) check(c);
}

// The kind depends on the reader and not just on the input: an empty array is refused by all five
// readers called here, but the plain ones report Any and the NIM and OpenRouter ones JsonError.
// Code that branches on the kind has to allow for both.
TEST(RemoteConfigs, ErrorKinds) {
  using Kind = m::ModelError::Kind;
  // error() is called without a test first, so these lines rely on the reader refusing the input.
  EXPECT_EQ(m::EmbeddingsConfig::from_configuration(Value::parse("[]")).error().kind(), Kind::Any);
  EXPECT_EQ(m::HfTeiConfig::from_configuration(Value::parse("[]")).error().kind(), Kind::Any);
  EXPECT_EQ(m::HfTeiRerankingConfig::from_configuration(Value::parse("[]")).error().kind(), Kind::Any);
  EXPECT_EQ(m::EmbeddingsConfig::from_nim_configuration(Value::parse("[]")).error().kind(), Kind::JsonError);
  // The same NIM reader gives two kinds: a document of the wrong shape is a JsonError, while a
  // well-formed one with a forbidden input type is Any.
  EXPECT_EQ(
      m::EmbeddingsConfig::from_nim_configuration(Value::parse(R"({"input_type": "x"})")).error().kind(),
      Kind::Any);
  EXPECT_EQ(m::EmbeddingsConfig::from_openrouter_configuration(Value::parse("[]")).error().kind(),
            Kind::JsonError);
}

// The default cache directory of the local records depends on the environment, so tests that
// compare whole records need a fixed one.
class LocalConfigs : public ::testing::Test {
 protected:
  // As a member it is set before the test body runs. With this value the default directory is
  // /models/.cache/huggingface/hub on any machine, the text that the tables below expect.
  ovra::testing::EnvVar tmpdir_{"TMPDIR", "/models"};
};

// Local records are more lenient than most of the remote ones: a key they do not define is
// ignored, so the misspelt "modle" leaves the default model in place instead of failing. A defined
// key with a bad value still fails.
TEST_F(LocalConfigs, DefaultsAndForms) {
  // BERT also reads an array and fills the missing tail with defaults, so ["org/bert"] sets only
  // the model, but a fourth element is one too many. T5 refuses the array form. The penalty
  // 1.100000023841858 is the 32-bit float nearest to 1.1 written out as a double, so an expected
  // 1.1 would not match. For n_ctx, 4294967296 is 2^32, one past the largest u32, and zero passes
  // the type check but is refused by a check of its own. The pooling names are case-sensitive and
  // may also come as a map with a single key.
  const Case cases[] = {
      {"bert_local", R"({"modle": "x"})",
       R"({"model": "sentence-transformers/all-MiniLM-L6-v2", "revision": "refs/pr/64",
           "cache_dir": "/models/.cache/huggingface/hub"})"},
      {"bert_local", R"(["org/bert"])",
       R"({"model": "org/bert", "revision": "refs/pr/64", "cache_dir": "/models/.cache/huggingface/hub"})"},
      {"bert_local", R"(["a", "b", "c", "d"])", "invalid length 4, expected fewer elements in array"},
      {"bert_local", R"({"model": null})", "invalid type: null, expected a string"},
      {"bert_local", "5", "invalid type: integer `5`, expected struct BertConfig"},
      {"clip_local", "{}",
       R"({"model": "openai/clip-vit-base-patch32", "revision": "refs/pr/15",
           "cache_dir": "/models/.cache/huggingface/hub", "image_size": 224})"},
      {"clip_local", R"({"image_size": 336, "cache_dir": "/c"})",
       R"({"model": "openai/clip-vit-base-patch32", "revision": "refs/pr/15", "cache_dir": "/c", "image_size": 336})"},
      {"clip_local", R"({"image_size": 224.5})", "invalid type: floating point `224.5`, expected u64"},
      {"clip_local", R"({"image_size": -1})", "invalid value: integer `-1`, expected u64"},
      {"t5_local", R"({"temperature": 0.5})",
       R"({"model": "t5-small", "revision": "refs/pr/15", "model_path": "/models/.cache/huggingface/hub",
           "cache_dir": "/models/.cache/huggingface/hub", "temperature": 0.5, "top_p": 0.9, "max_tokens": 16384,
           "seed": 1599222198345926291, "repeat_penalty": 1.100000023841858, "repeat_last_n": 64})"},
      {"t5_local", R"({"seed": 7, "system_prompt": "s", "other": 1})",
       R"({"model": "t5-small", "revision": "refs/pr/15", "model_path": "/models/.cache/huggingface/hub",
           "cache_dir": "/models/.cache/huggingface/hub", "system_prompt": "s", "temperature": 0.0, "top_p": 0.9,
           "max_tokens": 16384, "seed": 7, "repeat_penalty": 1.100000023841858, "repeat_last_n": 64})"},
      {"t5_local", R"(["t5-small"])", "invalid type: sequence, expected struct T5Config"},
      {"t5_local", R"({"seed": -1})", "invalid value: integer `-1`, expected u64"},
      {"llama_instruct_local", "{}",
       R"({"model": "TinyLlama/TinyLlama-1.1B-Chat-v1.0", "revision": "main",
           "cache_dir": "/models/.cache/huggingface/hub", "use_flash_attention": false,
           "model_path": "model.safetensors", "sample_len": 64, "use_kv_cache": true})"},
      {"llama_instruct_local", R"({"model": null})", "invalid type: null, expected a string"},
      {"llamacpp_generate", R"({"local_path": "/m.gguf"})",
       R"({"n_ctx": 4096, "revision": "main", "local_path": "/m.gguf", "cache_dir": "/models/.cache/huggingface/hub",
           "temperature": 0.7, "top_p": 0.9, "max_tokens": 512, "repeat_penalty": 1.100000023841858,
           "repeat_last_n": 64})"},
      // A source with neither path nor file reads; loading the model refuses it.
      {"llamacpp_generate", R"({"model": null, "chat_template": "chatml", "temperature": 0.1})",
       R"({"n_ctx": 4096, "chat_template": "chatml", "revision": "main", "cache_dir": "/models/.cache/huggingface/hub",
           "temperature": 0.1, "top_p": 0.9, "max_tokens": 512, "repeat_penalty": 1.100000023841858,
           "repeat_last_n": 64})"},
      {"llamacpp_generate", R"({"n_ctx": 0})",
       "invalid llamacpp_generate config: n_ctx=0: must be > 0; llama.cpp requires a positive context "
       "window"},
      {"llamacpp_generate", R"({"n_ctx": 4294967296})",
       "invalid llamacpp_generate config: invalid value: integer `4294967296`, expected u32"},
      {"llamacpp_generate", R"({"n_ctx": -1})",
       "invalid llamacpp_generate config: invalid value: integer `-1`, expected u32"},
      {"llamacpp_generate", R"({"n_ctx": null})",
       "invalid llamacpp_generate config: invalid type: null, expected u32"},
      {"llamacpp_generate", R"({"revision": 3})",
       "invalid llamacpp_generate config: invalid type: integer `3`, expected a string"},
      {"llamacpp_embeddings", R"({"temperature": "hot", "model": "org/m", "model_file": "m.gguf"})",
       R"({"n_ctx": 2048, "pooling": "unspecified", "normalize": true, "model": "org/m", "revision": "main",
           "model_file": "m.gguf", "cache_dir": "/models/.cache/huggingface/hub"})"},
      {"llamacpp_embeddings", R"({"pooling": {"cls": null}})",
       R"({"n_ctx": 2048, "pooling": "cls", "normalize": true, "revision": "main",
           "cache_dir": "/models/.cache/huggingface/hub"})"},
      {"llamacpp_embeddings", R"({"pooling": "MEAN"})",
       "invalid llamacpp_embeddings config: unknown variant `MEAN`, expected one of `unspecified`, `none`, "
       "`mean`, "
       "`cls`, `last`"},
      {"llamacpp_embeddings", R"({"pooling": {"cls": null, "mean": null}})",
       "invalid llamacpp_embeddings config: invalid value: map, expected map with a single key"},
      {"llamacpp_embeddings", R"({"pooling": 1})",
       "invalid llamacpp_embeddings config: invalid type: integer `1`, expected string or map"},
      {"llamacpp_embeddings", R"({"n_ctx": 0})",
       "invalid llamacpp_embeddings config: n_ctx=0: must be > 0; llama.cpp requires a positive context "
       "window"},
      {"llamacpp_embeddings", "[]",
       "invalid llamacpp_embeddings config: invalid type: sequence, expected struct LlamaCppEmbeddingConfig"},
  };
  // Messages of the two llamacpp readers start with the provider's name, which the other local
  // readers do not add, so their rows carry that prefix.
  for (const auto& c : cases) check(c);
  // The table compares text only. This adds that a refused context size is reported as Any.
  EXPECT_EQ(m::LlamaCppGenerateConfig::from_configuration(Value::parse(R"({"n_ctx": 0})")).error().kind(),
            m::ModelError::Kind::Any);
}

// Follows the order in which the directory is chosen: a usable TMPDIR first, then HOME, then some
// absolute path. Each step changes one variable and keeps the earlier ones in force, so the order
// of the declarations matters.
TEST_F(LocalConfigs, ModelsPathFollowsTheEnvironment) {
  // Overrides the value set by the fixture. The slash at the end must not be doubled: "/scratch/"
  // gives "/scratch/.cache/huggingface/hub".
  ovra::testing::EnvVar scratch("TMPDIR", "/scratch/");
  EXPECT_EQ(m::default_models_path(), "/scratch/.cache/huggingface/hub");
  // Set before the loop because both values there make the lookup fall back to it. Without it the
  // expected path would depend on who runs the test.
  ovra::testing::EnvVar home("HOME", "/home/u");
  // Not valid UTF-8, or empty: the home directory instead, never a path relative to the working
  // directory.
  for (const char* value : {"/bad\xff", ""}) {
    // The first value looks absolute but ends in a byte that UTF-8 does not allow. The second is
    // set but empty, which is a different case from the unset variable tested after the loop.
    ovra::testing::EnvVar tmpdir("TMPDIR", value);
    EXPECT_EQ(m::default_models_path(), "/home/u/.cache/huggingface/hub") << value;
  }
  // A null value stands for a variable that is not set at all, which must lead to the home
  // directory just as an unusable one does.
  ovra::testing::EnvVar unset("TMPDIR", nullptr);
  // Goes through a record instead of calling the function directly, to show that the default is
  // worked out when the options are read and so follows the environment of that moment.
  EXPECT_EQ(m::BertConfig::from_configuration(Value::object())->cache_dir, "/home/u/.cache/huggingface/hub");
  {
    // An empty HOME names no directory either.
    ovra::testing::EnvVar empty("HOME", "");
    // With TMPDIR unset and HOME empty, only the leading slash is checked. The exact directory is
    // left open, but a relative path would make the cache move with the working directory.
    EXPECT_TRUE(m::default_models_path().starts_with('/')) << m::default_models_path();
  }
}

}  // namespace
