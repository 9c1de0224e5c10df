// The model record, credentials, TLS options, tool definitions and generation settings in JSON:
// reading with the reader's messages, writing without unset fields, merging with defaults and
// removing reasoning spans.
#include "common/json/text.hpp"
#include "model/config/auth.hpp"
#include "model/config/inference_config.hpp"
#include "model/config/model.hpp"
#include "random_settings.hpp"

#include <gtest/gtest.h>

namespace {

namespace json = ovra::json;
using json::Value;
using ovra::model::Auth;
using ovra::model::InferenceConfig;
using ovra::model::MaxTokensFormat;
using ovra::model::TlsConfig;
using ovra::model::ToolChoice;
using ovra::model::ToolDef;

// A remote provider's record: its own keys, then the credential over every key left.
struct Remote {
  std::string model;
  std::optional<TlsConfig> tls_config;
  Auth auth;
  // The named fields take their keys first and Auth receives what is left. Since Auth refuses keys
  // it does not know, a misspelt option anywhere in such a record is reported as an unknown field.
  static auto json_record() {
    return json::record("Remote", json::required("model", &Remote::model),
                        json::field("tls_config", &Remote::tls_config), json::flatten(&Remote::auth));
  }
};

// A local model's record with the generation settings flattened beside its own keys.
struct Local {
  std::string model;
  InferenceConfig settings;
  // Works like Remote, but the flattened settings ignore keys they do not know, so a stray key in
  // a local record is not an error.
  static auto json_record() {
    return json::record("Local", json::required("model", &Local::model), json::flatten(&Local::settings));
  }
};

template <class T>
std::string error_of(const char* text) {
  // Returns "no error" on success, so input that is accepted by mistake shows up as a plain text
  // difference and error() is never read from a good result. The text itself must be valid JSON,
  // because only the conversion into the record is under test.
  auto r = json::from_value<T>(Value::parse(text));
  return r ? "no error" : r.error().message();
}

struct Case {
  const char* input;
  const char* expected;  // the message
};

// Changes both a nested array and a top-level value in the copy. If the two records shared storage
// at either level, the original would change with it.
TEST(ModelRecord, CopiesAreDeep) {
  ovra::model::Model m{"m", "openai_embeddings", Value::parse(R"({"model": "x", "dims": [1, 2]})")};
  auto copy = m;
  copy.options["dims"].push_back(3);
  copy.options["model"] = "y";
  EXPECT_EQ(m.options, Value::parse(R"({"model": "x", "dims": [1, 2]})"));
}

TEST(Auth, FormsAndPrecedence) {
  auto none = json::from_value<Remote>(Value::parse(R"({"model": "m"})"));
  ASSERT_TRUE(none);
  // A record without a credential is accepted and reads as an empty API key, so code that needs a
  // key has to check for the empty string.
  EXPECT_EQ(none->auth, Auth::api_key(""));
  auto key = json::from_value<Remote>(Value::parse(R"({"model": "m", "api_key": "sk-1"})"));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->auth, Auth::api_key("sk-1"));
  auto basic = json::from_value<Remote>(Value::parse(R"({"model": "m", "basic_auth": "dTpw"})"));
  ASSERT_TRUE(basic);
  EXPECT_EQ(basic->auth, Auth::basic_auth("dTpw"));
  // The credential is written back under the key it was read from, and no empty "api_key" appears
  // beside it.
  EXPECT_EQ(json::to_value(*basic), Value::parse(R"({"model": "m", "basic_auth": "dTpw"})"));

  // A null credential is refused, unlike a null tls_config, which reads as unset.
  const Case errors[] = {
      {R"({"model": "m", "api_key": "a", "basic_auth": "b"})", "Cannot have both 'api_key' and 'basic_auth'"},
      // An unknown key wins over the both-keys check; the first in byte order is named.
      {R"({"model": "m", "api_key": "a", "basic_auth": "b", "urll": "x"})",
       "unknown field `urll`, expected `api_key` or `basic_auth`"},
      {R"({"model": "m", "zeta": 1, "alpha": 2})",
       "unknown field `alpha`, expected `api_key` or `basic_auth`"},
      {R"({"model": "m", "api_key": null})", "invalid type: null, expected a string"},
      // Credentials are described by their kind only, never by their value.
      {R"({"model": "m", "api_key": 12345})", "invalid type: integer, expected a string"},
      {R"({"model": "m", "basic_auth": ["secret"]})", "invalid type: sequence, expected a string"},
      {R"({"api_key": "a"})", "missing field `model`"},
  };
  for (const auto& c : errors) EXPECT_EQ(error_of<Remote>(c.input), c.expected) << c.input;
}

