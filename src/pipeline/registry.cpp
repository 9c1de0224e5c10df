// The loaders of pipeline definitions: registry and step rows read into records, and the ids of the
// pipelines a background dispatcher runs.
#include "pipeline/pipeline.hpp"

#include "bgworker/transaction.hpp"
#include "pg/datum.hpp"
#include "pg/report.hpp"
#include "pg/spi.hpp"
#include "pg/spi_row.hpp"
#include "pg/subtransaction.hpp"
#include "pipeline/registry_values.hpp"
#include "pipeline/source_checks.hpp"

#include <format>
#include <stdexcept>

extern "C" {
#include "access/transam.h"
#include "catalog/pg_type_d.h"
#include "miscadmin.h"
}

namespace ovra {
namespace {

// Ends in an open WHERE that load_one completes with a condition on $1. The enum columns are cast
// to text because the readers parse labels, not enum values. The owner is stored by role name and
// looked up as an OID, which is NULL when no role bears that name. date_part turns the interval
// into seconds, so five minutes arrive as 300.0. The output names are the ones Pipeline::try_from
// asks for; renaming one here breaks the read there.
constexpr const char* REGISTRY_QUERY = R"(SELECT pr.id, pr.name, pr.auto_processing::pg_catalog.text AS auto_processing_text,
  (SELECT r.oid FROM pg_catalog.pg_roles r WHERE r.rolname OPERATOR(pg_catalog.=) pr.owner_role) AS owner_role,
  pr.batch_size,
  (SELECT pg_catalog.date_part('epoch', pr.background_sync_interval)::pg_catalog.float8) AS background_sync_interval,
  pr.source_type::pg_catalog.text AS source_type_text, pr.source_schema, pr.source, pr.source_key_column,
  pr.source_data_column, pr.destination_type::pg_catalog.text AS destination_type_text, pr.destination_schema,
  pr.destination, pr.destination_key_column, pr.destination_data_column
FROM ovra.pipeline_registry pr
WHERE )";

// Unlike the registry query this one has its whole condition, with the pipeline name as $1, so
// callers append only ORDER BY and LIMIT. The output names must stay in step with
// PipelineStep::try_from and get_intermediate_destination.
constexpr const char* STEP_COLUMNS = R"(SELECT ps.pipeline_id, ps.step_order, ps.operation::pg_catalog.text AS operation_text,
  ps.options, ps.destination_type::pg_catalog.text AS destination_type_text, ps.destination_schema,
  ps.destination, ps.destination_key_column, ps.destination_data_column
FROM ovra.pipeline_step ps JOIN ovra.pipeline_registry pr ON ps.pipeline_id OPERATOR(pg_catalog.=) pr.id
WHERE pr.name OPERATOR(pg_catalog.=) $1)";

// Reads that follow writes of the same transaction (creation reloading what it just wrote) need a
// fresh snapshot, which read-only SPI would not take.
bool read_only_now() { return !TransactionIdIsValid(GetTopTransactionIdIfAny()); }

// Executes one statement and leaves its rows in the global SPI_tuptable, which the callers pick up
// right afterwards. Both checks are needed before that: a negative code is an SPI failure, and a
// statement that returns no row set leaves no tuple table. A SELECT that finds nothing still
// passes, with zero rows. The read-only flag is worked out per call, so the same loader changes
// mode once the transaction has an ID.
std::expected<void, OVRAError> run(pg::Spi& spi, const std::string& sql, std::span<const pg::SpiParam> params) {
  const int rc = spi.execute(sql.c_str(), params, read_only_now());
  if (rc < 0) return std::unexpected(OVRAError(pg::SpiError::result(SPI_result_code_string(rc))));
  if (!SPI_tuptable) return std::unexpected(OVRAError(pg::SpiError::no_tuple_table()));
  return {};
}

// The type OID has to travel with the datum, which carries no type of its own.
pg::SpiParam text_param(const std::string& text) { return {TEXTOID, pg::text_datum(text)}; }

// Missing parts of a location that its kind requires: never written by pipeline creation, so only a
// direct edit of the catalogue gets here.
[[noreturn]] void missing_part(const char* what) { throw std::logic_error(what); }

