// Test-build entry points over the pipeline loaders: a loaded pipeline, its steps and intermediate
// destinations as JSON; one column of a query's first row read with a named reader; the checks of
// a table source; a full read of one; and a worker that lists the Background pipelines.
#include "bgworker/loop.hpp"
#include "common/json/write.hpp"
#include "pg/datum.hpp"
#include "pg/guard.hpp"
#include "pg/jsonb.hpp"
#include "pg/spi.hpp"
#include "pg/spi_row.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/registry_values.hpp"
#include "pipeline/source_checks.hpp"
#include "pipeline_common/enum_sql.hpp"

#include <format>
#include <string>

extern "C" {
#include "catalog/pg_type_d.h"
#include "postmaster/bgworker.h"

// C linkage and PGDLLEXPORT matter because PostgreSQL finds a background worker's entry point by
// its plain symbol name in the library. The definition at the end of the file takes its linkage
// from this declaration, so without it the name would be mangled and the lookup would fail.
PGDLLEXPORT void ovra_test_background_listing_worker(Datum db_oid);
}

namespace {

using ovra::OVRAError;
namespace json = ovra::json;

// Inherits from the lambdas it is given and merges their call operators into one overload set, so
// std::visit picks the lambda whose parameter matches the alternative held. With no catch-all
// lambda in the visits below, an alternative that has no lambda of its own stops the build instead
// of being skipped at run time.
template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};

// The alternative held becomes the single key of an object, with its fields beneath; an empty
// source is the bare string "Empty". A volume v in schema s gives {"Volume": {"schema": "s",
// "volume": "v"}}.
json::Value source_json(const ovra::PipelineSource& source) {
  return std::visit(overloaded{
                        [](const ovra::PipelineSourceTable& t) {
                          return json::Value{{"Table",
                                              {{"schema", t.schema},
                                               {"table", t.table},
                                               {"key_column", t.key_column},
                                               {"data_column", t.data_column},
                                               {"key_is_integer", t.key_is_integer}}}};
                        },
                        [](const ovra::PipelineSourceVolume& v) {
                          return json::Value{{"Volume", {{"schema", v.schema}, {"volume", v.volume}}}};
                        },
                        [](const ovra::PipelineSourceEmpty&) { return json::Value("Empty"); },
                    },
                    source);
}

// Same shape as source_json, but a table here has no key_is_integer. It serves both a pipeline's
// final destination and a step's intermediate one.
json::Value destination_json(const ovra::PipelineDestination& destination) {
  return std::visit(overloaded{
                        [](const ovra::PipelineDestinationTable& t) {
                          return json::Value{{"Table",
                                              {{"schema", t.schema},
                                               {"table", t.table},
                                               {"key_column", t.key_column},
                                               {"data_column", t.data_column}}}};
                        },
                        [](const ovra::PipelineDestinationVolume& v) {
                          return json::Value{{"Volume", {{"schema", v.schema}, {"volume", v.volume}}}};
                        },
                        [](const ovra::PipelineDestinationEmpty&) { return json::Value("Empty"); },
                    },
                    destination);
}

// The sync interval is written as the bare count of its duration type, so changing the unit of
// that field changes the number shown here without any compile error.
json::Value pipeline_json(const ovra::Pipeline& p) {
  return json::Value{{"id", p.id},
                     {"name", p.name},
                     {"auto_processing", ovra::to_string(p.auto_processing)},
                     {"owner_role", p.owner_role},
                     {"batch_size", p.batch_size},
                     {"background_sync_interval", p.background_sync_interval.count()},
                     {"source", source_json(p.source)},
                     {"destination", destination_json(p.destination)}};
}

// The operation label is taken from the config that also yields the options, so the two always
// describe the same step. A step without an intermediate destination keeps the key, with a
// default-constructed JSON value under it.
json::Value step_json(const ovra::PipelineStep& s) {
  return json::Value{{"pipeline_id", s.pipeline_id},
                     {"step_order", s.step_order},
                     {"operation", ovra::to_string(s.config.operation())},
                     {"options", s.config.get_config_json()},
                     {"intermediate_destination",
                      s.intermediate_destination ? destination_json(*s.intermediate_destination) : json::Value()}};
}