TEST(TlsConfig, ObjectAndArrayForms) {
  // Places the fragment as the value of tls_config inside a complete Remote record, so the cases
  // exercise the optional field together with the struct.
  auto read = [](const char* tls) {
    return json::from_value<Remote>(
        Value::parse(std::string(R"({"model": "m", "tls_config": )") + tls + "}"));
  };
  // Null leaves the option unset, while the empty object on the next line gives a config that is
  // present and holds its defaults.
  EXPECT_EQ(read("null")->tls_config, std::nullopt);
  EXPECT_EQ(read("{}")->tls_config, TlsConfig{});
  // Unknown keys inside tls_config are ignored, although the surrounding record refuses them.
  EXPECT_EQ(read(R"({"other": 1})")->tls_config, TlsConfig{});
  EXPECT_EQ(read(R"({"insecure_skip_verify": true, "ca_path": "/ca.pem"})")->tls_config,
            (TlsConfig{true, "/ca.pem"}));
  // The array form lists the fields by position, first insecure_skip_verify and then ca_path. Both
  // must be there, so an unset path is written as null.
  EXPECT_EQ(read(R"([false, null])")->tls_config, (TlsConfig{false, std::nullopt}));

  // The length is checked in both directions: [true] lacks the second element and [true, "a", 3]
  // has one too many. Here the messages quote the offending value, which the credential messages
  // avoid.
  const Case errors[] = {
      {R"([true])", "invalid length 1, expected struct TlsConfig with 2 elements"},
      {R"([true, "a", 3])", "invalid length 3, expected fewer elements in array"},
      {R"("yes")", "invalid type: string \"yes\", expected struct TlsConfig"},
      {R"({"insecure_skip_verify": "yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"ca_path": 7})", "invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : errors) {
    auto r = read(c.input);
    EXPECT_EQ(r ? "no error" : r.error().message(), c.expected) << c.input;
  }
}

TEST(ToolChoice, UntaggedForms) {
  // Reads the fragment through the settings, so null can be seen as an unset option and not just
  // as a bad choice.
  auto choice = [](const char* text) {
    return json::from_value<InferenceConfig>(Value::parse(std::string(R"({"tool_choice": )") + text + "}"));
  };
  // A string of any content becomes a mode, even the empty one, because the names are not checked
  // at this level.
  EXPECT_EQ(choice(R"("auto")")->tool_choice, ToolChoice::mode("auto"));
  EXPECT_EQ(choice(R"("")")->tool_choice, ToolChoice::mode(""));
  EXPECT_EQ(choice("null")->tool_choice, std::nullopt);
  // Extra keys are ignored, both beside "function" and inside it.
  EXPECT_EQ(choice(R"({"type": "function", "function": {"name": "f"}, "extra": 1})")->tool_choice,
            ToolChoice::specific("function", "f"));
  EXPECT_EQ(choice(R"({"type": "function", "function": {"name": "f", "strict": true}})")->tool_choice,
            ToolChoice::specific("function", "f"));
  EXPECT_EQ(choice(R"({"type": "function", "function": ["f"]})")->tool_choice,
            ToolChoice::specific("function", "f"));

  // Whatever made the object form fail, the one message is the same.
  for (const char* bad :
       {R"({"type": "function"})", "7", "true", R"(["function", {"name": "f"}])",
        R"({"type": "function", "function": {"name": 3}})", R"({"type": 1, "function": {"name": "f"}})",
        R"({"type": "function", "function": ["f", "g"]})"}) {
    // The inner function may be given as an array, as shown above, but the outer choice may not,
    // which is why ["function", {"name": "f"}] is among the refused forms.
    auto r = choice(bad);
    EXPECT_EQ(r ? "no error" : r.error().message(),
              "data did not match any variant of untagged enum ToolChoice")
        << bad;
  }

  // A mode is written as a bare string and a specific function as the nested object, so the two
  // can be told apart when read again.
  EXPECT_EQ(json::to_value(ToolChoice::mode("auto")), Value("auto"));
  EXPECT_EQ(json::to_value(ToolChoice::specific("function", "f")),
            Value::parse(R"({"type": "function", "function": {"name": "f"}})"));
}

