// Native tool calls: the statements built for function, relation and run_sql_query tools, the
// missing-parameter errors, and the JSON kind each parameter type accepts.
#include "tools/native/invocation.hpp"

#include <gtest/gtest.h>

namespace ovra::tools {
namespace {

using json::Value;

// Checks how a tool name and JSON arguments become an SQL statement with bound values, and how
// each bound value is then converted to its parameter type. The helpers flatten results and errors
// into one string, so a table row needs a single expected text for success or refusal. The plan
// cases stop at the bindings, which still hold the JSON as given; the value cases start from such
// a pair of JSON and type and follow it through native_value. Nothing here runs the SQL.
const NativeTool& tool(std::string_view name) {
  const NativeTool* t = find_native_tool(name);
  // A misspelt name in a table throws here and ends the test, instead of dereferencing a null
  // pointer below.
  if (!t) throw std::logic_error("no native tool " + std::string(name));
  return *t;
}

// Renders a plan as its SQL followed by " | value as type" for each binding, in binding order. The
// value is dumped as JSON, so a string keeps its quotes and can be told from a number: "p" as
// text, but 5 as integer.
std::string plan_text(std::string_view name, const Value& arguments) {
  auto plan = build_native_invocation(tool(name), arguments);
  if (!plan) return "missing: " + plan.error().message();
  std::string out = plan->sql;
  for (const auto& b : plan->bindings) out += " | " + b.value.dump() + " as " + std::string(display_name(b.value_type));
  return out;
}

TEST(NativeInvocation, Plans) {
  // Shared opening of the expected statements, left inside an unclosed subquery; each row adds its
  // source and the closing ") t". jsonb_agg over no rows yields NULL, which the coalesce turns
  // into an empty array. The run_sql_query row spells out its own opening because it aggregates
  // that one column, not whole rows.
  const std::string rows = "SELECT coalesce(pg_catalog.jsonb_agg(pg_catalog.row_to_json(t.*)), '[]'::pg_catalog.jsonb) FROM (SELECT * FROM ";
  // Placeholders are numbered by bound value, not by parameter position: p_limit is the third
  // parameter but takes $2 when p_source_id falls back to its default. The unknown argument adds
  // neither SQL nor a binding.
  const struct {
    std::string tool;
    Value arguments;
    std::string want;
  } cases[] = {
      // One value bound, the three defaults inlined.
      {"get_error_logs", {{"p_pipeline_name", "p"}},
       rows + "ovra.get_error_logs(p_pipeline_name => $1, p_source_id => NULL::text, p_limit => NULL::integer, "
              "p_offset => 0::integer)) t | \"p\" as text"},
      {"get_error_logs", {{"p_pipeline_name", "p"}, {"p_limit", 5}, {"unknown", 1}},
       rows + "ovra.get_error_logs(p_pipeline_name => $1, p_source_id => NULL::text, p_limit => $2::integer, "
              "p_offset => 0::integer)) t | \"p\" as text | 5 as integer"},
      // A JSON null is not given: the default stands in.
      {"get_error_logs", {{"p_pipeline_name", "p"}, {"p_limit", nullptr}},
       rows + "ovra.get_error_logs(p_pipeline_name => $1, p_source_id => NULL::text, p_limit => NULL::integer, "
              "p_offset => 0::integer)) t | \"p\" as text"},
      {"get_error_logs", {{"p_pipeline_name", nullptr}}, "missing: tool 'get_error_logs' is missing required parameter 'p_pipeline_name'"},
      // Arguments that are not an object give nothing.
      {"get_error_logs", Value::array({"p"}), "missing: tool 'get_error_logs' is missing required parameter 'p_pipeline_name'"},
      {"search_pipelines", Value(), rows + "ovra.pipelines) t"},
      {"get_pipeline", {{"name", "p"}}, rows + "ovra.pipelines WHERE name = $1) t | \"p\" as text"},
      {"get_pipeline", Value::object(), "missing: tool 'get_pipeline' is missing required parameter 'name'"},
      {"run_sql_query", {{"query", "SELECT 1"}},
       "SELECT coalesce(pg_catalog.jsonb_agg(t.run_sql_query), '[]'::pg_catalog.jsonb) FROM (SELECT * FROM ovra.run_sql_query(query => $1)) t"
       " | \"SELECT 1\" as text"},
      {"sleep", {{"seconds", 1}}, rows + "ovra.sleep(seconds => $1)) t | 1 as float"},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_text(c.tool, c.arguments), c.want) << c.tool << " " << c.arguments.dump();
}

// Names the alternative that native_value chose along with its content, or returns the error text
// unchanged. Arrays and bytes show only their size, so the cases for them check kind and count,
// not the elements.
std::string kind(NativeValueType type, const Value& value) {
  auto v = native_value({value, type});
  if (!v) return v.error();
  // The lambda states its return type because std::visit needs the same one for every alternative,
  // and the boolean branch would otherwise give a const char*.
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        // The branches must be if constexpr: x.bytes or x.dump() would not compile for the other
        // alternatives. The last else takes whatever type is not named above it, so a new
        // alternative needs its own branch.
        if constexpr (std::is_same_v<T, std::string>) return "text " + x;
        else if constexpr (std::is_same_v<T, bool>) return x ? "true" : "false";
        else if constexpr (std::is_same_v<T, std::int64_t>) return "bigint " + std::to_string(x);
        else if constexpr (std::is_same_v<T, double>) return "double " + std::to_string(x);
        else if constexpr (std::is_same_v<T, std::vector<std::string>>) return "text[] " + std::to_string(x.size());
        else if constexpr (std::is_same_v<T, std::vector<std::int64_t>>) return "bigint[] " + std::to_string(x.size());
        else if constexpr (std::is_same_v<T, Value>) return "jsonb " + x.dump();
        else return "bytea " + std::to_string(x.bytes.size());
      },
      *v);
}