// Carries an error from a reader of one result type into a function that returns another. Taking
// OVRAError by value also lets callers pass an alternative such as error::Generic directly.
template <class T>
std::expected<T, OVRAError> fail(OVRAError e) {
  return std::unexpected(std::move(e));
}

// Problems leave by two routes: a column that cannot be read is returned as an error, while a part
// that is NULL although the kind needs it throws through missing_part. Schema and identifier are
// read for all kinds before the switch, where NULL is still acceptable, because an Empty source
// ignores them.
std::expected<PipelineSource, OVRAError> read_source(const pg::SpiRow& row) {
  auto kind = get_row_value_force_text<PipelineSourceType>(row, "source_type_text");
  if (!kind) return fail<PipelineSource>(std::move(kind.error()));
  auto schema = get_row_value_optional<std::string>(row, "source_schema");
  if (!schema) return fail<PipelineSource>(std::move(schema.error()));
  auto source = get_row_value_optional<std::string>(row, "source");
  if (!source) return fail<PipelineSource>(std::move(source.error()));
  switch (*kind) {
    case PipelineSourceType::Volume:
      if (!*schema) missing_part("Source schema should be defined for volume sources");
      if (!*source) missing_part("Source identifier should be defined for volume sources");
      return PipelineSourceVolume{**schema, **source};
    case PipelineSourceType::Empty:
      return PipelineSourceEmpty{};
    // Only a table source goes on past the switch, to the two column names that the other kinds do
    // not have.
    case PipelineSourceType::Table:
      break;
  }
  auto key = get_row_value_optional<std::string>(row, "source_key_column");
  if (!key) return fail<PipelineSource>(std::move(key.error()));
  auto data = get_row_value_optional<std::string>(row, "source_data_column");
  if (!data) return fail<PipelineSource>(std::move(data.error()));
  if (!*key) missing_part("Source key column should be defined for table sources");
  if (!*data) missing_part("Source data column should be defined for table sources");
  if (!*schema) missing_part("Source schema should be defined for table sources");
  if (!*source) missing_part("Source identifier should be defined for table sources");
  // A table that is gone or unreadable still loads, with text keys: the pipeline must stay
  // updatable and deletable.
  auto integer = column_is_integer(**schema, **source, **key);
  // A failed type check and a negative answer both end as false here, so the check's error is
  // dropped on purpose and the keys are treated as text.
  return PipelineSourceTable{**schema, **source, **key, **data, integer && *integer};
}

// Follows the same pattern as read_source, returned errors for unreadable columns and exceptions
// for missing parts, but looks up no key type, as the destination record has no such flag.
std::expected<PipelineDestination, OVRAError> read_destination(const pg::SpiRow& row) {
  auto kind = get_row_value_force_text<PipelineDestinationType>(row, "destination_type_text");
  if (!kind) return fail<PipelineDestination>(std::move(kind.error()));
  auto schema = get_row_value_optional<std::string>(row, "destination_schema");
  if (!schema) return fail<PipelineDestination>(std::move(schema.error()));
  auto destination = get_row_value_optional<std::string>(row, "destination");
  if (!destination) return fail<PipelineDestination>(std::move(destination.error()));
  switch (*kind) {
    case PipelineDestinationType::Volume:
      if (!*schema) missing_part("Destination schema should be defined for volume destination");
      if (!*destination) missing_part("Destination identifier should be defined for volume destinations");
      return PipelineDestinationVolume{**schema, **destination};
    case PipelineDestinationType::Empty:
      return PipelineDestinationEmpty{};
    case PipelineDestinationType::Table:
      break;
  }
  // Schema and identifier are checked before the key and data columns are even read, so a row
  // lacking several parts reports the schema first. In read_source the key column comes first.
  if (!*schema) missing_part("Destination schema should be defined for table destinations");
  if (!*destination) missing_part("Destination identifier should be defined for table destinations");
  auto key = get_row_value_optional<std::string>(row, "destination_key_column");
  if (!key) return fail<PipelineDestination>(std::move(key.error()));
  if (!*key) missing_part("Destination key column should be defined for table sources");
  auto data = get_row_value_optional<std::string>(row, "destination_data_column");
  if (!data) return fail<PipelineDestination>(std::move(data.error()));
  if (!*data) missing_part("Destination data column should be defined for table sources");
  return PipelineDestinationTable{**schema, **destination, **key, **data};
}

