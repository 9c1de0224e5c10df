// The pipeline SQL functions: distance_operator_to_sql, the reading of step options from SQL, and
// the entries of create_pipeline, update_pipeline and delete_pipeline.
#include "pipeline/create.hpp"
#include "pipeline/options_sql.hpp"
#include "pipeline_common/enum_sql.hpp"

#include "pg/datum.hpp"
#include "pg/jsonb.hpp"
#include "pg/srf.hpp"

#include <format>
#include <stdexcept>

extern "C" {
#include "utils/timestamp.h"
}

namespace ovra {

// Only converts the jsonb to a JSON value and tags a failure with the step's number, counted from
// 1. Which keys the operation accepts is decided later, when the options are read as its record.
std::expected<json::Value, OVRAError> read_step_options(Datum jsonb, std::int16_t step) {
  auto options = pg::jsonb_to_value(jsonb);
  if (!options) return std::unexpected(OVRAError(error::InvalidStepOptions{step, options.error().message()}));
  return std::move(*options);
}

}  // namespace ovra

OVRA_SQL_FUNCTION(distance_operator_to_sql_wrapper) {
  return ovra::pg::text_datum(ovra::distance_operator_to_sql(ovra::pg::enum_arg<ovra::DistanceOperator>(fcinfo, 0)));
}

namespace {

// A required text argument of a function that is not STRICT.
std::string required_text(FunctionCallInfo fcinfo, int n, const char* what) {
  // Thrown, not returned, so callers can use the result directly. For "name_" the text reads
  // "unboxing name_ argument failed". The NULL test has to come first, as a NULL argument carries
  // no usable datum.
  if (PG_ARGISNULL(n)) throw std::runtime_error(std::format("unboxing {} argument failed", what));
  return std::string(ovra::pg::text_arg(fcinfo, n));
}

// SQL NULL becomes nullopt, while an empty string stays a present, empty value.
std::optional<std::string> optional_text(FunctionCallInfo fcinfo, int n) {
  if (PG_ARGISNULL(n)) return std::nullopt;
  return std::string(ovra::pg::text_arg(fcinfo, n));
}

template <ovra::LabelledEnum E>
std::optional<E> optional_enum(FunctionCallInfo fcinfo, int n) {
  if (PG_ARGISNULL(n)) return std::nullopt;
  return ovra::pg::enum_arg<E>(fcinfo, n);
}

// Zero is a present value here; only SQL NULL gives nullopt.
std::optional<std::int32_t> optional_int(FunctionCallInfo fcinfo, int n) {
  if (PG_ARGISNULL(n)) return std::nullopt;
  return PG_GETARG_INT32(n);
}

std::optional<Interval> optional_interval(FunctionCallInfo fcinfo, int n) {
  if (PG_ARGISNULL(n)) return std::nullopt;
  // The interval is copied by value, so the result does not point into the argument's memory.
  return *PG_GETARG_INTERVAL_P(n);
}

// create_pipeline's arguments: name, source, step_1, key and data column, destination, mode, batch
// size, interval, owner role, step_1_options, then step_k and step_k_options for k = 2 .. 10.
std::expected<ovra::CreatePipelineArgs, ovra::OVRAError> create_pipeline_args(FunctionCallInfo fcinfo) {
  ovra::CreatePipelineArgs args;
  args.name = required_text(fcinfo, 0, "name_");
  args.source = required_text(fcinfo, 1, "source_");
  // The first step's operation stands apart from the later ones in the argument list, so it is
  // read here and the loop below only adds its options.
  args.steps[0].operation = ovra::pg::enum_arg<ovra::PipelineStepOperation>(fcinfo, 2);
  args.source_key_column = optional_text(fcinfo, 3);
  args.source_data_column = optional_text(fcinfo, 4);
  args.destination = optional_text(fcinfo, 5);
  args.auto_processing = optional_enum<ovra::PipelineAutoProcessingMode>(fcinfo, 6);
  args.batch_size = optional_int(fcinfo, 7);
  args.background_sync_interval = optional_interval(fcinfo, 8);
  args.owner_role = optional_text(fcinfo, 9);
  for (std::size_t k = 1; k <= ovra::max_pipeline_steps; ++k) {
    // From step 2 on, operation and options alternate, starting at argument 11. Step 2 uses 2 * 2
    // + 7 = 11 and 12, step 10 uses 27 and 28; step 1 is the exception with 2 and 10. A change to
    // the SQL signature must be matched in these formulas.
    const int operation_arg = k == 1 ? 2 : static_cast<int>(2 * k + 7);
    const int options_arg = k == 1 ? 10 : operation_arg + 1;
    ovra::StepSlot& slot = args.steps[k - 1];
    // A NULL operation leaves the slot empty but in its place, so a gap between steps is still
    // visible to the later check for missing steps.
    if (k > 1) slot.operation = optional_enum<ovra::PipelineStepOperation>(fcinfo, operation_arg);
    // Options of a step that is not given are never read.
    if (!slot.operation || PG_ARGISNULL(options_arg)) continue;
    auto options = ovra::read_step_options(PG_GETARG_DATUM(options_arg), static_cast<std::int16_t>(k));
    if (!options) return std::unexpected(std::move(options.error()));
    // When the options argument is NULL this is not reached and the slot keeps its default
    // options.
    slot.options = std::move(*options);
  }
  return args;
}

}  // namespace

// Arguments are read first, then the pipeline is created, and the result set is opened only after
// both succeeded. Exactly one row of six columns is returned.
OVRA_SQL_FUNCTION(create_pipeline_wrapper) {
  auto args = create_pipeline_args(fcinfo);
  if (!args) return std::unexpected(ovra::pg::ErrorValue(args.error()));
  auto row = ovra::create_pipeline(std::move(*args));
  if (!row) return std::unexpected(ovra::pg::ErrorValue(row.error()));
  ovra::pg::Tuplestore out(fcinfo);
  // Values and null flags are matched by position, so both arrays must change together. An absent
  // key or data column gets a zero datum, which is ignored because its flag is set.
  const Datum values[6] = {
      ovra::pg::text_datum(row->name),
      ovra::pg::text_datum(row->destination_type),
      ovra::pg::text_datum(row->destination_schema),
      ovra::pg::text_datum(row->destination),
      row->destination_key_column ? ovra::pg::text_datum(*row->destination_key_column) : Datum(0),
      row->destination_data_column ? ovra::pg::text_datum(*row->destination_data_column) : Datum(0)};
  const bool nulls[6] = {false, false, false, false, !row->destination_key_column, !row->destination_data_column};
  out.put(values, nulls);
  return ovra::pg::Tuplestore::done();
}

// Only the name is required. A NULL mode, batch size or interval is handed on as nullopt, distinct
// from any value the caller could give.
OVRA_SQL_FUNCTION(update_pipeline_wrapper) {
  const std::string name = required_text(fcinfo, 0, "name_");
  auto done = ovra::update_pipeline(name, optional_enum<ovra::PipelineAutoProcessingMode>(fcinfo, 1),
                                    optional_int(fcinfo, 2), optional_interval(fcinfo, 3));
  if (!done) return std::unexpected(ovra::pg::ErrorValue(done.error()));
  PG_RETURN_VOID();
}

OVRA_SQL_FUNCTION(delete_pipeline_wrapper) {
  // A NULL name throws here, before anything is deleted.
  const std::string name = required_text(fcinfo, 0, "name_");
  auto done = ovra::delete_pipeline(name);
  if (!done) return std::unexpected(ovra::pg::ErrorValue(done.error()));
  PG_RETURN_VOID();
}