// Turns any reader's result into text. The branches are chosen at compile time and the others are
// discarded, so T has to support only its own: enums go by their label, while numbers fall through
// to std::format, where 42 gives "42".
template <class T>
std::string shown(const std::expected<T, OVRAError>& r) {
  if (!r) return r.error().debug();
  if constexpr (std::is_same_v<T, std::string>)
    return *r;
  else if constexpr (std::is_same_v<T, json::Value>)
    return json::compact(*r);
  else if constexpr (ovra::LabelledEnum<T>)
    return std::string(ovra::to_string(*r));
  else
    return std::format("{}", *r);
}

// `column` of the first row of `sql`, read with the reader named `reader`: the value as text, or
// the error's variant and fields.
std::string read_value(const std::string& sql, const std::string& column, const std::string& reader) {
  // Declared ahead of the tuples so that it is destroyed after them: they point into SPI_tuptable,
  // which belongs to the SPI session.
  ovra::pg::Spi spi;
  spi.execute(sql.c_str(), {}, true);
  // A statement that returns no row set, such as a SET, leaves this pointer null. A SELECT that
  // finds nothing still has a tuple table, with a count of zero, and goes on to the readers.
  if (!SPI_tuptable) return "no result";
  const ovra::pg::SpiTuples tuples{SPI_tuptable, spi.rows()};
  // The return type is spelled out because the branches return both string literals and
  // std::string, which deduction would reject.
  return spi.in_own_memory([&]() -> std::string {
    // The two tuple readers take the whole result and a row index, so they run before the row
    // count is tested. On an empty result the text is therefore their own answer for a missing
    // row, not "no row".
    if (reader == "tuple_text") return shown(ovra::get_tuple_value<std::string>(tuples, 0, column));
    if (reader == "tuple_distance_operator")
      return shown(ovra::get_tuple_value_force_text<ovra::DistanceOperator>(tuples, 0, column));
    // The readers below need an actual first row. On an empty result this answer also comes ahead
    // of the check for an unknown reader name.
    if (tuples.count == 0) return "no row";
    const ovra::pg::SpiRow row = tuples.row(0);
    if (reader == "text") return shown(ovra::get_row_value<std::string>(row, column));
    if (reader == "oid") return shown(ovra::get_row_value<Oid>(row, column));
    if (reader == "float8") return shown(ovra::get_row_value<double>(row, column));
    if (reader == "int") return shown(ovra::get_row_value<std::int32_t>(row, column));
    if (reader == "smallint") return shown(ovra::get_row_value<std::int16_t>(row, column));
    if (reader == "auto_processing")
      return shown(ovra::get_row_value_force_text<ovra::PipelineAutoProcessingMode>(row, column));
    return "no reader " + reader;
  });
}

}  // namespace

OVRA_SQL_FUNCTION(ovra_test_pipeline_by_name) {
  auto p = ovra::Pipeline::get_by_name(std::string(ovra::pg::text_arg(fcinfo, 0)));
  if (!p) return std::unexpected(ovra::pg::ErrorValue(p.error()));
  return ovra::pg::value_to_jsonb(pipeline_json(*p));
}

OVRA_SQL_FUNCTION(ovra_test_pipeline_by_id) {
  auto p = ovra::Pipeline::get_by_id(PG_GETARG_INT32(0));
  if (!p) return std::unexpected(ovra::pg::ErrorValue(p.error()));
  return ovra::pg::value_to_jsonb(pipeline_json(*p));
}

OVRA_SQL_FUNCTION(ovra_test_pipeline_steps) {
  auto steps = ovra::Pipeline::get_steps(std::string(ovra::pg::text_arg(fcinfo, 0)));
  if (!steps) return std::unexpected(ovra::pg::ErrorValue(steps.error()));
  json::Value out = json::Value::array();
  for (const auto& s : *steps) out.push_back(step_json(s));
  return ovra::pg::value_to_jsonb(out);
}