TEST(Tools, ReadingAndWriting) {
  // Mixes the accepted forms: explicit null parameters, a complete object, and a tool given by
  // position as type and function, where the function itself is an array of name, description and
  // parameters.
  auto settings = json::from_value<InferenceConfig>(Value::parse(R"({"tools": [
      {"type": "function", "function": {"name": "a", "parameters": null}, "x": 1},
      {"type": "function", "function": {"name": "b", "description": "does b", "parameters": {"type": "object"}}},
      ["function", ["c", null, {}]]]})"));
  ASSERT_TRUE(settings) << settings.error().message();
  // Must hold before the elements are indexed below.
  ASSERT_EQ(settings->tools->size(), 3u);
  const auto& tools = *settings->tools;
  // Null parameters are kept as a JSON null. Leaving the key out is a different matter and is
  // refused further down.
  EXPECT_TRUE(tools[0].function.parameters.is_null());
  EXPECT_EQ(tools[1].function.description, "does b");
  EXPECT_EQ(tools[2].function.name, "c");
  // Writing brings all forms to the object form: the unknown key "x" is gone, the array has turned
  // into objects, and an unset description is left out instead of being written as null.
  EXPECT_EQ(json::to_value(tools), Value::parse(R"([
      {"type": "function", "function": {"name": "a", "parameters": null}},
      {"type": "function", "function": {"name": "b", "description": "does b", "parameters": {"type": "object"}}},
      {"type": "function", "function": {"name": "c", "parameters": {}}}])"));
  EXPECT_EQ(json::from_value<std::vector<ToolDef>>(json::to_value(tools)), tools);

  // An empty list is a value that was set. It survives reading and is written again as [], whereas
  // an unset list would leave no key.
  auto empty = json::from_value<InferenceConfig>(Value::parse(R"({"tools": []})"));
  ASSERT_TRUE(empty && empty->tools);
  EXPECT_TRUE(empty->tools->empty());
  EXPECT_EQ(json::to_value(*empty), Value::parse(R"({"tools": []})"));

  // The array forms need their full length even if an optional part is unset: ["f", null] is too
  // short for a function, while ["c", null, {}] above is accepted.
  const Case errors[] = {
      {R"({"tools": {}})", "invalid type: map, expected a sequence"},
      {R"({"tools": [{"function": {"name": "f", "parameters": {}}}]})", "missing field `type`"},
      {R"({"tools": [{"type": "function"}]})", "missing field `function`"},
      {R"({"tools": [{"type": "function", "function": {"name": "f"}}]})", "missing field `parameters`"},
      {R"({"tools": [{"type": "function", "function": {"parameters": {}}}]})", "missing field `name`"},
      {R"({"tools": [{"type": "function", "function": 5}]})",
       "invalid type: integer `5`, expected struct ToolFunctionDef"},
      {R"({"tools": ["f"]})", "invalid type: string \"f\", expected struct ToolDef"},
      {R"({"tools": [["function"]]})", "invalid length 1, expected struct ToolDef with 2 elements"},
      {R"({"tools": [["function", ["f", null]]]})",
       "invalid length 2, expected struct ToolFunctionDef with 3 elements"},
  };
  for (const auto& c : errors) EXPECT_EQ(error_of<InferenceConfig>(c.input), c.expected) << c.input;
}

