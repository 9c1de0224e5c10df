// The SQL functions that create, list, refresh, re-wire and delete semantic knowledge bases, with
// the objects each one owns beside its registry row: the metadata table and its vector index, the
// database-wide DDL event triggers and the background pipeline.
#include "semantic_kb/registry.hpp"

#include "semantic_kb/crawler.hpp"

#include "common/json/text.hpp"
#include "model_accessors/accessors.hpp"
#include "model_accessors/arrays.hpp"
#include "model_registry/reader.hpp"
#include "pg/datum.hpp"
#include "pg/jsonb.hpp"
#include "pg/report.hpp"
#include "pg/srf.hpp"
#include "pipeline/catalog_sql.hpp"
#include "pipeline/pgvector.hpp"
#include "pipeline_common/enum_sql.hpp"
#include "options.hpp"

#include <format>

namespace ovra::semantic_kb {
namespace {

using namespace catalog_sql;

std::unexpected<OVRAError> spi_failure(int rc) {
  return std::unexpected(OVRAError(pg::SpiError::result(SPI_result_code_string(rc))));
}

std::unexpected<OVRAError> generic(std::string text) {
  return std::unexpected(OVRAError(error::Generic{std::move(text)}));
}

// Runs one statement whose result is only its success.
std::expected<void, OVRAError> exec(const std::string& sql, std::span<const pg::SpiParam> params = {}) {
  pg::Spi spi;
  const int rc = spi.execute(sql.c_str(), params, false);
  // SPI reports errors as negative codes and successes as positive ones, so one test serves
  // utility statements, inserts, updates and selects. The number of affected rows is not looked
  // at.
  if (rc < 0) return spi_failure(rc);
  return {};
}

// get_semantic_kb_config reads these columns by position, so the order here and there must agree.
// The array travels as JSON text for string_list to parse.
constexpr const char* config_sql =
    "SELECT model_name, to_jsonb(schemas)::text, auto_processing::text, bypass_triggers"
    " FROM ovra_internal.semantic_knowledge_bases WHERE name = $1";

// Null, unparsable or non-array text gives an empty list. A null element becomes an empty string,
// so positions are kept: ["public", null] yields "public" and "".
std::vector<std::string> string_list(const std::optional<std::string>& json_text) {
  std::vector<std::string> out;
  if (!json_text) return out;
  auto value = json::parse(*json_text);
  if (!value || !value->is_array()) return out;
  for (const auto& v : *value)
    out.push_back(v.is_string() ? v.get<std::string>() : std::string());
  return out;
}

// Event triggers are created and dropped by one transaction at a time.
std::expected<void, OVRAError> lock_triggers() {
  // The lock has no explicit release: it lasts until the transaction ends, so the next holder sees
  // the outcome of the previous one. Taking it twice in one transaction is harmless, which a mode
  // change relies on when it cleans up and then wires again.
  return exec("SELECT pg_advisory_xact_lock(hashtext('ovra'), hashtext('skb_ddl_event_triggers'))");
}

// CREATE EVENT TRIGGER has no IF NOT EXISTS, so each statement runs in a DO block that swallows
// the duplicate error. The handler's subtransaction keeps the surrounding transaction usable, and
// a trigger that already exists is left as it is.
std::expected<void, OVRAError> install_live_triggers() {
  if (auto ok = lock_triggers(); !ok) return ok;
  if (auto ok = exec("DO $skb$ BEGIN"
                     " CREATE EVENT TRIGGER ovra_skb_ddl_command_end ON ddl_command_end"
                     " WHEN TAG IN ('CREATE TABLE', 'CREATE TABLE AS', 'SELECT INTO', 'ALTER TABLE', 'DROP TABLE',"
                     " 'CREATE VIEW', 'ALTER VIEW', 'DROP VIEW', 'COMMENT')"
                     " EXECUTE FUNCTION ovra_internal.skb_ddl_handler();"
                     " EXCEPTION WHEN duplicate_object OR unique_violation THEN NULL;"
                     " END $skb$");
      !ok)
    return ok;
  // Without a tag filter this fires for every command that drops objects, including DROP SCHEMA
  // ... CASCADE and ALTER TABLE ... DROP COLUMN.
  return exec("DO $skb$ BEGIN"
              " CREATE EVENT TRIGGER ovra_skb_sql_drop ON sql_drop EXECUTE FUNCTION ovra_internal.skb_sql_drop_handler();"
              " EXCEPTION WHEN duplicate_object OR unique_violation THEN NULL;"
              " END $skb$");
}

// The triggers are shared by all knowledge bases of the database, so they go only when no registry
// row needs them. Callers must delete or update their own row first, or it is still counted and
// the triggers stay.
std::expected<void, OVRAError> cleanup_ddl_event_triggers_if_unused() {
  if (auto ok = lock_triggers(); !ok) return ok;
  std::int64_t users = 0;
  {
    pg::Spi spi;
    // Not read-only on purpose of visibility: a read-write SPI call takes a fresh snapshot, which
    // includes this transaction's own registry change and whatever was committed while waiting for
    // the lock. The filter must stay equivalent to takes_events.
    const int rc = spi.execute(
        "SELECT count(*) FROM ovra_internal.semantic_knowledge_bases"
        " WHERE NOT bypass_triggers AND auto_processing <> 'Disabled'",
        {}, false);
    if (rc != SPI_OK_SELECT) return spi_failure(rc);
    if (spi.rows() > 0) users = std::stoll(spi.text(0, 1).value_or("0"));
  }
  if (users > 0) return {};
  if (auto ok = exec("DROP EVENT TRIGGER IF EXISTS ovra_skb_ddl_command_end"); !ok) return ok;
  return exec("DROP EVENT TRIGGER IF EXISTS ovra_skb_sql_drop");
}

// Writes three rows that belong together: the pipeline, its single step and its runtime state.
// Returns the new pipeline's id.
std::expected<std::int32_t, OVRAError> register_semantic_kb_pipeline(std::string_view kb, std::string_view model) {
  const std::string pipeline = background_pipeline_name(kb);
  pg::report(DEBUG1, ERRCODE_SUCCESSFUL_COMPLETION,
             std::format("Registering semantic KB pipeline '{}' for KB '{}'", pipeline, kb));
  std::int32_t id = 0;
  {
    pg::Spi spi;
    const pg::SpiParam params[] = {text_param(pipeline)};
    // Source and destination are both 'Empty' because the pipeline has no table to read from or
    // write to; the knowledge base is named in the options of its step. The role that runs this
    // statement becomes the owner.
    const int rc = spi.execute(
        "INSERT INTO ovra.pipeline_registry (name, auto_processing, batch_size, background_sync_interval, owner_role,"
        " source_type, source_schema, source, source_key_column, source_data_column, destination_type,"
        " destination_schema, destination, destination_key_column, destination_data_column)"
        " VALUES ($1, 'Background', 100, '30 seconds', current_user, 'Empty', '', '', NULL, NULL, 'Empty', '', '',"
        " NULL, NULL) RETURNING id",
        params, false);
    if (rc != SPI_OK_INSERT_RETURNING) return spi_failure(rc);
    // The step row below needs the generated id, so a missing one is an error.
    auto text = spi.rows() > 0 ? spi.text(0, 1) : std::nullopt;
    if (!text) return generic("Failed to create pipeline for semantic KB");
    id = static_cast<std::int32_t>(std::stol(*text));
  }
  // Building the options as JSON escapes quotes and backslashes in the names. Knowledge base docs
  // with model m gives {"kb_name":"docs","model_name":"m"}.
  const std::string options = json::Value{{"kb_name", std::string(kb)}, {"model_name", std::string(model)}}.dump();
  const pg::SpiParam step[] = {int4_param(id), text_param(options)};
  if (auto ok = exec("INSERT INTO ovra.pipeline_step (pipeline_id, step_order, operation, options)"
                     " VALUES ($1, 1, 'SemanticKB', $2::jsonb)",
                     step);
      !ok)
    return std::unexpected(std::move(ok.error()));
  const pg::SpiParam state[] = {text_param(pipeline)};
  // A state row already present under this name is kept unchanged.
  if (auto ok = exec("INSERT INTO ovra.pipeline_runtime_state (name) VALUES ($1) ON CONFLICT (name) DO NOTHING", state);
      !ok)
    return std::unexpected(std::move(ok.error()));
  pg::report(DEBUG1, ERRCODE_SUCCESSFUL_COMPLETION,
             std::format("Created semantic KB pipeline with ID {} for KB '{}'", id, kb));
  return id;
}

// Counterpart of register_semantic_kb_pipeline. A pipeline that does not exist counts as deleted,
// so the call can be repeated.
std::expected<void, OVRAError> delete_semantic_kb_pipeline(std::string_view kb) {
  const std::string pipeline = background_pipeline_name(kb);
  pg::report(DEBUG1, ERRCODE_SUCCESSFUL_COMPLETION,
             std::format("Deleting semantic KB pipeline '{}' for KB '{}'", pipeline, kb));
  const pg::SpiParam params[] = {text_param(pipeline)};
  {
    pg::Spi spi;
    const int rc = spi.execute("SELECT 1 FROM ovra.pipeline_registry WHERE name = $1", params, false);
    if (rc != SPI_OK_SELECT) return spi_failure(rc);
    if (spi.rows() == 0) return {};
  }
  // The registry row must go last: the steps are found through its id, and deleting it first would
  // leave them behind.
  if (auto ok = exec("SELECT ovra_internal.delete_pipeline_runtime_state($1)", params); !ok) return ok;
  if (auto ok = exec("DELETE FROM ovra.pipeline_step WHERE pipeline_id IN"
                     " (SELECT id FROM ovra.pipeline_registry WHERE name = $1)",
                     params);
      !ok)
    return ok;
  return exec("DELETE FROM ovra.pipeline_registry WHERE name = $1", params);
}

// The metadata table must already exist. Only definition_vector gets an index; a disabled
// configuration succeeds without creating one.
std::expected<void, OVRAError> create_vector_index(std::string_view kb, const json::Value& value) {
  auto config = read_vector_index(value);
  if (!config) return std::unexpected(to_ovra_error(std::move(config.error())));
  if (std::holds_alternative<vector_index::Disabled>(config->index.kind)) return {};
  // The operator class is schema-qualified, so the statement works when the schema of pgvector is
  // not on the search_path.
  auto ops = pgvector_qualified("vector_cosine_ops");
  if (!ops) return std::unexpected(std::move(ops.error()));
  const std::string target = std::format("CREATE INDEX IF NOT EXISTS {} ON {}", quote_ident(vector_index_name(kb)),
                                         metadata_table_sql(kb));
  // With m 16 and ef_construction 64 the statement ends in `WITH (m = 16, ef_construction = 64)`.
  // Since Disabled has already returned, what is not Hnsw is read as Ivfflat below; a further
  // alternative in the variant would make std::get throw.
  if (auto* h = std::get_if<vector_index::Hnsw>(&config->index.kind))
    return exec(std::format("{} USING hnsw (definition_vector {}) WITH (m = {}, ef_construction = {})", target, *ops,
                            h->m, h->ef_construction));
  const auto& i = std::get<vector_index::Ivfflat>(config->index.kind);
  return exec(std::format("{} USING ivfflat (definition_vector {}) WITH (lists = {})", target, *ops, i.lists));
}

// The same condition as the count in cleanup_ddl_event_triggers_if_unused and the test in wire. If
// they drift apart, triggers are dropped while still needed or kept with no user.
bool takes_events(const SemanticKbConfig& c) {
  return !c.bypass_triggers && c.auto_processing != AutoProcessing::Disabled;
}

// Wires a knowledge base for its mode: the triggers and the background pipeline it needs.
std::expected<void, OVRAError> wire(std::string_view name, std::string_view model, AutoProcessing mode, bool bypass) {
  // Bypassing applies to the triggers alone: a Background knowledge base that bypasses them still
  // gets its pipeline, while a Disabled one gets neither.
  if (!bypass && mode != AutoProcessing::Disabled)
    if (auto ok = install_live_triggers(); !ok) return ok;
  if (mode == AutoProcessing::Background)
    if (auto id = register_semantic_kb_pipeline(name, model); !id) return std::unexpected(std::move(id.error()));
  return {};
}

std::unexpected<OVRAError> null_argument(const char* arg) {
  return generic(std::format("argument \"{}\" must not be null", arg));
}

// The null test comes before the read because the Datum of a null argument holds no text to point
// at.
std::expected<std::string, OVRAError> required_text(FunctionCallInfo fcinfo, int n, const char* arg) {
  if (PG_ARGISNULL(n)) return null_argument(arg);
  return std::string(pg::text_arg(fcinfo, n));
}

std::expected<AutoProcessing, OVRAError> required_mode(FunctionCallInfo fcinfo, int n, const char* arg) {
  if (PG_ARGISNULL(n)) return null_argument(arg);
  // An enum argument arrives as the OID of its value, so it is turned into its label first and
  // then mapped to the C++ enum.
  return auto_processing_from_label(pg::enum_label(PG_GETARG_DATUM(n)));
}

pg::Result fail(const OVRAError& e) { return std::unexpected(pg::ErrorValue(e)); }

// Ends the SQL functions that return nothing: success becomes an empty Datum, failure the error
// value of the SQL layer.
pg::Result done(std::expected<void, OVRAError> r) {
  if (!r) return std::unexpected(pg::ErrorValue(r.error()));
  return Datum(0);
}

}  // namespace

// An unknown name is an error, so delete, refresh and mode change also use this as their existence
// check.
std::expected<SemanticKbConfig, OVRAError> get_semantic_kb_config(std::string_view name) {
  pg::Spi spi;
  const pg::SpiParam params[] = {text_param(name)};
  const int rc = spi.execute(config_sql, params, read_only_now());
  if (rc != SPI_OK_SELECT) return spi_failure(rc);
  if (spi.rows() == 0) return generic(std::format("Semantic knowledge base '{}' not found", name));
  SemanticKbConfig c;
  c.model_name = spi.text(0, 1).value_or("");
  c.schemas = string_list(spi.text(0, 2));
  c.auto_processing = auto_processing_from_label(spi.text(0, 3).value_or(""));
  // Booleans come back in PostgreSQL's text form, t or f.
  c.bypass_triggers = spi.text(0, 4).value_or("f") == "t";
  return c;
}

namespace {

// Each step needs the ones before it: the checks come before any write, the table before its index
// and the crawl, and the wiring last. An error in between rolls back with the calling transaction,
// so no half-built knowledge base remains.
std::expected<void, OVRAError> create(FunctionCallInfo fcinfo, const std::string& name, const std::string& model,
                                      const std::vector<std::string>& schemas, AutoProcessing mode, bool bypass) {
  // size() counts bytes, not characters: in UTF-8 a name of ten é takes twenty.
  if (name.size() > max_kb_name_bytes)
    return generic(std::format("Semantic knowledge base name '{}' is longer than {} bytes", name, max_kb_name_bytes));
  if (auto registered = model_registry::get_model(model); !registered)
    return std::unexpected(std::move(registered.error()));
  // The dimensions go to create_schema_metadata_table below, so a model that cannot report them
  // for text fails before anything is written.
  auto dims = model_accessors::get_adapter_embedding_dimensions(model, PipelineDataFormat::Text);
  if (!dims) return std::unexpected(std::move(dims.error()));
  {
    pg::Spi spi;
    const pg::SpiParam params[] = {text_param(name)};
    // Looked up before the insert so that a taken name is reported by name.
    const int rc = spi.execute("SELECT 1 FROM ovra_internal.semantic_knowledge_bases WHERE name = $1", params,
                               read_only_now());
    if (rc != SPI_OK_SELECT) return spi_failure(rc);
    if (spi.rows() > 0) return generic(std::format("Semantic knowledge base '{}' already exists", name));
  }
  // The views borrow from `schemas`, which has to stay alive while the array is built.
  std::vector<std::string_view> schema_views(schemas.begin(), schemas.end());
  // The mode travels as a text label and is cast in SQL, which avoids looking up the OID of the
  // enum type.
  const pg::SpiParam row[] = {text_param(name), text_param(model),
                              {TEXTARRAYOID, model_accessors::text_array_datum(schema_views)},
                              text_param(auto_processing_label(mode)), {BOOLOID, BoolGetDatum(bypass)}};
  if (auto ok = exec("INSERT INTO ovra_internal.semantic_knowledge_bases"
                     " (name, model_name, schemas, auto_processing, bypass_triggers)"
                     " VALUES ($1, $2, $3, $4::ovra.PipelineAutoProcessingMode, $5)",
                     row);
      !ok)
    return ok;
  const pg::SpiParam table[] = {text_param(name), int4_param(*dims)};
  if (auto ok = exec("SELECT ovra_internal.create_schema_metadata_table($1, $2)", table); !ok) return ok;
  // The sixth argument is optional, and null means no vector index. It is read from fcinfo here,
  // which is why create takes the call info beside the parsed arguments.
  if (!PG_ARGISNULL(5)) {
    auto index = pg::jsonb_to_value(PG_GETARG_DATUM(5));
    if (!index) return std::unexpected(OVRAError(std::move(index.error())));
    if (auto ok = create_vector_index(name, *index); !ok) return ok;
  }
  if (auto ok = crawl_schemas(name, model, schemas); !ok) return ok;
  // Triggers and pipeline come after the first crawl, once the rows they maintain are in place.
  return wire(name, model, mode, bypass);
}

}  // namespace

}  // namespace ovra::semantic_kb