// The loader's pair becomes a two-element array, first step and then last, each in the form
// step_json gives.
OVRA_SQL_FUNCTION(ovra_test_pipeline_first_and_last_steps) {
  auto steps = ovra::Pipeline::get_first_and_last_steps(std::string(ovra::pg::text_arg(fcinfo, 0)));
  if (!steps) return std::unexpected(ovra::pg::ErrorValue(steps.error()));
  return ovra::pg::value_to_jsonb(json::Value::array({step_json(steps->first), step_json(steps->second)}));
}

// Looks up by pipeline id, where the step functions above take a name. Entries stay in the order
// the loader returns them.
OVRA_SQL_FUNCTION(ovra_test_pipeline_intermediate_destinations) {
  auto list = ovra::Pipeline::get_intermediate_destinations(PG_GETARG_INT32(0));
  if (!list) return std::unexpected(ovra::pg::ErrorValue(list.error()));
  json::Value out = json::Value::array();
  for (const auto& d : *list)
    out.push_back(json::Value{{"step_order", d.step_order},
                              {"operation", d.operation},
                              {"destination_schema", d.destination_schema},
                              {"destination_table", d.destination_table},
                              {"destination_data_column", d.destination_data_column}});
  return ovra::pg::value_to_jsonb(out);
}

// Arguments are the query, the column and the reader name. A reader's error comes back as ordinary
// text, so a test can compare it like a value.
OVRA_SQL_FUNCTION(ovra_test_registry_row_value) {
  return ovra::pg::text_datum(read_value(std::string(ovra::pg::text_arg(fcinfo, 0)),
                                         std::string(ovra::pg::text_arg(fcinfo, 1)),
                                         std::string(ovra::pg::text_arg(fcinfo, 2))));
}

// One check of a table source by name: 'ok', the check's answer, or the error's message.
OVRA_SQL_FUNCTION(ovra_test_source_check) {
  const std::string check(ovra::pg::text_arg(fcinfo, 0));
  const std::string schema(ovra::pg::text_arg(fcinfo, 1));
  const std::string relation(ovra::pg::text_arg(fcinfo, 2));
  // Only the "integer" and "type" checks use the column, so the other two can be called with NULL
  // here.
  const std::string column = PG_ARGISNULL(3) ? std::string() : std::string(ovra::pg::text_arg(fcinfo, 3));
  std::string out;
  if (check == "exists") {
    auto r = ovra::ensure_relation_exists(schema, relation);
    out = r ? "ok" : r.error().message();
  } else if (check == "select") {
    auto r = ovra::ensure_select_privilege(schema, relation);
    out = r ? "ok" : r.error().message();
  } else if (check == "integer") {
    auto r = ovra::column_is_integer(schema, relation, column);
    // Two levels: the outer test is whether the check ran, the inner one is its answer. A column
    // that is not an integer gives "false", while a failed check gives its message.
    out = r ? (*r ? "true" : "false") : r.error().message();
  } else if (check == "type") {
    auto r = ovra::read_column_type_info_unchecked(schema, relation, column);
    out = r ? std::format("{} {}", r->type_name, r->user_defined ? "user-defined" : "built-in") : r.error().message();
  } else {
    // An unknown check name is returned as an error, unlike a failing check, whose message is the
    // function's normal result.
    return std::unexpected(ovra::pg::ErrorValue("no source check " + check));
  }
  return ovra::pg::text_datum(out);
}

// Whether the table's data column can feed a first step of `operation` with `options`.
OVRA_SQL_FUNCTION(ovra_test_source_column_compatible) {
  // The SQL arguments carry no key column, so it stays empty and key_is_integer is false; only the
  // data column is under test.
  ovra::PipelineSourceTable source{std::string(ovra::pg::text_arg(fcinfo, 0)),
                                   std::string(ovra::pg::text_arg(fcinfo, 1)), "", std::string(ovra::pg::text_arg(fcinfo, 2)),
                                   false};
  auto operation = ovra::pg::enum_arg<ovra::PipelineStepOperation>(fcinfo, 3);
  auto options = ovra::pg::jsonb_to_value(PG_GETARG_DATUM(4));
  if (!options) return std::unexpected(ovra::pg::ErrorValue(OVRAError(std::move(options.error()))));
  auto config = ovra::PipelineStepOperationConfig::from_json(operation, std::move(*options));
  // Options that cannot be read for the operation end in an error here, whereas an incompatible
  // column is reported as text at the end.
  if (!config) return std::unexpected(ovra::pg::ErrorValue(config.error()));
  const ovra::ExpectedInput expected = config->expected_input_description();
  auto r = ovra::assert_source_column_compatible(source, expected.sql_type, expected.description,
                                                 config->descriptive_display());
  return ovra::pg::text_datum(r ? "ok" : r.error().message());
}