// Shared by both single-pipeline loaders. `where` becomes part of the SQL text, so it must be a
// fixed condition that mentions $1; the value itself goes in `param`. `not_found` is the whole
// message for an empty result.
std::expected<Pipeline, OVRAError> load_one(const std::string& where, const pg::SpiParam& param,
                                            const std::string& not_found) {
  pg::Spi spi;
  const pg::SpiParam params[] = {param};
  if (auto ok = run(spi, std::string(REGISTRY_QUERY) + where, params); !ok) return fail<Pipeline>(std::move(ok.error()));
  if (spi.rows() == 0) return fail<Pipeline>(error::Generic{not_found});
  // SPI_tuptable is a global that a later SPI statement replaces. Holding the pointer and the row
  // count here keeps this result at hand while try_from runs, which for a table source also checks
  // the key column.
  pg::SpiTuples tuples{SPI_tuptable, spi.rows()};
  // Only the first row is read. The record owns copies of its strings, so it stays valid after
  // `spi` is gone.
  return spi.in_own_memory([&] { return Pipeline::try_from(tuples.row(0)); });
}

// Must follow a successful run() on the same `spi`, with no other statement between, since it
// takes its rows from SPI_tuptable. The steps keep the order of the query, so ordering is up to
// the caller's SQL. One unreadable step fails the whole list; no partial result is returned.
std::expected<std::vector<PipelineStep>, OVRAError> read_steps(pg::Spi& spi) {
  pg::SpiTuples tuples{SPI_tuptable, spi.rows()};
  std::vector<PipelineStep> steps;
  steps.reserve(tuples.count);
  for (uint64 i = 0; i < tuples.count; ++i) {
    auto step = spi.in_own_memory([&] { return PipelineStep::try_from(tuples.row(i)); });
    if (!step) return std::unexpected(std::move(step.error()));
    steps.push_back(std::move(*step));
  }
  return steps;
}

}  // namespace

// Reads every column before building the record, so a failure never yields a half-filled pipeline.
// The first failure wins, and source and destination go first: a row with both a bad source and a
// bad name reports the source.
std::expected<Pipeline, OVRAError> Pipeline::try_from(const pg::SpiRow& row) {
  auto source = read_source(row);
  if (!source) return fail<Pipeline>(std::move(source.error()));
  auto destination = read_destination(row);
  if (!destination) return fail<Pipeline>(std::move(destination.error()));
  auto id = get_row_value<std::int32_t>(row, "id");
  if (!id) return fail<Pipeline>(std::move(id.error()));
  auto name = get_row_value<std::string>(row, "name");
  if (!name) return fail<Pipeline>(std::move(name.error()));
  auto mode = get_row_value_force_text<PipelineAutoProcessingMode>(row, "auto_processing_text");
  if (!mode) return fail<Pipeline>(std::move(mode.error()));
  auto owner = get_row_value<Oid>(row, "owner_role");
  if (!owner) return fail<Pipeline>(std::move(owner.error()));
  auto batch_size = get_row_value<std::int32_t>(row, "batch_size");
  if (!batch_size) return fail<Pipeline>(std::move(batch_size.error()));
  auto interval = get_row_value<double>(row, "background_sync_interval");
  if (!interval) return fail<Pipeline>(std::move(interval.error()));
  Pipeline out;
  out.id = *id;
  out.name = std::move(*name);
  out.auto_processing = *mode;
  out.owner_role = *owner;
  // The column is a signed integer and the field unsigned. Without the lower bound a stored -1
  // would turn into 18446744073709551615; with it 0 and -1 both become 1, and 50 stays 50.
  out.batch_size = *batch_size < 1 ? 1 : static_cast<std::uint64_t>(*batch_size);
  out.background_sync_interval = std::chrono::duration<double>(*interval);
  out.source = std::move(*source);
  out.destination = std::move(*destination);
  return out;
}

