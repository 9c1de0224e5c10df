// Reading the tool-calling records from JSON.
#include "model/capability/tooled.hpp"

#include "common/json/text.hpp"

#include <array>

namespace ovra::model {

std::expected<std::vector<TooledResponse>, json::Error> tooled_responses_from_value(
    const json::Value& value) {
  return json::from_value<std::vector<TooledResponse>>(value);
}

std::expected<std::vector<ToolCall>, json::Error> tool_calls_from_value(const json::Value& value) {
  return json::from_value<std::vector<ToolCall>>(value);
}

std::expected<std::vector<ToolCall>, json::Error> tool_calls_from_text(std::string_view text) {
  return json::from_text<std::vector<ToolCall>>(text);
}

}  // namespace ovra::model

namespace ovra::json {
namespace {

// A key's place here is the index read_response_member switches on and also its position in the
// array form, so reordering the list means reordering the cases too.
constexpr std::array<std::string_view, 5> response_keys = {"response", "tool_calls", "tokens_in",
                                                           "tokens_out", "error"};

void read_response_member(std::size_t index, const Value& v, Reader& r, model::TooledResponse& out) {
  switch (index) {
    case 0:
      out.response = Codec<std::string>::read(v, r);
      break;
    case 1:
      out.tool_calls = Codec<std::vector<model::ToolCall>>::read(v, r);
      break;
    case 2:
      out.tokens_in = Codec<std::optional<std::int32_t>>::read(v, r);
      break;
    case 3:
      out.tokens_out = Codec<std::optional<std::int32_t>>::read(v, r);
      break;
    default:
      out.error = Codec<std::optional<std::string>>::read(v, r);
      break;
  }
}

}  // namespace

// Two forms are taken. The object form matches keys by name in whatever order they come; the array
// form matches by position. Anything else is an invalid type.
model::TooledResponse Codec<model::TooledResponse>::read(const Value& v, Reader& r) {
  model::TooledResponse out;
  if (v.is_object()) {
    bool has_response = false;
    for (const auto& [key, member] : v.items()) {
      std::size_t index = 0;
      while (index < response_keys.size() && response_keys[index] != key) ++index;
      if (index == response_keys.size()) {
        r.skipped_key(key);
        continue;
      }
      // An object value holds a key once, so a key repeated in JSON text shows only through the
      // reader. The check comes before the member is read.
      if (r.is_duplicate(key)) throw Error::duplicate_field(key);
      auto step = r.at(key);
      read_response_member(index, member, r, out);
      has_response |= index == 0;
    }
    // Only `response` is required: {"tool_calls": []} fails here, while {"response": ""} passes
    // and the other fields keep their defaults.
    if (!has_response) throw Error::missing_field("response");
    return out;
  }
  if (v.is_array()) {
    // An empty array is refused because position 0, the response, has no default to fall back on.
    // ["hi"] is enough; a sixth element is refused before anything is read.
    if (v.empty()) throw Error::invalid_length(0, expecting() + " with 5 elements");
    if (v.size() > response_keys.size()) throw Error::invalid_length(v.size(), "fewer elements in array");
    for (std::size_t i = 0; i < v.size(); ++i) {
      auto step = r.at(i);
      read_response_member(i, v[i], r, out);
    }
    return out;
  }
  throw r.invalid_type(v, expecting());
}

// `tool_calls` is written even when empty, while unset optionals are left out rather than written
// as null.
void Codec<model::TooledResponse>::write(const model::TooledResponse& x, Value& out) {
  out = Value::object();
  out["response"] = x.response;
  Codec<std::vector<model::ToolCall>>::write(x.tool_calls, out["tool_calls"]);
  if (x.tokens_in) out["tokens_in"] = *x.tokens_in;
  if (x.tokens_out) out["tokens_out"] = *x.tokens_out;
  if (x.error) out["error"] = *x.error;
}

}  // namespace ovra::json