// A full read of the table as the runnable makes it: [[key, value], ...], bytes shown as hex.
OVRA_SQL_FUNCTION(ovra_test_read_source_all) {
  ovra::PipelineSourceTable source{std::string(ovra::pg::text_arg(fcinfo, 0)),
                                   std::string(ovra::pg::text_arg(fcinfo, 1)), std::string(ovra::pg::text_arg(fcinfo, 2)),
                                   std::string(ovra::pg::text_arg(fcinfo, 3)), false};
  const bool as_bytes = PG_GETARG_BOOL(4);
  // quote_identifier is a server function that can raise a PostgreSQL error, hence the pg::call
  // around it. Its result is copied into a std::string before the lambda returns.
  auto q = [](const std::string& id) { return ovra::pg::call([&] { return std::string(quote_identifier(id.c_str())); }); };
  // For key id and data column body of public.docs, read as text, this gives SELECT
  // id::pg_catalog.text AS id, body::pg_catalog.text AS body FROM public.docs ORDER BY 1. The sort
  // is on the key's text form, so key 10 comes before key 9.
  const std::string sql = std::format("SELECT {0}::pg_catalog.text AS {0}, {1}::pg_catalog.{2} AS {1} FROM {3}.{4} ORDER BY 1",
                                      q(source.key_column), q(source.data_column), as_bytes ? "bytea" : "text",
                                      q(source.schema), q(source.table));
  ovra::pg::Spi spi;
  spi.execute(sql.c_str(), {}, true);
  const ovra::pg::SpiTuples tuples{SPI_tuptable, spi.rows()};
  auto rows = spi.in_own_memory([&] {
    return as_bytes ? ovra::read_all_as_bytes(source, tuples) : ovra::read_all_as_text(source, tuples);
  });
  if (!rows) return std::unexpected(ovra::pg::ErrorValue(rows.error()));
  json::Value out = json::Value::array();
  for (const auto& [key, value] : *rows) {
    std::string text = value;
    if (as_bytes) {
      text.clear();
      // Going through unsigned char keeps each byte in the range 0 to 255, and the width of two
      // keeps the leading zero: byte 10 becomes "0a".
      for (unsigned char c : value) text += std::format("{:02x}", c);
    }
    out.push_back(json::Value::array({key, text}));
  }
  return ovra::pg::value_to_jsonb(out);
}

// The listing of Background pipelines called outside a background worker.
OVRA_SQL_FUNCTION(ovra_test_background_pipeline_ids) {
  auto ids = ovra::get_pipeline_ids_with_background_processing();
  // Only the number of pipelines goes back to SQL, not their ids.
  return Int32GetDatum(static_cast<std::int32_t>(ids.size()));
}

// Connects to its database, lists the Background pipelines twice and logs each listing, then ends.
void ovra_test_background_listing_worker(Datum db_oid) {
  using namespace ovra::bgworker;
  worker_main([db_oid] {
    // The handler goes in before signals are unblocked, so a SIGTERM already pending is delivered
    // to it. The database connection must in turn come before the listing, which reads from that
    // database.
    install_sigterm_handler();
    ovra::pg::call([] { BackgroundWorkerUnblockSignals(); });
    connect_to_database(DatumGetObjectId(db_oid));
    for (int pass = 1; pass <= 2; ++pass) {
      std::string ids;
      // The comma is put before each id except the first: ids 3 and 7 are logged as [3,7], and an
      // empty listing as [].
      for (std::int32_t id : ovra::get_pipeline_ids_with_background_processing())
        ids += (ids.empty() ? "" : ",") + std::to_string(id);
      log(LOG, "ovra test: background pipelines pass {}: [{}]", pass, ids);
    }
  });
}