TEST(InferenceConfig, PlainReading) {
  // Covers the tolerant side of reading: the integer 1 is accepted for a floating-point field,
  // max_tokens_format may be a map with the variant as its single key, the seed is the largest
  // unsigned 64-bit number, and unknown keys are ignored.
  auto c = json::from_value<InferenceConfig>(Value::parse(R"({
      "system_prompt": "be brief", "temperature": 1, "max_tokens": 256, "max_tokens_format": {"default": null},
      "top_p": 0.9, "seed": 18446744073709551615, "repeat_penalty": 1.1, "repeat_last_n": 64, "thinking": false,
      "extra_args": {"n": 1}, "response_format": {"type": "json_object"}, "unknown": {"deep": [1]}})"));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->temperature, 1.0);
  EXPECT_EQ(c->max_tokens_format, MaxTokensFormat::Default);
  EXPECT_EQ(c->seed, 18446744073709551615u);
  // The setting is a float, so it has to be compared with 1.1f. The double 1.1 is a different
  // number and would not be equal.
  EXPECT_EQ(c->repeat_penalty, 1.1f);
  EXPECT_EQ(c->thinking, false);
  EXPECT_EQ(c->extra_args, Value::parse(R"({"n": 1})"));

  // Positional form: thirteen elements in declaration order.
  auto positional = json::from_value<InferenceConfig>(
      Value::parse(R"(["p", 0.5, null, "both", null, 7, null, null, true, null, null, "auto", null])"));
  ASSERT_TRUE(positional) << positional.error().message();
  EXPECT_EQ(positional->system_prompt, "p");
  EXPECT_EQ(positional->max_tokens_format, MaxTokensFormat::Both);
  // The seed is the sixth element and tool_choice the twelfth. Inserting or moving a field in the
  // config shifts these places and changes what existing arrays mean.
  EXPECT_EQ(positional->seed, 7u);
  EXPECT_EQ(positional->tool_choice, ToolChoice::mode("auto"));

  // Integer fields are strict: 100.0 and 1e3 are refused although both are whole numbers, while a
  // floating-point field takes an integer. Variant names are case-sensitive, and the map form
  // needs exactly one key, so both {} and a map with two keys fail.
  const Case errors[] = {
      {R"({"max_tokens": -1})", "invalid value: integer `-1`, expected u64"},
      {R"({"max_tokens": 100.0})", "invalid type: floating point `100.0`, expected u64"},
      {R"({"seed": 1e3})", "invalid type: floating point `1000.0`, expected u64"},
      {R"({"temperature": "hot"})", "invalid type: string \"hot\", expected f64"},
      {R"({"repeat_penalty": true})", "invalid type: boolean `true`, expected f32"},
      {R"({"thinking": 1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"max_tokens_format": "LEGACY"})",
       "unknown variant `LEGACY`, expected one of `legacy`, `default`, `both`"},
      {R"({"max_tokens_format": {}})", "invalid value: map, expected map with a single key"},
      {R"({"max_tokens_format": {"legacy": null, "both": null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"max_tokens_format": 1})", "invalid type: integer `1`, expected string or map"},
      {"[null, null]", "invalid length 2, expected struct InferenceConfig with 13 elements"},
      {"\"settings\"", "invalid type: string \"settings\", expected struct InferenceConfig"},
  };
  for (const auto& c : errors) EXPECT_EQ(error_of<InferenceConfig>(c.input), c.expected) << c.input;

  // From JSON text: null is no settings, and a syntax error carries its position.
  auto none = ovra::model::inference_config_from_text("null");
  ASSERT_TRUE(none);
  // Two levels are tested: the outer result says that reading worked, the inner optional that
  // there are no settings.
  EXPECT_FALSE(*none);
  auto broken = ovra::model::inference_config_from_text("{\"seed\": }");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().has_position());
}

TEST(InferenceConfig, FlattenedIntoLocalOptions) {
  // Neither Local nor the settings know "cache_dir". It is accepted silently and is missing from
  // the written record at the end.
  auto local = json::from_value<Local>(
      Value::parse(R"({"model": "t5", "temperature": 0.5, "seed": 7, "cache_dir": "/c"})"));
  ASSERT_TRUE(local) << local.error().message();
  EXPECT_EQ(local->settings.temperature, 0.5);
  EXPECT_EQ(local->settings.seed, 7u);
  EXPECT_FALSE(local->settings.top_p);
  EXPECT_EQ(error_of<Local>(R"({"model": "t5", "max_tokens": -2})"),
            "invalid value: integer `-2`, expected u64");
  EXPECT_EQ(json::to_value(*local), Value::parse(R"({"model": "t5", "temperature": 0.5, "seed": 7})"));
}

TEST(InferenceConfig, WritingLeavesUnsetFieldsOut) {
  EXPECT_EQ(json::to_value(InferenceConfig{}), Value::object());
  InferenceConfig c;
  c.repeat_penalty = 1.1f;
  // The float is widened to a double before it is written, which makes its rounding visible: the
  // float nearest to 1.1 is about 1.100000023841858.
  EXPECT_EQ(json::to_value(c).dump(), R"({"repeat_penalty":1.100000023841858})");
  c = {};
  // JSON has no infinity, so the value is written as null. The key still appears because the field
  // is set.
  c.temperature = std::numeric_limits<double>::infinity();
  c.max_tokens_format = MaxTokensFormat::Legacy;
  // Set to a JSON null, which is not the same as unset: the key is written with the value null.
  c.response_format = Value();
  EXPECT_EQ(json::to_value(c),
            Value::parse(R"({"temperature": null, "max_tokens_format": "legacy", "response_format": null})"));
}

