// The native tool table. A Function entry's parameters carry its target's SQL argument names in the
// target's order; the cast turns the bound value into the argument's declared type.
#include "tools/native_catalogue.hpp"

#include <algorithm>

namespace ovra::tools {

namespace {

using enum NativeValueType;

// Names for the read_only flag, so that a catalogue row says which it is instead of showing a bare
// true or false.
constexpr bool reads = true;
constexpr bool writes = false;

// Leaving default_sql empty is what makes a parameter required: build_native_invocation returns a
// RegistryError when the call does not give it. The braces fill NativeToolParam by position, and
// name, cast and description are all string views, so swapping two of them would still compile.
constexpr NativeToolParam required(std::string_view name, NativeValueType type, std::string_view description,
                                   std::string_view cast = {}) {
  return {name, cast, description, std::nullopt, type};
}

// The default is written into the statement as it stands, without the cast, which goes after a
// bound value only. A default therefore has to spell out its own type where the target needs one:
// p_limit becomes $2::integer when given as the second value and NULL::integer when left out.
constexpr NativeToolParam with_default(std::string_view name, NativeValueType type, std::string_view default_sql,
                                       std::string_view description, std::string_view cast = {}) {
  return {name, cast, description, default_sql, type};
}

// A function of the tool's own name unless `target` names another.
constexpr NativeTool function(std::string_view name, bool read_only, std::string_view description,
                              std::span<const NativeToolParam> params = {}, std::string_view target = {}) {
  // The entry keeps a span over `params`, not a copy, so the list must live as long as the table;
  // the namespace-scope constexpr arrays below do. Both filter fields start empty, and by_name
  // sets them where a tool needs a filter.
  return {NativeToolKind::Function, target.empty() ? name : target, std::nullopt, std::nullopt, name, description,
          params, read_only};
}

// A relation takes no arguments, so its parameter list is empty and the statement reads the target
// without parentheses. It is marked read-only here because the statement built for it is a plain
// SELECT.
constexpr NativeTool relation(std::string_view name, std::string_view target, std::string_view description) {
  return {NativeToolKind::Relation, target, std::nullopt, std::nullopt, name, description, {}, reads};
}

// Only the target's rows whose `name` equals the parameter `name`.
constexpr NativeTool by_name(NativeTool tool, std::string_view description) {
  // Column and parameter are set together because build_native_invocation adds the WHERE clause
  // only when both are present. The parameter stays out of `params`, since it is compared with a
  // column and not passed to the target. get_semantic_kb, for example, calls
  // ovra.list_semantic_kbs() with no arguments and keeps the rows WHERE name = $1.
  tool.filter_column = "name";
  tool.filter_param = required("name", Text, description);
  return tool;
}

// --- parameters --------------------------------------------------------------------------------

constexpr NativeToolParam pipeline(std::string_view arg) { return required(arg, Text, "The pipeline's name."); }
// The argument name is left to the caller because the targets differ in it: the delete, refresh
// and update functions take `name`, the searches and the statistics take `kb_name`. The call uses
// named notation, so the spelling has to match the target's.
constexpr NativeToolParam knowledge_base(std::string_view arg) { return required(arg, Text, "The knowledge base's name."); }
constexpr NativeToolParam model_name = required("model_name", Text, "The model's name.");
constexpr NativeToolParam volume_name = required("volume_name", Text, "The volume's name.");
constexpr NativeToolParam file_name = required("name", Text, "The file's name within the volume.");
// For targets whose options argument is json, while the value is bound as jsonb. Options that are
// given become options => $2::json after one bound argument; options left out become options =>
// '{}'::json, so the target still gets an object.
constexpr NativeToolParam json_options(std::string_view description) {
  return with_default("options", Jsonb, "'{}'::json", description, "::json");
}

// build_native_invocation recognises this tool by its target name and aggregates the column
// run_sql_query directly, without row_to_json. Renaming the target means changing that test and
// the column name with it.
constexpr NativeToolParam run_sql_query_params[] = {required("query", Text, "The SQL SELECT statement to run.")};
constexpr NativeToolParam pipeline_by_name[] = {pipeline("name")};
constexpr NativeToolParam run_pipeline_params[] = {pipeline("pipeline_name")};
// Optional parameters can be given in any combination: those left out are still written with their
// defaults, so the numbering has no gaps. With p_pipeline_name and p_offset given, p_offset is $2
// although it is fourth in the list.
constexpr NativeToolParam get_error_logs_params[] = {
    pipeline("p_pipeline_name"),
    with_default("p_source_id", Text, "NULL::text", "Restrict to errors for this source row id."),
    with_default("p_limit", Integer, "NULL::integer", "Maximum number of rows to return.", "::integer"),
    with_default("p_offset", Integer, "0::integer", "Number of rows to skip.", "::integer")};
// The ids go through the BigintArray check, which takes whole numbers in the signed 64-bit range.
// A list such as [3, "4"] is refused as a whole before anything is bound, so no part of it reaches
// the target.
constexpr NativeToolParam clear_error_logs_params[] = {pipeline("p_pipeline_name"),
                                                       required("p_error_ids", BigintArray, "The error log ids to delete.")};
constexpr NativeToolParam requeue_pipeline_errors_params[] = {
    pipeline("p_pipeline_name"), required("p_error_ids", BigintArray, "The error log ids to requeue.")};
constexpr NativeToolParam error_summary_params[] = {pipeline("p_pipeline_name")};

// Shared by the create and update lists, so that the model reads the same choices in both. The
// kind check only asks for a string; whether the word is a valid mode is left to the cast in the
// statement.
constexpr std::string_view auto_processing_modes = "One of 'Live', 'Background', or 'Disabled'.";
// Only the name and the model are required. With just those two the call indexes the schema
// public, leaves automatic processing Disabled and passes false for bypass_triggers. The mode
// default carries the same type as the cast, so both ways of filling the argument give the target
// one type.
constexpr NativeToolParam create_semantic_kb_params[] = {
    required("name", Text, "A unique name for the knowledge base."),
    required("model", Text, "The embedding model to use."),
    with_default("schemas", TextArray, "ARRAY['public']::text[]", "The database schemas to index."),
    with_default("auto_processing", Text, "'Disabled'::ovra.PipelineAutoProcessingMode", auto_processing_modes,
                 "::ovra.PipelineAutoProcessingMode"),
    with_default("bypass_triggers", Boolean, "false", "Skip installing DDL-change triggers.")};
constexpr NativeToolParam knowledge_base_by_name[] = {knowledge_base("name")};
// The mode has no default here, unlike in create_semantic_kb: an update that does not say what to
// change to is refused with a RegistryError.
constexpr NativeToolParam update_auto_processing_params[] = {
    knowledge_base("name"), required("auto_processing", Text, auto_processing_modes, "::ovra.PipelineAutoProcessingMode")};

// A missing text is passed as a typed NULL. search_by_comment does not use this entry: it declares
// its own query_text as required, so there a call without a text fails before any statement is
// built.
constexpr NativeToolParam optional_query_text =
    with_default("query_text", Text, "NULL::text",
                 "Natural-language search text; omit to list entries unranked (still capped at top_k).");
// The range in the description is advice to the model and is not enforced here; the check only
// asks for a number. A whole number such as 1 is accepted and bound as 1.0. No cast is needed,
// because the value is already bound as double precision.
constexpr NativeToolParam min_similarity =
    with_default("min_similarity", Float, "NULL::float8", "Optional minimum similarity score (0.0-1.0); omit for no threshold.");
// The cast is needed because an Integer value is bound as bigint, and Postgres does not narrow
// bigint to integer by itself when it looks for a matching function. A value such as 3000000000
// passes the 64-bit check in native_value and then fails at the cast, as it does not fit a 32-bit
// integer.
constexpr NativeToolParam top_k =
    with_default("top_k", Integer, "10::integer", "Maximum number of top matches to return, ranked by similarity.", "::integer");
constexpr NativeToolParam offset = with_default("offset", Integer, "0::integer", "Number of ranked rows to skip.", "::integer");
// One list serves both get_column_definitions and get_metadata, so a change made for one of these
// targets changes the other's call too.
constexpr NativeToolParam metadata_search_params[] = {knowledge_base("kb_name"), optional_query_text, min_similarity, top_k,
                                                      offset};
// entity_types sits between min_similarity and top_k to keep the target's order. A call with only
// kb_name sends one bound value, and the other arguments come from the defaults: no text, no
// threshold, tables and views, 10 rows from offset 0.
constexpr NativeToolParam get_entity_definitions_params[] = {
    knowledge_base("kb_name"), optional_query_text, min_similarity,
    with_default("entity_types", TextArray, "ARRAY['Table', 'View']::text[]",
                 "The kinds of entities to return, such as 'Table' and 'View'."),
    top_k, offset};
constexpr NativeToolParam search_by_comment_params[] = {
    knowledge_base("kb_name"), required("query_text", Text, "Natural-language search text."), min_similarity, top_k, offset};
constexpr NativeToolParam semantic_kb_stats_params[] = {knowledge_base("kb_name")};

constexpr NativeToolParam model_by_name[] = {model_name};
// config and credentials are bound as jsonb and their defaults are jsonb too, so they need no
// cast, unlike the json options of the parsing tools. Any JSON kind passes the check for them; an
// explicit null counts as not given and yields the empty object.
constexpr NativeToolParam create_model_params[] = {
    required("name", Text, "A unique name for the model."), required("provider", Text, "The model provider's name."),
    with_default("config", Jsonb, "'{}'::jsonb", "Provider-specific configuration."),
    with_default("credentials", Jsonb, "'{}'::jsonb", "Provider-specific credentials."),
    with_default("replace_credentials", Boolean, "false", "Replace existing credentials if the model already exists.")};
constexpr NativeToolParam create_corvel_model_params[] = {
    required("name", Text, "A unique local name for the model."),
    required("corvel_model_name", Text, "The model's name on the Corvel Suite.")};

// A defaulted parameter may stand before a required one, because each argument is passed by name
// and is written out even when it takes its default. With no path given, data_format is bound as
// $3 and path reads NULL::text.
constexpr NativeToolParam create_volume_params[] = {
    required("name", Text, "A unique name for the volume."),
    required("server_name", Text, "The foreign server of the storage location that holds the volume."),
    with_default("path", Text, "NULL::text", "The volume's path under the storage location; omit for its root."),
    required("data_format", Text, "One of 'Text', 'Image', or 'Pdf'.")};
constexpr NativeToolParam volume_by_name[] = {required("name", Text, "The volume's name.")};
// Shared by read_volume_file and delete_volume_file. Both parts are required, so a call that names
// only the volume is refused and never widens to the volume's other files.
constexpr NativeToolParam volume_file_params[] = {volume_name, file_name};
// The contents travel as Base64 text because JSON has no byte type. native_value decodes them, so
// the target receives the raw bytes, and text that does not decode is reported as a wrong kind
// before the statement can run.
constexpr NativeToolParam write_volume_data_params[] = {volume_name, file_name,
                                                        required("data", Bytes, "The file's contents, base64-encoded.")};

constexpr NativeToolParam encode_text_params[] = {model_name, required("input", Text, "The text to embed.")};
constexpr NativeToolParam encode_text_query_params[] = {model_name, required("input", Text, "The search query to embed.")};
// The argument is called `input` as in the text tools, but it is typed Bytes: the value is decoded
// from Base64 first, and a plain description of an image would normally fail that step.
constexpr NativeToolParam encode_image_params[] = {model_name, required("input", Bytes, "The image, base64-encoded.")};
// json_options does not fit here, since its default is an empty object and this target is given a
// NULL when no settings are sent. The cast is the same, as the value is bound as jsonb and the
// argument is json.
constexpr NativeToolParam decode_text_params[] = {
    model_name, required("input", Text, "The prompt to generate from."),
    with_default("inference_config", Jsonb, "NULL::json", "Inference settings (system_prompt, temperature, max_tokens, etc.).",
                 "::json")};
// The name has to stay model_name because it is written into the call as the target's argument
// name. The description is what tells the model to give a provider's name.
constexpr NativeToolParam provider_by_name[] = {required("model_name", Text, "The model provider's name.")};
constexpr NativeToolParam rerank_text_params[] = {model_name, required("query", Text, "The query to rank the texts against."),
                                                  required("input", TextArray, "The texts to rank.")};
// The word is bound as text and the cast turns it into the enumeration type that the target
// declares. The kind check does not look at the word itself.
constexpr NativeToolParam embedding_dimensions_params[] = {
    model_name, required("data_format", Text, "One of 'Text' or 'Image'.", "::ovra.PipelineDataFormat")};

constexpr NativeToolParam chunk_text_params[] = {required("input", Text, "The text to split."),
                                                 json_options("Chunking options, such as chunk_size and chunk_overlap.")};
constexpr NativeToolParam parse_html_params[] = {required("html", Text, "The HTML document."),
                                                 json_options("HTML parsing options, such as the output format.")};
// Here `bytes` is the name of the target's argument; the type beside it is what makes native_value
// decode the value. The two are independent, as write_volume_data has a Bytes parameter called
// `data`.
constexpr NativeToolParam parse_pdf_params[] = {required("bytes", Bytes, "The PDF document, base64-encoded."),
                                                json_options("PDF parsing options, such as the extraction method.")};
constexpr NativeToolParam pdf_to_image_params[] = {required("bytes", Bytes, "The PDF document, base64-encoded."),
                                                   json_options("Rendering options, such as the image format and size.")};
constexpr NativeToolParam perform_ocr_params[] = {required("input", Bytes, "The image, base64-encoded."),
                                                  json_options("OCR options, including the model to use.")};
constexpr NativeToolParam summarize_text_params[] = {required("input", Text, "The text to summarize."),
                                                     json_options("Summarization options, including the model to use.")};

// The parts of a parameter list that several lists share, joined in order.
template <std::size_t... N>
constexpr auto concat(const std::array<NativeToolParam, N>&... parts) {
  // The size is the sum of the parts, worked out at compile time. For create_agent it is 3 + 8 + 2
  // = 13, so an entry added to agent_settings widens both agent lists without a count to correct.
  std::array<NativeToolParam, (N + ...)> out{};
  // `at` is where the next part begins. The comma fold runs from left to right, copying a part and
  // then moving on by its length, so create_agent's three parts start at 0, 3 and 11. Advancing
  // before the copy would leave a gap at the front and run past the end.
  std::size_t at = 0;
  ((std::copy(parts.begin(), parts.end(), out.begin() + at), at += N), ...);
  return out;
}

// The settings of an agent that create_agent and update_agent take alike.
constexpr std::array agent_settings = {
    with_default("tools", TextArray, "NULL::text[]", "The names of the tools the agent may call."),
    with_default("delegates", TextArray, "NULL::text[]", "The names of the agents this agent may delegate to."),
    with_default("role", Text, "NULL::text",
                 "Postgres user the agent executes as. If NULL, defaults to whichever user is running the session at "
                 "the time each task is requested."),
    with_default("output_type", Jsonb, "NULL::jsonb",
                 "Structured output schema for the agent's answers, built via ovra.output_type(...)."),
    with_default("input_token_budget", Integer, "NULL::integer", "Maximum number of input tokens per task.", "::integer"),
    with_default("output_token_budget", Integer, "NULL::integer", "Maximum number of output tokens per task.", "::integer"),
    with_default("max_iterations", Integer, "NULL::integer", "Maximum number of reasoning steps per task.", "::integer"),
    with_default("timeout", Integer, "NULL::integer", "Maximum duration of a task, in seconds.", "::integer")};
// Kept apart from agent_settings because the two agent tools share this text but not the default
// that goes with it.
constexpr std::string_view budget_strategies =
    "Behavior when a task exceeds its budget: 'ignore', 'error', 'summarize', or 'attempt_complete'.";
constexpr std::string_view presets = "Predefined agent configuration to apply (e.g. 'text_to_sql').";
// The order of the parts is the order in which the model sees the parameters and in which given
// values are numbered. A call without budget_strategy passes 'attempt_complete', so a new agent
// gets a definite strategy.
constexpr auto create_agent_params =
    concat(std::array{required("name", Text, "A unique name for the agent."),
                      required("instructions", Text, "The agent's instructions."),
                      required("model", Text, "The language model the agent reasons with.")},
           agent_settings,
           std::array{with_default("budget_strategy", Text, "'attempt_complete'::text", budget_strategies),
                      with_default("preset", Text, "NULL::text", presets)});
// Only the name is required. The other parameters default to NULL, budget_strategy included:
// repeating create_agent's 'attempt_complete' here would send a strategy with updates that never
// mentioned one. A JSON null from the model is treated as not given, so it produces the same NULL
// as leaving the field out.
constexpr auto update_agent_params =
    concat(std::array{required("name", Text, "The agent's name."),
                      with_default("instructions", Text, "NULL::text", "The agent's instructions."),
                      with_default("model", Text, "NULL::text", "The language model the agent reasons with.")},
           agent_settings,
           std::array{with_default("budget_strategy", Text, "NULL::text", budget_strategies),
                      with_default("preset", Text, "NULL::text", presets)});
constexpr NativeToolParam agent_by_name[] = {required("name", Text, "The agent's name.")};
// Float lets the model ask for part of a second, such as 0.5, and also takes a whole number. No
// lower or upper bound is checked here.
constexpr NativeToolParam sleep_params[] = {required("seconds", Float, "How long to sleep, in seconds.")};

}  // namespace

// --- the catalogue ---------------------------------------------------------------------------------

constexpr std::array<NativeTool, 56> NATIVE_TOOLS = {
    function("run_sql_query", reads, "Run a read-only SQL query against the database and return its rows as JSON.",
             run_sql_query_params),
    relation("search_pipelines", "pipelines", "List all registered data pipelines."),
    by_name(relation("get_pipeline", "pipelines", "Get a registered data pipeline's configuration by name."),
            "The pipeline's name."),
    function("delete_pipeline", writes, "Delete a registered data pipeline by name.", pipeline_by_name),
    function("run_pipeline", writes, "Run a data pipeline now over the source data it has not processed yet.",
             run_pipeline_params),
    function("get_pipeline_metrics", reads, "Get a data pipeline's processing metrics by name.", pipeline_by_name),
    function("get_error_logs", reads, "List a pipeline's record-level processing errors, optionally filtered.",
             get_error_logs_params),
    function("clear_error_logs", writes, "Delete specific entries from a pipeline's error log.", clear_error_logs_params),
    function("requeue_pipeline_errors", writes,
             "Mark specific pipeline errors' source rows dirty so the next run retries them.",
             requeue_pipeline_errors_params),
    function("get_error_log_summary", reads, "Summarize a pipeline's error log by error message.", error_summary_params),
    function("get_all_error_summaries", reads, "Summarize the error logs of every pipeline."),
    function("create_semantic_kb", writes,
             "Create a semantic knowledge base over one or more schemas for natural-language schema search.",
             create_semantic_kb_params),
    function("delete_semantic_kb", writes, "Delete a semantic knowledge base by name.", knowledge_base_by_name),
    function("list_semantic_kbs", reads, "List all registered semantic knowledge bases."),
    by_name(function("get_semantic_kb", reads, "Get a registered semantic knowledge base's configuration by name.", {},
                     "list_semantic_kbs"),
            "The knowledge base's name."),
    function("refresh_semantic_kb", writes, "Crawl and embed a semantic knowledge base's schema metadata again.",
             knowledge_base_by_name),
    function("update_semantic_kb_auto_processing", writes,
             "Change how a semantic knowledge base keeps up with schema changes.", update_auto_processing_params),
    function("get_column_definitions", reads, "Search a semantic knowledge base's column definitions.",
             metadata_search_params),
    function("get_metadata", reads,
             "Search a semantic knowledge base's full schema metadata (columns, tables, comments).",
             metadata_search_params),
    function("get_entity_definitions", reads, "Search a semantic knowledge base's table and view definitions.",
             get_entity_definitions_params),
    function("search_by_comment", reads, "Search a semantic knowledge base's tables, views and columns by their comments.",
             search_by_comment_params),
    function("semantic_kb_stats", reads, "Get the entry counts of a semantic knowledge base.", semantic_kb_stats_params),
    function("list_models", reads, "List all registered models."),
    function("get_model", reads, "Get a registered model's provider and options by name.", model_by_name),
    function("create_model", writes, "Register a new model with a provider and configuration.", create_model_params),
    function("delete_model", writes, "Delete a registered model by name.", model_by_name),
    function("sync_corvel_models", writes,
             "Sync models available from the configured Corvel Suite into the model registry."),
    function("list_corvel_models", reads, "List the models served by the configured Corvel Suite."),
    function("get_corvel_models", reads,
             "List the models served by the configured Corvel Suite (the older name of list_corvel_models)."),
    function("create_corvel_model", writes, "Register a model from the Corvel Suite under a local name.",
             create_corvel_model_params),
    function("list_volumes", reads, "List all volumes."),
    function("create_volume", writes, "Create a volume over a prefix of a storage location.", create_volume_params),
    function("delete_volume", writes, "Delete a volume by name.", volume_by_name),
    function("list_volume_content", reads, "List the files in a volume.", volume_by_name),
    function("read_volume_file", reads, "Read a file from a volume.", volume_file_params),
    function("write_volume_data", writes, "Write data to a file in a volume.", write_volume_data_params),
    function("delete_volume_file", writes, "Delete a file from a volume.", volume_file_params),
    function("encode_text", reads, "Embed a text with an embedding model.", encode_text_params),
    function("encode_text_query", reads, "Embed a search query with an embedding model.", encode_text_query_params),
    function("encode_image", reads, "Embed an image with an image embedding model.", encode_image_params),
    function("decode_text", reads, "Generate text from a language model.", decode_text_params),
    function("get_model_description", reads, "Describe a model provider in one line.", provider_by_name),
    relation("list_model_providers", "model_providers",
             "List the foreign-server-backed model providers available for registering models against."),
    function("rerank_text", reads, "Rank texts by their relevance to a query with a reranking model.",
             rerank_text_params),
    function("get_adapter_embedding_dimensions", reads,
             "Get a model's output embedding dimensionality for text or image input.", embedding_dimensions_params),
    function("chunk_text", reads, "Split a text into chunks.", chunk_text_params),
    function("parse_html", reads, "Convert an HTML document into plain text or Markdown.", parse_html_params),
    function("parse_pdf", reads, "Extract the text of a PDF document page by page.", parse_pdf_params),
    function("pdf_to_image", reads, "Render the pages of a PDF document as images.", pdf_to_image_params),
    function("perform_ocr", reads, "Recognize the text in an image with an OCR model.", perform_ocr_params),
    function("summarize_text", reads, "Summarize a text with a language model.", summarize_text_params),
    relation("list_agents", "agents", "List all registered agents."),
    function("create_agent", writes,
             "Create a new agent. Returns a single row with an `error` column (NULL on success).", create_agent_params),
    function("update_agent", writes,
             "Update an existing agent's configuration. Only fields explicitly passed are changed. Returns a single "
             "row with an `error` column (NULL on success).",
             update_agent_params),
    function("delete_agent", writes, "Delete an agent by name.", agent_by_name),
    function("sleep", reads,
             "Pause reasoning for a number of seconds, then automatically resume. Always available to every agent, "
             "regardless of its configured tool list.",
             sleep_params),
};

// These words are for the model and differ from the SQL types in places: "integer" is bound as
// bigint and "float" as double precision. Bytes leaves the switch for the last return, which also
// gives the function a result on every path; the text mentions Base64 because that is the form the
// model has to send.
std::string_view display_name(NativeValueType type) noexcept {
  switch (type) {
    case Text:
      return "text";
    case Boolean:
      return "boolean";
    case Integer:
      return "integer";
    case Float:
      return "float";
    case TextArray:
      return "text[]";
    case BigintArray:
      return "bigint[]";
    case Jsonb:
      return "jsonb";
    case Bytes:
      break;
  }
  return "bytes (base64-encoded)";
}

// Walks the table from the start and returns the first match, so of two entries with one name the
// later could never be found. The pointer refers into the constant table and stays valid for the
// whole run; callers must handle the null result for a name that is not a native tool.
const NativeTool* find_native_tool(std::string_view name) noexcept {
  for (const auto& tool : NATIVE_TOOLS)
    if (tool.name == name) return &tool;
  return nullptr;
}

// Copies the text into owned strings, so the views do not depend on the table. Whether a parameter
// is required is not carried over.
std::vector<NativeToolParamView> param_views(const NativeTool& tool) {
  std::vector<NativeToolParamView> views;
  auto add = [&](const NativeToolParam& p) {
    views.push_back({std::string(p.name), std::string(display_name(p.value_type)), std::string(p.description)});
  };
  for (const auto& p : tool.params) add(p);
  // The filter comes last, matching its place in the numbering of build_native_invocation. Without
  // this step get_pipeline and get_semantic_kb would show no parameters, although a call to them
  // fails without `name`. A tool with neither, such as list_agents, gives an empty list.
  if (tool.filter_param) add(*tool.filter_param);
  return views;
}

}  // namespace ovra::tools