using namespace ovra;
using namespace ovra::semantic_kb;

OVRA_SQL_FUNCTION(create_semantic_kb_wrapper) {
  auto name = required_text(fcinfo, 0, "name");
  if (!name) return fail(name.error());
  auto model = required_text(fcinfo, 1, "model");
  if (!model) return fail(model.error());
  // Only a null array is refused here; an empty one passes on to create.
  if (PG_ARGISNULL(2)) return fail(null_argument("schemas").error());
  const auto schemas = model_accessors::text_array_arg(fcinfo, 2);
  auto mode = required_mode(fcinfo, 3, "auto_processing");
  if (!mode) return fail(mode.error());
  if (PG_ARGISNULL(4)) return fail(null_argument("bypass_triggers").error());
  if (auto ok = create(fcinfo, *name, *model, schemas, *mode, PG_GETARG_BOOL(4)); !ok) return fail(ok.error());
  return pg::text_result(*name);
}

OVRA_SQL_FUNCTION(list_semantic_kbs_wrapper) {
  struct Row {
    std::string name, model;
    std::vector<std::string> schemas;
    std::string mode;
    bool bypass;
  };
  // Rows are first copied into C++ strings and the Spi goes out of scope before any result datum
  // is built. Datums allocated in SPI's memory would vanish when its connection ends.
  std::vector<Row> rows;
  {
    pg::Spi spi;
    const int rc = spi.execute(
        "SELECT name, model_name, to_jsonb(schemas)::text, auto_processing::text, bypass_triggers"
        " FROM ovra_internal.semantic_knowledge_bases ORDER BY name",
        {}, catalog_sql::read_only_now());
    if (rc != SPI_OK_SELECT) return fail(OVRAError(pg::SpiError::result(SPI_result_code_string(rc))));
    // Rows count from 0 but columns from 1, as in SPI itself.
    for (uint64 i = 0; i < spi.rows(); ++i)
      rows.push_back({spi.text(i, 1).value_or(""), spi.text(i, 2).value_or(""), string_list(spi.text(i, 3)),
                      spi.text(i, 4).value_or(""), spi.text(i, 5).value_or("f") == "t"});
  }
  pg::Tuplestore out(fcinfo);
  for (const auto& r : rows) {
    std::vector<std::string_view> schemas(r.schemas.begin(), r.schemas.end());
    const Datum values[] = {pg::text_datum(r.name), pg::text_datum(r.model), model_accessors::text_array_datum(schemas),
                            pg::text_datum(r.mode), BoolGetDatum(r.bypass)};
    // Null columns were already replaced by empty text or false above, so no output value is null.
    const bool nulls[] = {false, false, false, false, false};
    out.put(values, nulls);
  }
  return pg::Tuplestore::done();
}