// More lenient than read_destination, because a step need not have a destination of its own: a
// NULL kind gives none instead of an error. Where a schema or identifier is missing, it returns
// MissingValue and does not throw.
std::expected<std::optional<PipelineDestination>, OVRAError> PipelineStep::get_intermediate_destination(
    const pg::SpiRow& row) {
  using Out = std::optional<PipelineDestination>;
  auto kind_text = get_row_value_optional<std::string>(row, "destination_type_text");
  if (!kind_text) return fail<Out>(std::move(kind_text.error()));
  if (!*kind_text) return Out();
  // The label is parsed apart from the read, since the text had to be fetched as an optional first
  // to tell NULL, meaning no destination, from a label that does not parse.
  auto kind = parse_column_label<PipelineDestinationType>("destination_type_text", **kind_text);
  if (!kind) return fail<Out>(std::move(kind.error()));
  // An Empty destination is a value inside the optional, distinct from the empty optional returned
  // for a NULL kind. The remaining columns are not looked at.
  if (*kind == PipelineDestinationType::Empty) return Out(PipelineDestinationEmpty{});

  auto schema = get_row_value_optional<std::string>(row, "destination_schema");
  if (!schema) return fail<Out>(std::move(schema.error()));
  auto destination = get_row_value_optional<std::string>(row, "destination");
  if (!destination) return fail<Out>(std::move(destination.error()));
  std::optional<std::string> key, data;
  if (*kind == PipelineDestinationType::Table) {
    auto k = get_row_value_optional<std::string>(row, "destination_key_column");
    if (!k) return fail<Out>(std::move(k.error()));
    auto d = get_row_value_optional<std::string>(row, "destination_data_column");
    if (!d) return fail<Out>(std::move(d.error()));
    // This comes ahead of the schema and identifier checks, so a Table row without a key column
    // gives none even when its schema is NULL too.
    if (!*k || !*d) return Out();
    key = std::move(*k);
    data = std::move(*d);
  }
  if (!*schema) return fail<Out>(error::MissingValue{"destination schema not specified"});
  if (!*destination) return fail<Out>(error::MissingValue{"destination identifier not specified"});
  if (*kind == PipelineDestinationType::Volume) return Out(PipelineDestinationVolume{**schema, **destination});
  // `key` and `data` are filled only for a Table. Reading them here relies on Empty and Volume
  // having returned already.
  return Out(PipelineDestinationTable{**schema, **destination, std::move(*key), std::move(*data)});
}

// The operation has to be read before the options, as it selects how from_json interprets them. A
// step with unknown or invalid options fails to load as a whole, and that error is reported ahead
// of one in the order or destination columns.
std::expected<PipelineStep, OVRAError> PipelineStep::try_from(const pg::SpiRow& row) {
  auto operation = get_row_value_force_text<PipelineStepOperation>(row, "operation_text");
  if (!operation) return fail<PipelineStep>(std::move(operation.error()));
  auto options = get_row_value<json::Value>(row, "options");
  if (!options) return fail<PipelineStep>(std::move(options.error()));
  auto config = PipelineStepOperationConfig::from_json(*operation, std::move(*options));
  if (!config) return fail<PipelineStep>(std::move(config.error()));
  auto pipeline_id = get_row_value<std::int32_t>(row, "pipeline_id");
  if (!pipeline_id) return fail<PipelineStep>(std::move(pipeline_id.error()));
  auto step_order = get_row_value<std::int16_t>(row, "step_order");
  if (!step_order) return fail<PipelineStep>(std::move(step_order.error()));
  auto destination = get_intermediate_destination(row);
  if (!destination) return fail<PipelineStep>(std::move(destination.error()));
  // Filled by position, so these values must follow the order in which PipelineStep declares its
  // fields.
  return PipelineStep{*pipeline_id, *step_order, std::move(*config), std::move(*destination)};
}

std::expected<Pipeline, OVRAError> Pipeline::get_by_name(const std::string& name) {
  return load_one("pr.name OPERATOR(pg_catalog.=) $1", text_param(name),
                  std::format("Pipeline with name {} not found", name));
}

