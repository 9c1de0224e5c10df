// Plans of native tool calls and the JSON kind checks of their values. Target, parameter and column
// names come only from the built-in catalogue and go into the statement unquoted.
#include "tools/native/invocation.hpp"

#include "common/text/base64.hpp"

#include <format>
#include <limits>

namespace ovra::tools {

namespace {

// The argument `name` when the call gives it: arguments that are not a non-empty object give
// nothing, and a JSON null counts as not given.
const json::Value* given(const json::Value& arguments, std::string_view name) {
  if (!arguments.is_object() || arguments.empty()) return nullptr;
  auto it = arguments.find(name);
  if (it == arguments.end() || it->is_null()) return nullptr;
  // The pointer refers into `arguments` and is good only while that object lives;
  // build_native_invocation copies the value into a binding before it returns.
  return &*it;
}

// A JSON integer within the signed 64-bit range; a number with a fraction or exponent is a float
// to the parser and does not count.
bool as_int64(const json::Value& value, std::int64_t& out) {
  // The JSON library counts an unsigned number as an integer too, so the signed case must exclude
  // it. A parsed 5 is stored unsigned and takes the second branch, -5 takes this one, and
  // 9223372036854775808, one past the signed maximum, is refused there instead of wrapping to a
  // negative number.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    out = value.get<std::int64_t>();
    return true;
  }
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  return false;
}

// The replace handler matters because dump() throws on invalid UTF-8 by default; with it the bad
// bytes become replacement characters and the error text is still produced.
std::unexpected<std::string> wrong_kind(std::string_view phrase, const json::Value& value) {
  return std::unexpected(std::format("expected {} for parameter, got: {}",
                                     phrase, value.dump(-1, ' ', false, json::Value::error_handler_t::replace)));
}

}  // namespace

std::string RegistryError::message() const {
  return std::format("tool '{}' is missing required parameter '{}'", tool, parameter);
}

// `next` and the bindings advance together, so bindings[i] belongs to $i+1. For get_error_logs
// with p_pipeline_name "a" and p_limit 5 the arguments read p_pipeline_name => $1, p_source_id =>
// NULL::text, p_limit => $2::integer, p_offset => 0::integer, with two bindings. JSON kinds are
// checked later, in native_value. jsonb_agg over no rows yields NULL, which the coalesce turns
// into an empty JSON array.
std::expected<NativeInvocationPlan, RegistryError> build_native_invocation(const NativeTool& tool, const json::Value& arguments) {
  NativeInvocationPlan plan;
  int next = 1;
  std::string source;
  if (tool.kind == NativeToolKind::Function) {
    std::string named;
    for (const NativeToolParam& param : tool.params) {
      if (!named.empty()) named += ", ";
      if (const json::Value* value = given(arguments, param.name)) {
        named += std::format("{} => ${}{}", param.name, next++, param.cast);
        plan.bindings.push_back({*value, param.value_type});
      } else if (param.default_sql) {
        // A default is SQL text from the catalogue, so it uses up no number and adds no binding.
        named += std::format("{} => {}", param.name, *param.default_sql);
      } else {
        return std::unexpected(RegistryError{std::string(tool.name), std::string(param.name)});
      }
    }
    source = std::format("ovra.{}({})", tool.target, named);
  } else {
    source = std::format("ovra.{}", tool.target);
  }
  std::string condition;
  // The filter is numbered after the arguments, so its binding has to come last. It never falls
  // back to default_sql: a filter value that is not given is an error. For get_pipeline the source
  // becomes ovra.pipelines WHERE name = $1.
  if (tool.filter_column && tool.filter_param) {
    const NativeToolParam& param = *tool.filter_param;
    const json::Value* value = given(arguments, param.name);
    if (!value) return std::unexpected(RegistryError{std::string(tool.name), std::string(param.name)});
    condition = std::format(" WHERE {} = ${}{}", *tool.filter_column, next++, param.cast);
    plan.bindings.push_back({*value, param.value_type});
  }
  // run_sql_query's rows are already jsonb.
  if (tool.kind == NativeToolKind::Function && tool.target == "run_sql_query")
    plan.sql = std::format("SELECT coalesce(pg_catalog.jsonb_agg(t.run_sql_query), '[]'::pg_catalog.jsonb) FROM (SELECT * FROM {}{}) t", source, condition);
  else
    plan.sql = std::format("SELECT coalesce(pg_catalog.jsonb_agg(pg_catalog.row_to_json(t.*)), '[]'::pg_catalog.jsonb) FROM (SELECT * FROM {}{}) t", source, condition);
  return plan;
}

std::expected<NativeValue, std::string> native_value(const NativeBinding& binding) {
  const json::Value& value = binding.value;
  switch (binding.value_type) {
    case NativeValueType::Text:
      if (!value.is_string()) return wrong_kind("a string", value);
      return value.get<std::string>();
    case NativeValueType::Boolean:
      if (!value.is_boolean()) return wrong_kind("a boolean", value);
      return value.get<bool>();
    case NativeValueType::Integer: {
      std::int64_t n = 0;
      if (!as_int64(value, n)) return wrong_kind("an integer", value);
      return n;
    }
    case NativeValueType::Float:
      // Whole numbers pass as well, so 3 is bound as 3.0.
      if (!value.is_number()) return wrong_kind("a number", value);
      return value.get<double>();
    case NativeValueType::TextArray: {
      if (!value.is_array()) return wrong_kind("an array of strings", value);
      std::vector<std::string> out;
      out.reserve(value.size());
      for (const json::Value& element : value) {
        // One wrong element, a null included, refuses the list, and the message quotes the whole
        // array. An empty array passes.
        if (!element.is_string()) return wrong_kind("an array of strings", value);
        out.push_back(element.get<std::string>());
      }
      return out;
    }
    case NativeValueType::BigintArray: {
      if (!value.is_array()) return wrong_kind("an array of integers", value);
      std::vector<std::int64_t> out;
      out.reserve(value.size());
      for (const json::Value& element : value) {
        std::int64_t n = 0;
        if (!as_int64(element, n)) return wrong_kind("an array of integers", value);
        out.push_back(n);
      }
      return out;
    }
    case NativeValueType::Jsonb:
      return value;
    case NativeValueType::Bytes: {
      if (!value.is_string()) return wrong_kind("a base64-encoded string", value);
      // The empty text is the Base64 of no bytes.
      if (value.get_ref<const std::string&>().empty()) return NativeBytes{};
      auto bytes = text::base64_decode(value.get_ref<const std::string&>());
      if (!bytes) return wrong_kind("a base64-encoded string", value);
      return NativeBytes{std::move(*bytes)};
    }
  }
  // Each enumerator returns inside the switch, so this is reached only by a value outside the
  // enumeration. A new enumerator needs its own case, or its values all end here.
  return wrong_kind("a value", value);
}

}  // namespace ovra::tools