TEST(NativeInvocation, ValueKinds) {
  using enum NativeValueType;
  // Integer goes by the JSON kind, not the numeric value: 3.0 is refused although it is whole, and
  // so is 9223372036854775808, one above the largest 64-bit signed integer. Float does accept the
  // integer 2, printed by std::to_string with six decimals. One bad element refuses a whole array.
  // Four base64 characters decode to three bytes, while the unpadded six-character form is
  // refused.
  const struct {
    NativeValueType type;
    Value value;
    std::string want;
  } cases[] = {
      {Text, "a", "text a"},
      {Text, 1, "expected a string for parameter, got: 1"},
      {Boolean, true, "true"},
      {Boolean, "true", "expected a boolean for parameter, got: \"true\""},
      {Integer, 3, "bigint 3"},
      {Integer, 3.0, "expected an integer for parameter, got: 3.0"},
      {Integer, 9223372036854775807LL, "bigint 9223372036854775807"},
      {Integer, 9223372036854775808ULL, "expected an integer for parameter, got: 9223372036854775808"},
      {Float, 2, "double 2.000000"},
      {Float, "1", "expected a number for parameter, got: \"1\""},
      {TextArray, Value::array({"a", "b"}), "text[] 2"},
      {TextArray, Value::array({"a", nullptr}), "expected an array of strings for parameter, got: [\"a\",null]"},
      {TextArray, "a", "expected an array of strings for parameter, got: \"a\""},
      {BigintArray, Value::array({1, -2}), "bigint[] 2"},
      {BigintArray, Value::array({1, 2.5}), "expected an array of integers for parameter, got: [1,2.5]"},
      {Jsonb, nullptr, "jsonb null"},
      {Jsonb, {{"a", 1}}, "jsonb {\"a\":1}"},
      {Bytes, "a2V5", "bytea 3"},
      {Bytes, "", "bytea 0"},
      {Bytes, "a2V5cw", "expected a base64-encoded string for parameter, got: \"a2V5cw\""},
      {Bytes, "a-V5", "expected a base64-encoded string for parameter, got: \"a-V5\""},
      {Bytes, 5, "expected a base64-encoded string for parameter, got: 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(kind(c.type, c.value), c.want) << display_name(c.type) << " " << c.value.dump();
}

TEST(NativeInvocation, NamesAreCaseSensitive) {
  // The second lookup shows that the null comes from the letter case and not from an absent tool.
  EXPECT_EQ(find_native_tool("Run_Sql_Query"), nullptr);
  EXPECT_NE(find_native_tool("run_sql_query"), nullptr);
}

}  // namespace
}  // namespace ovra::tools
