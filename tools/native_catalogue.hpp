// The native tools: built-in tools over the extension's own SQL functions and views, a constant
// table compiled into the library. Their names are reserved: no SQL tool or cached MCP tool may
// take one.
#pragma once

#include "common/json/record.hpp"
#include "ovra/cpp_only.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::tools {

enum class NativeToolKind : std::uint8_t {
  Function,  // a function of schema ovra, called with named arguments
  Relation,  // a table or view of schema ovra, all of its columns read
};

// The JSON value a model gives for a parameter, and the SQL type it is bound as.
enum class NativeValueType : std::uint8_t { Text, Boolean, Integer, Float, TextArray, BigintArray, Jsonb, Bytes };

// What the model sees as the parameter's type: "text", ..., "bytes (base64-encoded)".
std::string_view display_name(NativeValueType type) noexcept;

struct NativeToolParam {
  std::string_view name;         // the target's argument name, or the filter's
  std::string_view cast;         // written right after the bound value, e.g. "::integer"; may be empty
  std::string_view description;  // for the model
  std::optional<std::string_view> default_sql;  // passed when the call gives no value; none: required
  NativeValueType value_type;
};

struct NativeTool {
  NativeToolKind kind;
  std::string_view target;  // unqualified name in schema ovra
  std::optional<std::string_view> filter_column;  // rows whose column equals filter_param only
  std::optional<NativeToolParam> filter_param;    // present exactly when filter_column is
  std::string_view name;
  std::string_view description;
  std::span<const NativeToolParam> params;  // arguments of a Function target
  bool read_only;
};

// In catalogue order, which is the order of list_native_tools and of ovra.tools.
extern const std::array<NativeTool, 56> NATIVE_TOOLS;

// The entry named exactly `name` (case-sensitive), or none.
const NativeTool* find_native_tool(std::string_view name) noexcept;

// How a parameter is shown: no cast, no default.
struct NativeToolParamView {
  std::string name;
  std::string type;
  std::string description;

  static auto json_record() {
    return json::record("NativeToolParamView", json::field("name", &NativeToolParamView::name),
                        json::field("type", &NativeToolParamView::type),
                        json::field("description", &NativeToolParamView::description));
  }
};

// The parameters in order, then the filter parameter when there is one.
std::vector<NativeToolParamView> param_views(const NativeTool& tool);

}  // namespace ovra::tools