std::expected<Pipeline, OVRAError> Pipeline::get_by_id(std::int32_t id) {
  // INT4OID and Int32GetDatum belong together: the server interprets the datum by the OID given
  // beside it.
  return load_one("pr.id OPERATOR(pg_catalog.=) $1", {INT4OID, Int32GetDatum(id)},
                  std::format("Pipeline with ID {} not found", id));
}

// An unknown name and a pipeline without steps look the same here, an empty vector, because the
// join finds no row in either case. A caller that must tell them apart has to load the pipeline as
// well.
std::expected<std::vector<PipelineStep>, OVRAError> Pipeline::get_steps(const std::string& name) {
  pg::Spi spi;
  const pg::SpiParam params[] = {text_param(name)};
  if (auto ok = run(spi, std::string(STEP_COLUMNS) + " ORDER BY ps.step_order ASC", params); !ok)
    return std::unexpected(std::move(ok.error()));
  return read_steps(spi);
}

std::expected<std::pair<PipelineStep, PipelineStep>, OVRAError> Pipeline::get_first_and_last_steps(
    const std::string& name) {
  using Out = std::pair<PipelineStep, PipelineStep>;
  pg::Spi spi;
  const pg::SpiParam params[] = {text_param(name)};
  // Each half needs its parentheses so that ORDER BY and LIMIT apply to it alone; the last ORDER
  // BY sorts the combined rows. Steps 1, 2 and 3 give rows 1 and 3. With a single step both halves
  // find the same row and UNION, unlike UNION ALL, merges them into one. Both copies of the query
  // share the one $1.
  const std::string sql = std::format(
      "({0} ORDER BY ps.step_order ASC LIMIT 1) UNION ({0} ORDER BY ps.step_order DESC LIMIT 1) ORDER BY step_order ASC",
      STEP_COLUMNS);
  if (auto ok = run(spi, sql, params); !ok) return fail<Out>(std::move(ok.error()));
  // Two halves of at most one row each cannot give more than two, so this fires only if the SQL
  // above is changed.
  if (spi.rows() > 2)
    throw std::logic_error(
        "internal error: entered unreachable code: Querying pipeline first and last steps should return 1 or 2 steps");
  auto steps = read_steps(spi);
  if (!steps) return fail<Out>(std::move(steps.error()));
  // No rows also covers a name that is not in the registry, which is therefore reported as NoSteps
  // and not as "not found".
  if (steps->empty()) return fail<Out>(error::NoSteps{name});
  // Copied, not moved, because the one element has to fill both places of the pair.
  if (steps->size() == 1) return Out((*steps)[0], (*steps)[0]);
  return Out(std::move((*steps)[0]), std::move((*steps)[1]));
}

