// ovra.distance_operator_to_sql(op) and the reading of step options from SQL.
#include "pipeline/options_sql.hpp"
#include "pipeline_common/enum_sql.hpp"

#include "pg/datum.hpp"
#include "pg/jsonb.hpp"

namespace ovra {

std::expected<json::Value, OVRAError> read_step_options(Datum jsonb, std::int16_t step) {
  auto options = pg::jsonb_to_value(jsonb);
  if (!options) return std::unexpected(OVRAError(error::InvalidStepOptions{step, options.error().message()}));
  return std::move(*options);
}

}  // namespace ovra

OVRA_SQL_FUNCTION(distance_operator_to_sql_wrapper) {
  return ovra::pg::text_datum(ovra::distance_operator_to_sql(ovra::pg::enum_arg<ovra::DistanceOperator>(fcinfo, 0)));
}