OVRA_SQL_FUNCTION(delete_semantic_kb_wrapper) {
  auto name_arg = required_text(fcinfo, 0, "name");
  if (!name_arg) return fail(name_arg.error());
  const std::string& name = *name_arg;
  // The lambda is called on the spot, so each step can return early with its own error and `done`
  // converts the outcome once.
  return done([&]() -> std::expected<void, OVRAError> {
    // Read before anything is deleted: the mode and the bypass flag are still needed after the
    // registry row is gone.
    auto config = get_semantic_kb_config(name);
    if (!config) return std::unexpected(std::move(config.error()));
    if (config->auto_processing == AutoProcessing::Background)
      if (auto ok = delete_semantic_kb_pipeline(name); !ok) return ok;
    // The vector index goes with the table, and CASCADE also removes dependent objects such as
    // views over it.
    if (auto ok = exec(std::format("DROP TABLE IF EXISTS {} CASCADE", metadata_table_sql(name))); !ok) return ok;
    const pg::SpiParam params[] = {catalog_sql::text_param(name)};
    if (auto ok = exec("DELETE FROM ovra_internal.semantic_knowledge_bases WHERE name = $1", params); !ok) return ok;
    if (auto ok = exec("DELETE FROM ovra_internal.semantic_kb_state WHERE kb_name = $1", params); !ok) return ok;
    // Must follow the registry delete, which takes this knowledge base out of the count. With one
    // other event-driven knowledge base left the count is 1 and the triggers stay; at 0 they are
    // dropped.
    if (takes_events(*config)) return cleanup_ddl_event_triggers_if_unused();
    return {};
  }());
}

