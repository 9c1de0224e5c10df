// create_pipeline, update_pipeline and delete_pipeline over the registry, the per-pipeline tables,
// the knowledge-base registry and the auto-processing artifacts.
#include "pipeline/create.hpp"

#include "options.hpp"
#include "pg/datum.hpp"
#include "pg/report.hpp"
#include "pg/spi.hpp"
#include "pg/subtransaction.hpp"
#include "pipeline/auto_processing.hpp"
#include "pipeline/destination.hpp"
#include "pipeline/kb_registration.hpp"
#include "pipeline/kb_registry.hpp"
#include "pipeline/knowledge_base_config.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/source_checks.hpp"
#include "pipeline/tables.hpp"
#include "pipeline/vector_index.hpp"
#include "sql_utility.hpp"

#include <format>
#include <span>

extern "C" {
#include "catalog/pg_type_d.h"
#include "utils/elog.h"
#include "utils/timestamp.h"
}

namespace ovra {
namespace {

// T has to be named by the caller, since the argument gives no hint of it. Taking the error by
// value lets specific types such as error::InvalidParameters convert to OVRAError on the way in.
template <class T>
std::expected<T, OVRAError> fail(OVRAError e) {
  return std::unexpected(std::move(e));
}

pg::SpiParam text_param(const std::string& s) { return {TEXTOID, pg::text_datum(s)}; }
// An absent value becomes a NULL that still carries the text type, so the parameter list keeps its
// length and types whichever options were given.
pg::SpiParam text_param(const std::optional<std::string>& s) {
  return s ? text_param(*s) : pg::SpiParam{TEXTOID, Datum(0), true};
}

// Meant for negative SPI codes only; the caller tests the sign first.
OVRAError spi_failure(int rc) { return pg::SpiError::result(SPI_result_code_string(rc)); }

// A statement run for its effect (a check that raises, DDL, an update).
std::expected<void, OVRAError> run(const char* sql, std::span<const pg::SpiParam> params = {}) {
  pg::Spi spi;
  // Only a negative code counts as failure. The number of rows touched is not looked at, so an
  // UPDATE or DELETE that matches nothing also succeeds.
  if (int rc = spi.execute(sql, params); rc < 0) return fail<void>(spi_failure(rc));
  return {};
}
std::expected<void, OVRAError> run(const std::string& sql) { return run(sql.c_str()); }

// The first row's columns as text (none for NULL); no row gives none for every column.
template <std::size_t N>
std::expected<std::array<std::optional<std::string>, N>, OVRAError> first_row(const char* sql,
                                                                             std::span<const pg::SpiParam> params) {
  pg::Spi spi;
  if (int rc = spi.execute(sql, params); rc < 0) return fail<std::array<std::optional<std::string>, N>>(spi_failure(rc));
  // A statement that yields no result set leaves SPI_tuptable null, and reading a column would
  // then dereference it. An INSERT needs its RETURNING clause to get past this point.
  if (!SPI_tuptable) return fail<std::array<std::optional<std::string>, N>>(pg::SpiError::no_tuple_table());
  std::array<std::optional<std::string>, N> out;
  // An empty result is a success with every column empty, so a caller cannot tell it from a row of
  // NULLs and has to treat both alike.
  if (spi.rows() == 0) return out;
  // Array slots count from 0 and SQL columns from 1: out[0] holds column 1, out[1] column 2. The
  // query must select at least N columns.
  for (std::size_t i = 0; i < N; ++i) out[i] = spi.text(0, static_cast<int>(i + 1));
  return out;
}

// Compares the text form of a boolean, which the server writes as "t" or "f". NULL and an empty
// result both read as false; only a failed statement gives an error.
std::expected<bool, OVRAError> query_bool(const char* sql, std::span<const pg::SpiParam> params) {
  auto row = first_row<1>(sql, params);
  if (!row) return fail<bool>(std::move(row.error()));
  return (*row)[0] && *(*row)[0] == "t";
}

// Errors that say the statement, not the source, failed: a cancel, a shutdown, exhausted memory.
bool must_pass_through(int sqlstate) {
  // The category is the first two characters of the SQLSTATE, so one comparison covers a whole
  // class: a cancelled query, 57014, matches through class 57, and out of memory, 53200, through
  // class 53.
  const int category = ERRCODE_TO_CATEGORY(sqlstate);
  return category == ERRCODE_TO_CATEGORY(ERRCODE_OPERATOR_INTERVENTION) ||
         category == ERRCODE_TO_CATEGORY(ERRCODE_INSUFFICIENT_RESOURCES) ||
         category == ERRCODE_TO_CATEGORY(ERRCODE_PROGRAM_LIMIT_EXCEEDED);
}

struct SourceName {
  std::string schema;
  std::string relation;
};

// The source as the server resolves it; whatever the server raises meanwhile (no such relation, a
// name of three parts) becomes the creation's MissingSource text for the name as written.
std::expected<SourceName, OVRAError> resolve_source(const std::string& pipeline, const std::string& source) {
  static constexpr const char* sql = "SELECT schema, relation FROM ovra.resolve_relation_schema($1);";
  const pg::SpiParam params[] = {text_param(source)};
  std::expected<std::array<std::optional<std::string>, 2>, OVRAError> row;
  try {
    // After a server error the transaction cannot go on until something is rolled back. The
    // subtransaction confines that to this one query, so the error can be turned into a returned
    // value.
    row = pg::in_subtransaction([&] { return first_row<2>(sql, params); });
  } catch (const pg::ServerError& e) {
    // This test comes before the rewording; otherwise a user's cancel would be reported as a
    // missing source.
    if (must_pass_through(e.sqlstate())) throw;
    return fail<SourceName>(error::CreatePipeline{pipeline, OVRAError(error::MissingSource{source}).message()});
  }
  // Errors that were returned rather than thrown, such as a negative SPI code, keep their own text
  // and are not reworded as a missing source.
  if (!row) return fail<SourceName>(std::move(row.error()));
  auto& [schema, relation] = *row;
  // An empty result ends up here too, because first_row reports it as empty columns.
  if (!schema)
    return fail<SourceName>(error::QueryReturnedNull{"Call to 'resolve_relation_schema' returned NULL for source schema"});
  if (!relation)
    return fail<SourceName>(
        error::QueryReturnedNull{"Call to 'resolve_relation_schema' returned NULL for source identifier"});
  return SourceName{std::move(*schema), std::move(*relation)};
}

// The last slot holding an operation (slot 1 always does), 1-based.
std::int16_t last_step_number(const StepSlots& slots) {
  // The scan runs through every slot and does not stop at a gap: operations in slots 1 and 3 give
  // 3. Callers index the array with the result minus one.
  std::int16_t last = 1;
  for (std::size_t i = 0; i < slots.size(); ++i)
    if (slots[i].operation) last = static_cast<std::int16_t>(i + 1);
  return last;
}

// A final KnowledgeBase step's options read as the knowledge base's full configuration; the slot
// keeps only the embedding part, which is what the step stores.
std::expected<KnowledgeBaseFullConfig, OVRAError> resolve_knowledge_base_options(StepSlot& slot, std::int16_t k,
                                                                                const std::string& schema,
                                                                                const std::string& table) {
  // The parse works on a copy, so the slot keeps its original options if any check below fails.
  // The intermediate destination is taken out first because it is a setting of the step, not of
  // the knowledge base.
  json::Value copy = slot.options;
  if (copy.is_object()) copy.erase("intermediate_destination");
  auto full = strict_from_value<KnowledgeBaseFullConfig>(copy);
  if (!full) return fail<KnowledgeBaseFullConfig>(error::InvalidStepOptions{k, full.error().nested_message()});
  // The two resolving calls come before the index check, so the check sees the configuration as
  // they leave it.
  full->resolve_legacy_index_type();
  if (auto ok = resolve_from_kb_marker(*full, schema, table); !ok) return fail<KnowledgeBaseFullConfig>(std::move(ok.error()));
  // This parse serves only as validation: its result is thrown away and the full configuration
  // goes on carrying the index as given.
  if (full->vector_index)
    if (auto index = strict_from_value<VectorIndexConfig>(*full->vector_index); !index)
      return fail<KnowledgeBaseFullConfig>(error::InvalidStepOptions{k, index.error().nested_message()});
  auto embedding = full->to_embedding_config();
  if (!embedding) return fail<KnowledgeBaseFullConfig>(std::move(embedding.error()));
  // Overwrites the slot only once everything has passed. The remaining settings now live only in
  // the returned configuration, so the caller must keep it for the registration.
  slot.options = json::to_value(*embedding);
  return full;
}

// The time field counts microseconds, so this is 30,000,000. The braces zero the day and month
// parts, which would otherwise be indeterminate.
Interval default_sync_interval() {
  Interval interval{};
  interval.time = 30 * USECS_PER_SEC;
  return interval;
}

// Stores the flattened source and destination and returns the id the server generated, which
// create_pipeline then uses for the steps and the per-pipeline tables.
std::expected<std::int32_t, OVRAError> insert_registry_row(const CreatePipelineArgs& args, const std::string& owner,
                                                          const PipelineSource& source,
                                                          const PipelineDestination& destination) {
  static constexpr const char* sql =
      "INSERT INTO ovra.pipeline_registry (name, auto_processing, batch_size, background_sync_interval, owner_role,"
      " source_type, source_schema, source, source_key_column, source_data_column, destination_type,"
      " destination_schema, destination, destination_key_column, destination_data_column)"
      " VALUES ($1, $2::ovra.PipelineAutoProcessingMode, $3, $4, $5, $6::ovra.PipelineSourceType, $7, $8, $9, $10,"
      " $11::ovra.PipelineDestinationType, $12, $13, $14, $15) RETURNING id";
  // The parameter below passes this variable's address, not its value, so it must stay alive until
  // the statement has run.
  Interval interval = args.background_sync_interval.value_or(default_sync_interval());
  const std::optional<std::string> none;
  std::string source_type, source_schema, source_name;
  // Both stay empty for a volume source and are then stored as NULL.
  std::optional<std::string> key, data;
  if (const auto* table = std::get_if<PipelineSourceTable>(&source)) {
    source_type = "Table";
    source_schema = table->schema;
    source_name = table->table;
    key = table->key_column;
    data = table->data_column;
  } else {
    const auto& volume = std::get<PipelineSourceVolume>(source);
    source_type = "Volume";
    source_schema = volume.schema;
    source_name = volume.volume;
  }
  // Same flattening as for the source: a volume has no key or data column, so those two parameters
  // become NULL.
  std::string destination_type, destination_schema, destination_name;
  std::optional<std::string> destination_key, destination_data;
  if (const auto* table = std::get_if<PipelineDestinationTable>(&destination)) {
    destination_type = "Table";
    destination_schema = table->schema;
    destination_name = table->table;
    destination_key = table->key_column;
    destination_data = table->data_column;
  } else {
    const auto& volume = std::get<PipelineDestinationVolume>(destination);
    destination_type = "Volume";
    destination_schema = volume.schema;
    destination_name = volume.volume;
  }
  // The order must match $1 to $15 in the statement. The mode and the two type names travel as
  // text and are cast to their enums in the SQL. The mode is stored as Disabled whatever was asked
  // for; create_pipeline applies the requested one at its end. A missing batch size becomes 100.
  const pg::SpiParam params[] = {text_param(args.name),
                                 text_param(std::string("Disabled")),
                                 {INT4OID, Int32GetDatum(args.batch_size.value_or(100))},
                                 {INTERVALOID, IntervalPGetDatum(&interval)},
                                 text_param(owner),
                                 text_param(source_type),
                                 text_param(source_schema),
                                 text_param(source_name),
                                 text_param(key),
                                 text_param(data),
                                 text_param(destination_type),
                                 text_param(destination_schema),
                                 text_param(destination_name),
                                 text_param(destination_key),
                                 text_param(destination_data)};
  auto row = first_row<1>(sql, params);
  if (!row) return fail<std::int32_t>(std::move(row.error()));
  if (!(*row)[0]) return fail<std::int32_t>(error::QueryReturnedNull{"INSERT INTO ovra.pipeline_registry"});
  // first_row hands every column over as text, so the id is parsed back: "17" becomes 17.
  return static_cast<std::int32_t>(std::stol(*(*row)[0]));
}

// The key and data columns are empty for a volume, which has neither.
CreatePipelineResult result_row(const std::string& name, const PipelineDestination& destination) {
  if (const auto* table = std::get_if<PipelineDestinationTable>(&destination))
    return {name, "Table", table->schema, table->table, table->key_column, table->data_column};
  const auto& volume = std::get<PipelineDestinationVolume>(destination);
  return {name, "Volume", volume.schema, volume.volume, std::nullopt, std::nullopt};
}

}  // namespace

// Works in three stages: resolve and check the arguments, write the registry and step rows, then
// create tables and switch on processing. A failure after the registry insert is simply returned
// and nothing here undoes the earlier writes, so the caller must let the transaction abort.
std::expected<CreatePipelineResult, OVRAError> create_pipeline(CreatePipelineArgs args) {
  using Out = CreatePipelineResult;
  // A reference into args, as last_slot is further down, so args must not be moved from while
  // either is in use.
  const std::string& name = args.name;
  // size() counts bytes, so a letter that takes two bytes in UTF-8 uses up two of the limit. A
  // name of exactly the maximum length is accepted.
  if (name.size() > static_cast<std::size_t>(max_pipeline_name_length)) return fail<Out>(error::PipelineNameTooLong{});
  if (auto valid = validate_unquoted_identifier(name, "Pipeline"); !valid) return fail<Out>(std::move(valid.error()));

  // The owner: the caller's role, or one whose rights the caller has (the function refuses others).
  std::string owner;
  {
    const pg::SpiParam params[] = {text_param(args.owner_role)};
    auto row = first_row<1>("SELECT ovra.get_owner_role($1);", params);
    if (!row) return fail<Out>(std::move(row.error()));
    if (!(*row)[0]) return fail<Out>(error::QueryReturnedNull{"call to 'ovra.get_owner_role()'"});
    owner = std::move(*(*row)[0]);
  }

  auto source_name = resolve_source(name, args.source);
  if (!source_name) return fail<Out>(std::move(source_name.error()));
  // Everything below uses the resolved schema and relation, not args.source, so an unqualified
  // name is not looked up a second time.
  const std::string& schema = source_name->schema;
  const std::string& relation = source_name->relation;
  bool is_volume = false;
  {
    const pg::SpiParam params[] = {text_param(schema), text_param(relation)};
    auto volume = query_bool("SELECT ovra.is_volume($1, $2);", params);
    if (!volume) return fail<Out>(std::move(volume.error()));
    is_volume = *volume;
  }
  // Only a table has columns to name. For a volume, any source columns the caller passed are
  // ignored.
  if (!is_volume) {
    // Both presence checks must come before the dereferences below and the later ones that build
    // the table source.
    if (!args.source_key_column)
      return fail<Out>(error::InvalidParameters{"'source_key_column' must be specified for table sources"});
    if (!args.source_data_column)
      return fail<Out>(error::InvalidParameters{"'source_data_column' must be specified for table sources"});
    const pg::SpiParam params[] = {text_param(schema), text_param(relation), text_param(*args.source_key_column),
                                   text_param(*args.source_data_column)};
    // The function reports a bad column by raising, so its result is not read. It has to pass
    // before column_is_integer looks at the key column.
    if (auto ok = run("SELECT ovra.assert_source_columns($1, $2, $3, $4);", params); !ok)
      return fail<Out>(std::move(ok.error()));
  }

  const std::int16_t last = last_step_number(args.steps);
  StepSlot& last_slot = args.steps[last - 1];
  // The dereference relies on slot 1 having an operation: last is 1 even when no slot is filled.
  const bool last_is_kb = *last_slot.operation == PipelineStepOperation::KnowledgeBase;

  // Has to precede the knowledge-base options, which are resolved against the destination's schema
  // and name.
  auto parsed = parse_destination(args.destination, schema, name, last_is_kb);
  if (!parsed) return fail<Out>(std::move(parsed.error()));

  std::optional<KnowledgeBaseFullConfig> kb_config;
  if (last_is_kb) {
    // This also rewrites last_slot, and so args.steps, which create_validated_steps reads below.
    // Run the other way round, the last step would be validated with the full knowledge-base
    // options still in place.
    auto full = resolve_knowledge_base_options(last_slot, last, parsed->schema, parsed->name);
    if (!full) return fail<Out>(std::move(full.error()));
    kb_config = std::move(*full);
  }

  PipelineSource source;
  if (is_volume) {
    source = PipelineSourceVolume{schema, relation};
  } else {
    // The table source records whether its key is an integer, which is looked up once here and
    // carried along in the struct.
    auto integer = column_is_integer(schema, relation, *args.source_key_column);
    if (!integer) return fail<Out>(std::move(integer.error()));
    source = PipelineSourceTable{schema, relation, *args.source_key_column, *args.source_data_column, *integer};
  }

  auto steps = create_validated_steps(name, schema, args.steps);
  if (!steps) return fail<Out>(std::move(steps.error()));

  // Looks at the validated configuration of the last step. An embedding knowledge base needs a
  // table to write to, so a destination that names a volume is refused.
  if (std::holds_alternative<KnowledgeBaseEmbeddingConfig>(steps->back().config.variant())) {
    const pg::SpiParam params[] = {text_param(parsed->schema), text_param(parsed->name)};
    if (auto ok = run("SELECT ovra.assert_is_not_volume($1, $2);", params); !ok) return fail<Out>(std::move(ok.error()));
  }
  // A table destination gets the fixed column names source_id and value; a volume carries only its
  // schema and name.
  PipelineDestination destination;
  if (parsed->kind == PipelineDestinationType::Volume)
    destination = PipelineDestinationVolume{parsed->schema, parsed->name};
  else
    destination = PipelineDestinationTable{parsed->schema, parsed->name, "source_id", "value"};

  {
    // The chain is checked as a whole, as pairs of step order and configuration, while no registry
    // row has been written yet.
    std::vector<Pipeline::ChainStep> chain;
    chain.reserve(steps->size());
    for (const auto& step : *steps) chain.emplace_back(step.step_order, step.config);
    if (auto ok = Pipeline::validate_multistep_chain(chain); !ok) return fail<Out>(std::move(ok.error()));
  }
  // Only the first step reads the source, so only its expected input is compared with the data
  // column. A volume has no such column and skips the check.
  if (const auto* table = std::get_if<PipelineSourceTable>(&source)) {
    const auto& first = steps->front().config;
    const ExpectedInput expected = first.expected_input_description();
    if (auto ok = assert_source_column_compatible(*table, expected.sql_type, expected.description,
                                                  first.descriptive_display());
        !ok)
      return fail<Out>(std::move(ok.error()));
  }

  // The insert comes first among these writes because the step rows, the state table and the error
  // log all need the id it returns.
  auto id = insert_registry_row(args, owner, source, destination);
  if (!id) return fail<Out>(std::move(id.error()));
  for (auto& step : *steps) {
    // The steps were built before the id existed, so each one receives it just before it is
    // stored.
    step.pipeline_id = *id;
    if (auto ok = insert_step_row(step); !ok) return fail<Out>(std::move(ok.error()));
  }
  if (auto ok = create_state_table(*id, source); !ok) return fail<Out>(std::move(ok.error()));
  if (auto ok = create_error_log_table(schema, name, *id); !ok) return fail<Out>(std::move(ok.error()));

  // Reads the pipeline back, so the helpers below work from the stored row. That row still says
  // Disabled at this point.
  auto pipeline = Pipeline::get_by_id(*id);
  if (!pipeline) return fail<Out>(std::move(pipeline.error()));
  pg::report(INFO, ERRCODE_SUCCESSFUL_COMPLETION, std::format("Created pipeline \"{}\"", name));

  const PipelineStep& last_step = steps->back();
  // Stays true unless the knowledge-base registration says the destination table is not to be
  // created.
  bool create_final = true;
  if (kb_config) {
    auto created = register_knowledge_base_if_needed(*pipeline, last_step.config.operation(), *kb_config);
    if (!created) return fail<Out>(std::move(created.error()));
    create_final = *created;
  }
  if (create_final)
    if (auto ok = create_destination_table(*pipeline, last_step, pipeline->destination); !ok)
      return fail<Out>(std::move(ok.error()));
  // Intermediate tables are created whatever create_final says, since that flag concerns the final
  // destination only.
  for (const auto& step : *steps)
    if (step.intermediate_destination)
      if (auto ok = create_destination_table(*pipeline, step, *step.intermediate_destination); !ok)
        return fail<Out>(std::move(ok.error()));

  // Comes last so that the tables a trigger would write to already exist when it is installed.
  if (auto ok = create_auto_processing(*pipeline, args.auto_processing.value_or(PipelineAutoProcessingMode::Disabled)); !ok)
    return fail<Out>(std::move(ok.error()));
  return result_row(name, destination);
}

namespace {

// Takes the registry row's lock and puts the caller past its owner guard before anything of the
// pipeline is touched: a member who does not own the pipeline meets the guard's own refusal, not
// the first object it would have changed.
std::expected<void, OVRAError> claim_registry_row(std::int32_t id) {
  const pg::SpiParam params[] = {{INT4OID, Int32GetDatum(id)}};
  // Setting the name to itself changes no value, but it is still an UPDATE: it takes the row lock,
  // held until the transaction ends, and fires the table's update triggers.
  return run("UPDATE ovra.pipeline_registry SET name = name WHERE id = $1", params);
}

// A table that is already gone is no error. There is no CASCADE, so an object that depends on the
// table makes the server refuse the drop.
std::expected<void, OVRAError> drop_table(const std::string& schema, const std::string& table) {
  return run(std::format("DROP TABLE IF EXISTS {}", sql_qualified(schema, table)));
}

}  // namespace

// Each argument stands alone: one that is absent leaves its setting as it is, and with none given
// the call only claims the row.
std::expected<void, OVRAError> update_pipeline(const std::string& name,
                                               std::optional<PipelineAutoProcessingMode> auto_processing,
                                               std::optional<std::int32_t> batch_size,
                                               std::optional<Interval> background_sync_interval) {
  auto pipeline = Pipeline::get_by_name(name);
  if (!pipeline) return std::unexpected(std::move(pipeline.error()));
  if (auto ok = claim_registry_row(pipeline->id); !ok) return ok;
  if (auto_processing) {
    const pg::SpiParam params[] = {text_param(pipeline->name)};
    // Runs even when the mode turns out to be unchanged, so a pipeline without a runtime-state row
    // gets one; an existing row is left as it is.
    if (auto ok = run("INSERT INTO ovra.pipeline_runtime_state (name) VALUES ($1) ON CONFLICT (name) DO NOTHING;", params);
        !ok)
      return ok;
    if (*auto_processing == pipeline->auto_processing) {
      pg::report(DEBUG1, ERRCODE_SUCCESSFUL_COMPLETION, "Auto processing mode is unchanged");
    } else {
      // The removal finds the old trigger through the mode held in pipeline, and the next call
      // overwrites that mode. Swapped, the old artifacts would stay and the new ones would be
      // dropped.
      if (auto ok = remove_auto_processing_artifacts(*pipeline); !ok) return ok;
      if (auto ok = set_auto_processing_mode(*pipeline, *auto_processing); !ok) return ok;
    }
  }
  if (batch_size) {
    const pg::SpiParam params[] = {{INT4OID, Int32GetDatum(*batch_size)}, text_param(name)};
    if (auto ok = run("UPDATE ovra.pipeline_registry SET batch_size = $1 WHERE name = $2;", params); !ok) return ok;
  }
  if (background_sync_interval) {
    // A local copy, because the parameter holds a pointer to it and must be able to read it when
    // the statement runs.
    Interval interval = *background_sync_interval;
    const pg::SpiParam params[] = {{INTERVALOID, IntervalPGetDatum(&interval)}, text_param(name)};
    if (auto ok = run("UPDATE ovra.pipeline_registry SET background_sync_interval = $1 WHERE name = $2;", params); !ok)
      return ok;
  }
  return {};
}

std::expected<void, OVRAError> delete_pipeline(const std::string& name) {
  auto pipeline = Pipeline::get_by_name(name);
  if (!pipeline) return std::unexpected(std::move(pipeline.error()));
  // The steps are read before anything is dropped, because the intermediate tables to remove near
  // the end are known only from them.
  auto steps = Pipeline::get_steps(name);
  if (!steps) return std::unexpected(std::move(steps.error()));
  if (auto ok = claim_registry_row(pipeline->id); !ok) return ok;

  // The trigger goes before the tables it writes to, so a writer whose trigger fired never meets a
  // dropped state table.
  if (auto ok = remove_auto_processing_artifacts(*pipeline); !ok) return ok;
  // Both kinds of source have a schema, and the state table's name is built from that schema and
  // the pipeline's id.
  std::optional<std::string> source_schema;
  if (const auto* table = std::get_if<PipelineSourceTable>(&pipeline->source)) source_schema = table->schema;
  if (const auto* volume = std::get_if<PipelineSourceVolume>(&pipeline->source)) source_schema = volume->schema;
  if (source_schema) {
    auto state = state_table_qualified(*source_schema, pipeline->id);
    if (!state) return std::unexpected(std::move(state.error()));
    if (auto ok = run("DROP TABLE IF EXISTS " + *state); !ok) return ok;
    // When no name for the error log can be had, its drop is skipped and the deletion goes on.
    if (auto errors = error_log_table(*pipeline))
      if (auto ok = run("DROP TABLE IF EXISTS " + *errors); !ok) return ok;
  }
  {
    const pg::SpiParam params[] = {text_param(pipeline->name)};
    if (auto ok = run("SELECT ovra_internal.delete_pipeline_runtime_state($1);", params); !ok) return ok;
  }
  // Stays false for a pipeline with no knowledge-base link, so its destination table is dropped.
  bool keep_destination = false;
  {
    const pg::SpiParam params[] = {{INT4OID, Int32GetDatum(pipeline->id)}};
    // The link has to be looked up while the pipeline is still registered, because the cleanup
    // works from its id and name.
    auto linked = query_bool("SELECT EXISTS (SELECT 1 FROM ovra.knowledge_base_pipeline WHERE pipeline_id = $1)", params);
    if (!linked) return std::unexpected(std::move(linked.error()));
    if (*linked) {
      auto keep = cleanup_pipeline_from_kb(pipeline->id, pipeline->name);
      if (!keep) return std::unexpected(std::move(keep.error()));
      keep_destination = *keep;
    }
  }
  // Only intermediate tables are dropped; a step that writes to a volume leaves it in place.
  for (const auto& step : *steps)
    if (step.intermediate_destination)
      if (const auto* table = std::get_if<PipelineDestinationTable>(&*step.intermediate_destination))
        if (auto ok = drop_table(table->schema, table->table); !ok) return ok;
  // A destination volume is left alone as well, whatever keep_destination says.
  if (!keep_destination)
    if (const auto* table = std::get_if<PipelineDestinationTable>(&pipeline->destination))
      if (auto ok = drop_table(table->schema, table->table); !ok) return ok;
  // The registry row goes last, after every step that relies on the pipeline's id and name. Its
  // lock, taken at the start, is held throughout.
  const pg::SpiParam params[] = {text_param(name)};
  return run("DELETE FROM ovra.pipeline_registry WHERE name = $1;", params);
}

}  // namespace ovra