TEST(InferenceConfig, WithDefaults) {
  InferenceConfig defaults;
  defaults.temperature = 0.7;
  defaults.top_p = 0.9;
  defaults.thinking = true;
  defaults.extra_args = Value::parse(R"({"b": 2})");
  defaults.tools = std::vector<ToolDef>{{"function", {"f", std::nullopt, Value::object()}}};
  defaults.system_prompt = "default prompt";

  // The values are chosen to look like nothing: false, an empty list and an empty string. They are
  // set all the same, so a merge that tested for truth or emptiness would wrongly bring back the
  // defaults.
  InferenceConfig call;
  call.temperature = 0.1;
  call.thinking = false;
  call.extra_args = Value::parse(R"({"a": 1})");
  call.tools = std::vector<ToolDef>{};
  call.system_prompt = "";

  // The call's settings are given up here, so only the merged result is used from now on.
  auto merged = std::move(call).with_defaults(defaults);
  EXPECT_EQ(merged.temperature, 0.1);
  EXPECT_EQ(merged.top_p, 0.9);
  EXPECT_EQ(merged.thinking, false);
  EXPECT_EQ(merged.extra_args, Value::parse(R"({"a": 1})"));  // replaced whole, never merged
  EXPECT_EQ(merged.tools, std::vector<ToolDef>{});            // empty counts as set
  EXPECT_EQ(merged.system_prompt, "");
  EXPECT_FALSE(merged.seed);

  // A config without settings takes over all the defaults unchanged.
  EXPECT_EQ(InferenceConfig{}.with_defaults(defaults), defaults);

  // Every setting takes part: random settings over random defaults keep what they set and take
  // the rest, field by field.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 500; ++i) {
    const InferenceConfig own = random_settings::random_settings(rng);
    const InferenceConfig fallback = random_settings::random_settings(rng);
    // Merges a copy, because own is needed again below to work out the expected value.
    const Value merged = json::to_value(InferenceConfig(own).with_defaults(fallback));
    Value expected = json::to_value(fallback);
    // Unset fields are left out when writing, so a key that is present stands for a setting that
    // was made. Laying the caller's keys over the fallback therefore gives the expected merge
    // without calling with_defaults(). Values are replaced whole, including objects such as
    // extra_args.
    for (const auto& [key, value] : json::to_value(own).items()) expected[key] = value;
    ASSERT_EQ(merged, expected);
  }
}

TEST(InferenceConfig, StripThinkingTags) {
  // A span runs from an opening tag to the first closing tag after it, so
  // "<think>1<think>2</think>3</think>4" leaves "3</think>4", where the second closing tag has no
  // partner and stays. An opening tag without a closing one loses only the tag itself, and its
  // text remains. Tags are case-sensitive, surrounding whitespace is not trimmed, and what is left
  // after a removal is not searched again as a new tag.
  const Case cases[] = {
      {"", ""},
      {"plain answer", "plain answer"},
      {"<think>a</think>x <think>b</think> y\n", "x  y\n"},
      {"  <think>\nreasoning\n</think>\n\nanswer", "  \n\nanswer"},
      {"answer<think>", "answer"},
      {"a<think>b c", "ab c"},
      {"a</think>b", "a</think>b"},
      {"<think>1<think>2</think>3</think>4", "3</think>4"},
      {"<THINK>x</THINK>", "<THINK>x</THINK>"},
      {"<think></think><think></think>", ""},
      {"<thin<think>k>x</think>y", "<thiny"},
      {"<think>a</think>b<think>c<think>d", "bcd"},
      {"x<think>y</think", "xy</think"},
  };
  for (const auto& c : cases) EXPECT_EQ(InferenceConfig::strip_thinking_tags(c.input), c.expected) << c.input;
}

TEST(InferenceConfig, StripThinkingTagsIsOnePassOverUnclosedTags) {
  // 2.4 million unclosed opening tags (17 MB): one pass takes milliseconds, while searching the
  // rest for a closing tag after each of them would take hours.
  constexpr std::size_t n = 2'400'000;
  std::string input;
  // Each piece is 8 bytes long, 7 for the tag and 1 for the letter, so the string grows without
  // being moved.
  input.reserve(n * 8);
  for (std::size_t i = 0; i < n; ++i) input += "<think>x";
  // No closing tag exists, so just the tags disappear and one letter per piece remains, 2,400,000
  // in all.
  EXPECT_EQ(InferenceConfig::strip_thinking_tags(input), std::string(n, 'x'));
}

}  // namespace