// Finds the last step by the highest step_order, not by counting, so gaps in the numbering do no
// harm: of steps 1, 2 and 5 only 1 and 2 can be returned. A pipeline without steps has a NULL
// maximum, the comparison is then not true, and the result is an empty vector. The operation stays
// plain text and is not parsed into its enum.
std::expected<std::vector<IntermediateStepQueryMetadata>, OVRAError> Pipeline::get_intermediate_destinations(
    std::int32_t pipeline_id) {
  constexpr const char* sql = R"(SELECT ps.step_order, ps.operation::pg_catalog.text AS operation,
  ps.destination_schema, ps.destination AS destination_table, ps.destination_data_column
FROM ovra.pipeline_step ps
WHERE ps.pipeline_id OPERATOR(pg_catalog.=) $1
  AND ps.destination_type::pg_catalog.text OPERATOR(pg_catalog.=) 'Table'
  AND ps.step_order OPERATOR(pg_catalog.<) (SELECT pg_catalog.max(l.step_order) FROM ovra.pipeline_step l
                                            WHERE l.pipeline_id OPERATOR(pg_catalog.=) $1)
ORDER BY ps.step_order)";
  using Out = std::vector<IntermediateStepQueryMetadata>;
  pg::Spi spi;
  const pg::SpiParam params[] = {{INT4OID, Int32GetDatum(pipeline_id)}};
  if (auto ok = run(spi, sql, params); !ok) return fail<Out>(std::move(ok.error()));
  pg::SpiTuples tuples{SPI_tuptable, spi.rows()};
  return spi.in_own_memory([&]() -> std::expected<Out, OVRAError> {
    Out out;
    for (uint64 i = 0; i < tuples.count; ++i) {
      const pg::SpiRow row = tuples.row(i);
      auto step_order = get_row_value<std::int16_t>(row, "step_order");
      if (!step_order) return fail<Out>(std::move(step_order.error()));
      auto operation = get_row_value<std::string>(row, "operation");
      if (!operation) return fail<Out>(std::move(operation.error()));
      IntermediateStepQueryMetadata item{*step_order, std::move(*operation), {}, {}, {}};
      // Pairs each column with the field it fills, so that one body handles the reading and the
      // NULL check for all three. The pointers lead into `item`, which must therefore stay in
      // place until the loop is over. A NULL names its spot, for instance "destination_table for
      // pipeline 7 step 2".
      for (auto [column, field] : {std::pair{"destination_schema", &item.destination_schema},
                                   std::pair{"destination_table", &item.destination_table},
                                   std::pair{"destination_data_column", &item.destination_data_column}}) {
        auto value = get_row_value_optional<std::string>(row, column);
        if (!value) return fail<Out>(std::move(value.error()));
        if (!*value)
          return fail<Out>(error::MissingValue{std::format("{} for pipeline {} step {}", column, pipeline_id, *step_order)});
        *field = std::move(**value);
      }
      out.push_back(std::move(item));
    }
    return out;
  });
}

// Checks the process type before it opens a transaction. After that, query failures of both sorts,
// returned errors and server errors, are gathered in `failure` and reported once at the end. The
// caller gets an empty vector then, just as when no pipeline is in Background mode; only the log
// tells the two apart.
std::vector<std::int32_t> get_pipeline_ids_with_background_processing() {
  if (!AmBackgroundWorkerProcess())
    throw std::logic_error("BackgroundWorker associated functions can only be called from a registered background worker");
  return bgworker::run_in_worker_transaction([] {
    constexpr const char* sql =
        "SELECT id FROM ovra.pipeline_registry WHERE auto_processing OPERATOR(pg_catalog.=) 'Background'";
    std::string failure;
    // Starts as an empty list only to have a value; when the query throws, the assignment below
    // never happens.
    std::expected<std::vector<std::int32_t>, OVRAError> ids = std::vector<std::int32_t>();
    try {
      // A failed query leaves the worker's transaction usable: its subtransaction alone rolls back.
      ids = pg::in_subtransaction([&]() -> std::expected<std::vector<std::int32_t>, OVRAError> {
        // Opened inside the lambda, so that the SPI session ends before the subtransaction around
        // it does.
        pg::Spi spi;
        if (auto ok = run(spi, sql, {}); !ok) return std::unexpected(std::move(ok.error()));
        pg::SpiTuples tuples{SPI_tuptable, spi.rows()};
        std::vector<std::int32_t> out;
        for (uint64 i = 0; i < tuples.count; ++i) {
          auto id = get_row_value<std::int32_t>(tuples.row(i), "id");
          if (!id) return std::unexpected(std::move(id.error()));
          out.push_back(*id);
        }
        return out;
      });
      // Errors returned as values are caught here and server errors in the handler below. Other
      // exceptions, such as std::logic_error, are not handled and leave the function.
      if (!ids) failure = ids.error().debug();
    } catch (const pg::ServerError& e) {
      // unpack_sql_state turns the packed integer into the five-character code, such as 42P01 for
      // an undefined table.
      failure = std::format("ServerError {{ sqlstate: \"{}\", message: \"{}\" }}", unpack_sql_state(e.sqlstate()),
                            e.what());
    }
    // An empty `failure` is the sign of success, and only then may `ids` be dereferenced.
    if (failure.empty()) return std::move(*ids);
    // Reported after the try block, when the subtransaction is over, so the warning is issued from
    // the worker's own transaction.
    pg::report(WARNING, ERRCODE_WARNING, std::format("error listing pipelines {}", failure));
    return std::vector<std::int32_t>();
  });
}

}  // namespace ovra