OVRA_SQL_FUNCTION(refresh_semantic_kb_wrapper) {
  auto name_arg = required_text(fcinfo, 0, "name");
  if (!name_arg) return fail(name_arg.error());
  const std::string& name = *name_arg;
  return done([&]() -> std::expected<void, OVRAError> {
    auto config = get_semantic_kb_config(name);
    if (!config) return std::unexpected(std::move(config.error()));
    // Keeps the table and its index definition. TRUNCATE is transactional, so a failed crawl
    // brings the old rows back, but its exclusive lock blocks readers of the table until the
    // transaction ends, embedding included.
    if (auto ok = exec(std::format("TRUNCATE {}", metadata_table_sql(name))); !ok) return ok;
    return crawl_schemas(name, config->model_name, config->schemas);
  }());
}

OVRA_SQL_FUNCTION(update_semantic_kb_auto_processing_wrapper) {
  auto name_arg = required_text(fcinfo, 0, "name");
  if (!name_arg) return fail(name_arg.error());
  const std::string& name = *name_arg;
  auto mode_arg = required_mode(fcinfo, 1, "auto_processing");
  if (!mode_arg) return fail(mode_arg.error());
  const AutoProcessing mode = *mode_arg;
  return done([&]() -> std::expected<void, OVRAError> {
    auto config = get_semantic_kb_config(name);
    if (!config) return std::unexpected(std::move(config.error()));
    const AutoProcessing old = config->auto_processing;
    // Leaving early also keeps a Background knowledge base from having its pipeline deleted and
    // registered anew.
    if (mode == old) return {};
    if (old == AutoProcessing::Background)
      if (auto ok = delete_semantic_kb_pipeline(name); !ok) return ok;
    const pg::SpiParam params[] = {catalog_sql::text_param(auto_processing_label(mode)), catalog_sql::text_param(name)};
    // Stored before the cleanup below, which counts users by the mode in the registry.
    if (auto ok = exec("UPDATE ovra_internal.semantic_knowledge_bases"
                       " SET auto_processing = $1::ovra.PipelineAutoProcessingMode WHERE name = $2",
                       params);
        !ok)
      return ok;
    // Only a knowledge base that took events before can have been the last user. Going to Disabled
    // removes it from the count; going to another active mode still counts it, so the triggers
    // survive.
    if (!config->bypass_triggers && old != AutoProcessing::Disabled)
      if (auto ok = cleanup_ddl_event_triggers_if_unused(); !ok) return ok;
    // Adds what the new mode needs; triggers that are still there are left alone. Nothing is
    // crawled here, so changes missed while Disabled stay missing until a refresh.
    return wire(name, config->model_name, mode, config->bypass_triggers);
  }());
}
