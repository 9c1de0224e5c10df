// The native tool catalogue's invariants, its casts and defaults against the table they follow, and
// how parameters are shown.
#include "tools/native_catalogue.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <tuple>

namespace ovra::tools {
namespace {

using enum NativeValueType;

// Holds the native tool catalogue to its rules and to a second, handwritten account of its
// parameters. The first tests walk the table for unique names, descriptions and matching filters;
// the next flattens the parameters into a map and compares it with the expected one; the last ones
// cover lookup by name and the parameter list shown to users. A change to the catalogue's
// parameters therefore usually needs the same change in the tables here.
TEST(NativeCatalogue, HoldsUniqueNamesFromRunSqlQueryToSleep) {
  EXPECT_EQ(NATIVE_TOOLS.front().name, "run_sql_query");
  EXPECT_EQ(NATIVE_TOOLS.back().name, "sleep");
  std::set<std::string_view> names;
  for (const auto& tool : NATIVE_TOOLS) {
    // insert reports false in second when the name is already there, so a repeated name fails at
    // its second entry.
    EXPECT_TRUE(names.insert(tool.name).second) << tool.name;
    EXPECT_FALSE(tool.description.empty()) << tool.name;
    // A filter is a column and the parameter compared with it, so one without the other is an
    // error.
    EXPECT_EQ(tool.filter_column.has_value(), tool.filter_param.has_value()) << tool.name;
    // Only a Function tool may list params. Other kinds, such as a Relation, take their input
    // through the filter parameter, if they take one.
    EXPECT_TRUE(tool.kind == NativeToolKind::Function || tool.params.empty()) << tool.name;
    // Parameter names need to be unique within one tool only, so the set starts empty for each.
    std::set<std::string_view> params;
    for (const auto& p : tool.params) {
      EXPECT_TRUE(params.insert(p.name).second) << tool.name << "." << p.name;
      EXPECT_FALSE(p.description.empty()) << tool.name << "." << p.name;
    }
  }
}

TEST(NativeCatalogue, FiltersCompareTheNameColumn) {
  std::vector<std::tuple<std::string_view, std::string_view, NativeToolKind>> filtered;
  for (const auto& tool : NATIVE_TOOLS)
    if (tool.filter_column) {
      EXPECT_EQ(*tool.filter_column, "name");
      EXPECT_EQ(tool.filter_param->name, "name");
      // With no default, the filter value is a required argument.
      EXPECT_FALSE(tool.filter_param->default_sql);
      filtered.emplace_back(tool.name, tool.target, tool.kind);
    }
  // Comparing vectors pins the catalogue order as well as the content. A filter is not tied to
  // relations: get_semantic_kb filters what the function list_semantic_kbs returns.
  EXPECT_EQ(filtered, (std::vector<std::tuple<std::string_view, std::string_view, NativeToolKind>>{
                          {"get_pipeline", "pipelines", NativeToolKind::Relation},
                          {"get_semantic_kb", "list_semantic_kbs", NativeToolKind::Function}}));
}

// Every parameter but the required, uncast Text ones, by value type, cast and default.
TEST(NativeCatalogue, CastsAndDefaultsFollowTheirTargetsArguments) {
  using Shape = std::tuple<NativeValueType, std::string_view, std::optional<std::string_view>>;
  // An empty optional means that the caller must supply the argument. That differs from
  // "NULL::text", a default which happens to be SQL null.
  const std::optional<std::string_view> required;
  // Each row gives a value type, a cast and a default, then every parameter that has exactly this
  // combination, as tool.parameter. The cast and the type inside the default are separate: Jsonb
  // appears with no cast and a jsonb default, and with a ::json cast and a json default.
  const std::vector<std::pair<Shape, std::vector<std::string_view>>> table = {
      {{Text, "", "NULL::text"},
       {"get_error_logs.p_source_id", "get_column_definitions.query_text", "get_metadata.query_text",
        "get_entity_definitions.query_text", "create_volume.path", "create_agent.role", "create_agent.preset",
        "update_agent.instructions", "update_agent.model", "update_agent.role", "update_agent.budget_strategy",
        "update_agent.preset"}},
      {{Text, "", "'attempt_complete'::text"}, {"create_agent.budget_strategy"}},
      {{Text, "::ovra.PipelineAutoProcessingMode", "'Disabled'::ovra.PipelineAutoProcessingMode"},
       {"create_semantic_kb.auto_processing"}},
      {{Text, "::ovra.PipelineAutoProcessingMode", required}, {"update_semantic_kb_auto_processing.auto_processing"}},
      {{Text, "::ovra.PipelineDataFormat", required}, {"get_adapter_embedding_dimensions.data_format"}},
      {{Boolean, "", "false"}, {"create_semantic_kb.bypass_triggers", "create_model.replace_credentials"}},
      {{Integer, "::integer", "0::integer"},
       {"get_error_logs.p_offset", "get_column_definitions.offset", "get_metadata.offset", "get_entity_definitions.offset",
        "search_by_comment.offset"}},
      {{Integer, "::integer", "10::integer"},
       {"get_column_definitions.top_k", "get_metadata.top_k", "get_entity_definitions.top_k", "search_by_comment.top_k"}},
      {{Integer, "::integer", "NULL::integer"},
       {"get_error_logs.p_limit", "create_agent.input_token_budget", "create_agent.output_token_budget",
        "create_agent.max_iterations", "create_agent.timeout", "update_agent.input_token_budget",
        "update_agent.output_token_budget", "update_agent.max_iterations", "update_agent.timeout"}},
      {{Float, "", "NULL::float8"},
       {"get_column_definitions.min_similarity", "get_metadata.min_similarity", "get_entity_definitions.min_similarity",
        "search_by_comment.min_similarity"}},
      {{Float, "", required}, {"sleep.seconds"}},
      {{TextArray, "", required}, {"rerank_text.input"}},
      {{TextArray, "", "ARRAY['public']::text[]"}, {"create_semantic_kb.schemas"}},
      {{TextArray, "", "ARRAY['Table', 'View']::text[]"}, {"get_entity_definitions.entity_types"}},
      {{TextArray, "", "NULL::text[]"},
       {"create_agent.tools", "create_agent.delegates", "update_agent.tools", "update_agent.delegates"}},
      {{BigintArray, "", required}, {"clear_error_logs.p_error_ids", "requeue_pipeline_errors.p_error_ids"}},
      {{Jsonb, "", "'{}'::jsonb"}, {"create_model.config", "create_model.credentials"}},
      {{Jsonb, "", "NULL::jsonb"}, {"create_agent.output_type", "update_agent.output_type"}},
      {{Jsonb, "::json", "'{}'::json"},
       {"chunk_text.options", "parse_html.options", "parse_pdf.options", "pdf_to_image.options", "perform_ocr.options",
        "summarize_text.options"}},
      {{Jsonb, "::json", "NULL::json"}, {"decode_text.inference_config"}},
      {{Bytes, "", required},
       {"write_volume_data.data", "encode_image.input", "parse_pdf.bytes", "pdf_to_image.bytes", "perform_ocr.input"}},
  };
  // The table is turned round to map each parameter to its shape. The emplace check catches a
  // parameter entered in two rows, where the second entry would otherwise be dropped unnoticed.
  std::map<std::string, Shape> expected;
  for (const auto& [shape, params] : table)
    for (auto p : params) EXPECT_TRUE(expected.emplace(std::string(p), shape).second) << p;

  std::map<std::string, Shape> listed;
  std::size_t plain_text = 0;
  auto look = [&](const NativeTool& tool, const NativeToolParam& p) {
    Shape shape{p.value_type, p.cast, p.default_sql};
    // Required Text without a cast is the plain case, so it is counted instead of listed by name.
    if (shape == Shape{Text, "", required})
      ++plain_text;
    else
      listed.emplace(std::string(tool.name) + "." + std::string(p.name), shape);
  };
  for (const auto& tool : NATIVE_TOOLS) {
    for (const auto& p : tool.params) look(tool, p);
    // Filter parameters are held outside params, so they need a visit of their own. The two in the
    // catalogue are plain Text and end up in the count.
    if (tool.filter_param) look(tool, *tool.filter_param);
  }
  // Equal maps mean that nothing is missing on either side: a new parameter with a cast or a
  // default fails here until the table names it.
  EXPECT_EQ(listed, expected);
  // Adding or removing a plain parameter leaves the maps equal, so this count is what notices it.
  // Giving a plain one a default lowers the count by one and adds an entry to listed.
  EXPECT_EQ(plain_text, 57u);
}

TEST(NativeCatalogue, FindsByExactName) {
  ASSERT_NE(find_native_tool("sleep"), nullptr);
  EXPECT_EQ(find_native_tool("sleep")->name, "sleep");
  // Comparing addresses shows that the lookup returns a pointer into the catalogue itself, not to
  // a copy.
  EXPECT_EQ(find_native_tool("run_sql_query"), &NATIVE_TOOLS.front());
  // Names are neither trimmed nor folded, and a miss is a null pointer, which callers have to
  // check before use.
  for (auto name : {"Sleep", " sleep", "sleep ", "", "no_such_tool"}) EXPECT_EQ(find_native_tool(name), nullptr) << name;
}

TEST(NativeCatalogue, ParamViewsShowNameDisplayTypeAndDescriptionOnly) {
  // get_pipeline is a Relation with no params, so the one entry shown is its filter parameter.
  auto views = json::to_value(param_views(*find_native_tool("get_pipeline")));
  EXPECT_EQ(views, json::Value::parse(R"([{"name": "name", "type": "text", "description": "The pipeline's name."}])"));
  // Tools without any parameter give an empty JSON array, not null.
  EXPECT_EQ(json::to_value(param_views(*find_native_tool("search_pipelines"))), json::Value::array());
  EXPECT_EQ(json::to_value(param_views(*find_native_tool("list_models"))), json::Value::array());

  auto written = param_views(*find_native_tool("write_volume_data"));
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[2].name, "data");
  // The type shown is a display name meant for readers, not SQL: it tells the caller to send bytes
  // as base64 text.
  EXPECT_EQ(written[2].type, "bytes (base64-encoded)");
  auto limits = json::to_value(param_views(*find_native_tool("get_error_logs")));
  // p_limit has a cast and a default in the catalogue, and neither appears in the view.
  EXPECT_EQ(limits[2], json::Value::parse(R"({"name": "p_limit", "type": "integer", "description": "Maximum number of rows to return."})"));

  std::set<std::string_view> shown;
  // Eight types go in and eight names are expected, so no two types may share a display name. The
  // list is written by hand, so a new value type has to be added to it.
  for (auto type : {Text, Boolean, Integer, Float, TextArray, BigintArray, Jsonb, Bytes}) shown.insert(display_name(type));
  EXPECT_EQ(shown, (std::set<std::string_view>{"text", "boolean", "integer", "float", "text[]", "bigint[]", "jsonb",
                                               "bytes (base64-encoded)"}));
}

}  // namespace
}  // namespace ovra::tools
