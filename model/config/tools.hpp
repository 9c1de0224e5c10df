// Tool definitions and the tool choice of generation settings. Only their shapes live here: which
// kinds and modes are allowed is decided by the adapters that use them.
#pragma once

#include "common/json/record.hpp"
#include "ovra/cpp_only.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace ovra::model {

struct ToolFunctionDef {
  std::string name;
  std::optional<std::string> description;
  json::Value parameters;  // a JSON Schema of the arguments; any value, null included

  bool operator==(const ToolFunctionDef&) const = default;

  static auto json_record() {
    return json::record("ToolFunctionDef", json::required("name", &ToolFunctionDef::name),
                        json::field("description", &ToolFunctionDef::description),
                        json::required("parameters", &ToolFunctionDef::parameters));
  }
};

struct ToolDef {
  std::string kind;  // JSON key `type`
  ToolFunctionDef function;

  bool operator==(const ToolDef&) const = default;

  static auto json_record() {
    return json::record("ToolDef", json::required("type", &ToolDef::kind),
                        json::required("function", &ToolDef::function));
  }
};

struct NamedFunction {
  std::string name;

  bool operator==(const NamedFunction&) const = default;

  static auto json_record() {
    return json::record("NamedFunction", json::required("name", &NamedFunction::name));
  }
};

// A mode name (a JSON string) or a specific function to call (an object), told apart by shape.
class ToolChoice {
 public:
  struct Specific {
    std::string kind;  // JSON key `type`
    NamedFunction function;

    bool operator==(const Specific&) const = default;

    static auto json_record() {
      return json::record("Specific", json::required("type", &Specific::kind),
                          json::required("function", &Specific::function));
    }
  };

  ToolChoice() = default;
  static ToolChoice mode(std::string m) { return ToolChoice(std::move(m)); }
  static ToolChoice specific(std::string kind, std::string function_name) {
    return ToolChoice(Specific{std::move(kind), NamedFunction{std::move(function_name)}});
  }

  bool is_mode() const noexcept { return std::holds_alternative<std::string>(v_); }
  // The mode's text; only when is_mode().
  const std::string& mode() const { return std::get<std::string>(v_); }
  // The named function; only when !is_mode().
  const Specific& specific() const { return std::get<Specific>(v_); }

  bool operator==(const ToolChoice&) const = default;

 private:
  explicit ToolChoice(std::string m) : v_(std::move(m)) {}
  explicit ToolChoice(Specific s) : v_(std::move(s)) {}
  std::variant<std::string, Specific> v_;
};

// The one message of a tool choice that fits neither form.
inline constexpr std::string_view tool_choice_mismatch =
    "data did not match any variant of untagged enum ToolChoice";

}  // namespace ovra::model

// The value is taken whole: nothing inside it is reported as unknown while reading (strict reading
// finds extra keys by writing the choice back), and why the object form failed is not reported.
template <>
struct ovra::json::Codec<ovra::model::ToolChoice> {
  static model::ToolChoice read(const Value& v, Reader& r);
  static void write(const model::ToolChoice& c, Value& out);
  static std::string expecting() { return "enum ToolChoice"; }
};
