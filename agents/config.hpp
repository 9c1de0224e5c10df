// What an agent's definition is checked against before it is stored or used for a turn: the
// output schema of its final answer and its budget fields.
#pragma once
#include "ovra/cpp_only.hpp"

#include "common/json/error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ovra::agents {

// One field of an output schema; the final answer must be a JSON object with a key of each name.
struct OutputField {
  std::string name;
  std::string type;  // not interpreted: any text
  std::optional<std::string> description;

  bool operator==(const OutputField&) const = default;
};

class AgentConfigError {
 public:
  struct InvalidOutputType {
    std::string reader_message;
  };
  struct NonPositive {
    std::string field;
    std::int32_t value;
  };

  AgentConfigError(InvalidOutputType e) : v_(std::move(e)) {}
  AgentConfigError(NonPositive e) : v_(std::move(e)) {}

  // "invalid output_type specification: {}" or "{} must be a positive integer, got {}".
  std::string message() const;
  const std::variant<InvalidOutputType, NonPositive>& variant() const noexcept { return v_; }

 private:
  std::variant<InvalidOutputType, NonPositive> v_;
};

// A JSON array of {name, type, description?} objects or [name, type, description?] arrays. Keys
// other than the three are ignored; `duplicates` (the repeated keys of JSON text, as dotted paths)
// makes a repeated name, type or description "duplicate field `{}`".
std::expected<std::vector<OutputField>, AgentConfigError> parse_output_type(
    const json::Value& value, const std::vector<std::string>* duplicates = nullptr);

// The first of the four given values that is 0 or negative, in argument order.
std::expected<void, AgentConfigError> validate_budget_fields(std::optional<std::int32_t> input_token_budget,
                                                             std::optional<std::int32_t> output_token_budget,
                                                             std::optional<std::int32_t> max_iterations,
                                                             std::optional<std::int32_t> timeout);

}  // namespace ovra::agents
