// The output schema reader and the budget check.
#include "agents/config.hpp"

#include "common/json/record.hpp"

#include <format>

namespace ovra::agents {

// The variant has just two alternatives, so once InvalidOutputType is ruled out std::get finds
// NonPositive. A max_iterations of 0 reads "max_iterations must be a positive integer, got 0".
std::string AgentConfigError::message() const {
  if (const auto* e = std::get_if<InvalidOutputType>(&v_)) return "invalid output_type specification: " + e->reader_message;
  const auto& n = std::get<NonPositive>(v_);
  return std::format("{} must be a positive integer, got {}", n.field, n.value);
}

namespace {

constexpr std::string_view field_expectation = "struct OutputField";

// A text member of a field: a string, or for the description also null.
std::optional<std::string> text_member(const json::Value& v, bool nullable, const json::Reader& r) {
  // This is the only way to get nullopt, so callers passing nullable = false may dereference the
  // result without a test.
  if (nullable && v.is_null()) return std::nullopt;
  if (!v.is_string()) throw r.invalid_type(v, "a string");
  return v.get<std::string>();
}

// Accepts both spellings of a field and throws json::Error on the first mismatch;
// parse_output_type catches it.
OutputField read_field(const json::Value& v, json::Reader& r) {
  OutputField out;
  if (v.is_object()) {
    // Flags are needed because an empty string is an accepted name or type, so an empty out.name
    // does not show that the key was absent.
    bool has_name = false, has_type = false;
    for (const auto& [key, member] : v.items()) {
      const bool is_name = key == "name", is_type = key == "type", is_description = key == "description";
      if (!is_name && !is_type && !is_description) continue;
      // A parsed object shows each key once, so repeats are known only from the list given to the
      // reader. The check runs while the reader is still positioned at the field object, before it
      // steps into the key.
      if (r.is_duplicate(key)) throw json::Error::duplicate_field(key);
      auto step = r.at(key);
      if (is_name) {
        out.name = *text_member(member, false, r);
        has_name = true;
      } else if (is_type) {
        out.type = *text_member(member, false, r);
        has_type = true;
      } else {
        out.description = text_member(member, true, r);
      }
    }
    if (!has_name) throw json::Error::missing_field("name");
    if (!has_type) throw json::Error::missing_field("type");
    return out;
  }
  if (v.is_array()) {
    // Two or three elements pass: ["total", "number"] leaves the description unset, while one or
    // four elements are an error.
    if (v.size() < 2) throw json::Error::invalid_length(v.size(), std::string(field_expectation) + " with 3 elements");
    if (v.size() > 3) throw json::Error::invalid_length(v.size(), "fewer elements in array");
    {
      auto step = r.at(std::size_t{0});
      out.name = *text_member(v[0], false, r);
    }
    {
      auto step = r.at(std::size_t{1});
      out.type = *text_member(v[1], false, r);
    }
    if (v.size() == 3) {
      auto step = r.at(std::size_t{2});
      out.description = text_member(v[2], true, r);
    }
    return out;
  }
  throw r.invalid_type(v, field_expectation);
}

}  // namespace

std::expected<std::vector<OutputField>, AgentConfigError> parse_output_type(const json::Value& value,
                                                                            const std::vector<std::string>* duplicates) {
  json::Reader r;
  r.set_duplicates(duplicates);
  // Reading reports failure by throwing, and the catch below turns a json::Error into the returned
  // error. One bad field discards those already read. An empty array is valid and gives an empty
  // list, which coerce_output treats as no schema.
  try {
    if (!value.is_array()) throw r.invalid_type(value, "a sequence");
    std::vector<OutputField> fields;
    fields.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
      auto step = r.at(i);
      fields.push_back(read_field(value[i], r));
    }
    return fields;
  } catch (const json::Error& e) {
    return std::unexpected(AgentConfigError::InvalidOutputType{e.message()});
  }
}

std::expected<void, AgentConfigError> validate_budget_fields(std::optional<std::int32_t> input_token_budget,
                                                             std::optional<std::int32_t> output_token_budget,
                                                             std::optional<std::int32_t> max_iterations,
                                                             std::optional<std::int32_t> timeout) {
  const std::pair<const char*, std::optional<std::int32_t>> fields[] = {
      {"input_token_budget", input_token_budget},
      {"output_token_budget", output_token_budget},
      {"max_iterations", max_iterations},
      {"timeout", timeout},
  };
  // Absent values are skipped. With no input_token_budget, an output_token_budget of 0 and a
  // max_iterations of -1, the error names output_token_budget and 0.
  for (const auto& [name, value] : fields)
    if (value && *value <= 0) return std::unexpected(AgentConfigError::NonPositive{name, *value});
  return {};
}

}  // namespace ovra::agents
