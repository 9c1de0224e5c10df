// The SQL entries of pipeline execution: run_pipeline and both forms of the Live dispatch.
#include "pipeline_exec/live_dispatch.hpp"
#include "pipeline_exec/run_pipeline.hpp"

#include "pg/datum.hpp"
#include "pg/report.hpp"

#include <format>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

namespace pg = ovra::pg;

// The two arguments the trigger always passes; a direct call may not leave them out.
void require_argument(FunctionCallInfo fcinfo, int n) {
  if (PG_ARGISNULL(n)) throw std::runtime_error(std::format("argument {} must not be null", n));
}

// A SQL NULL turns into nullopt before text_arg is reached, so an empty text stays distinct from a
// missing one.
std::optional<std::string_view> optional_text(FunctionCallInfo fcinfo, int n) {
  if (PG_ARGISNULL(n)) return std::nullopt;
  return pg::text_arg(fcinfo, n);
}

// Both forms read the argument through text_arg, since text and bytea share the varlena layout;
// Bytes only decides at compile time which PipelineInput is built.
template <bool Bytes>
std::optional<ovra::PipelineInput> optional_value(FunctionCallInfo fcinfo, int n) {
  if (PG_ARGISNULL(n)) return std::nullopt;
  std::string_view value = pg::text_arg(fcinfo, n);
  if constexpr (Bytes)
    return ovra::PipelineInput::bytes(std::string(value));
  else
    return ovra::PipelineInput::text(value);
}

// Arguments 0 and 1 are mandatory, 2 to 5 may be NULL. The checks come first because
// PG_GETARG_INT32 ignores the null flag and would hand on a meaningless number.
template <bool Bytes>
pg::Result dispatch(FunctionCallInfo fcinfo) {
  require_argument(fcinfo, 0);
  require_argument(fcinfo, 1);
  auto done = ovra::auto_pipeline_live_dispatch(pg::text_arg(fcinfo, 0), PG_GETARG_INT32(1), optional_text(fcinfo, 2),
                                                optional_text(fcinfo, 3), optional_value<Bytes>(fcinfo, 4),
                                                optional_value<Bytes>(fcinfo, 5));
  if (!done) return std::unexpected(pg::ErrorValue(done.error()));
  return static_cast<Datum>(0);
}

}  // namespace

OVRA_SQL_FUNCTION(auto_pipeline_live_dispatch_text_wrapper) { return dispatch<false>(fcinfo); }

OVRA_SQL_FUNCTION(auto_pipeline_live_dispatch_bytea_wrapper) { return dispatch<true>(fcinfo); }

// Success answers a zero Datum; a failure leaves as the unexpected value, built from the error
// run_pipeline returned.
OVRA_SQL_FUNCTION(run_pipeline_wrapper) {
  auto done = ovra::run_pipeline(std::string(pg::text_arg(fcinfo, 0)));
  if (!done) return std::unexpected(pg::ErrorValue(done.error()));
  return static_cast<Datum>(0);
}
