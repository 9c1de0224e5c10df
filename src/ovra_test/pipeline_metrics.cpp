// Test-build entry point over the metrics routine that the metrics collector calls: its answer as
// JSON, to be compared with the row of ovra.get_pipeline_metrics.
#include "pipeline_exec/metrics.hpp"

#include "pg/datum.hpp"
#include "pg/guard.hpp"
#include "pg/jsonb.hpp"

#include <string>

namespace {

ovra::json::Value count(const std::optional<std::int64_t>& n) { return n ? ovra::json::Value(*n) : ovra::json::Value(); }

}  // namespace

OVRA_SQL_FUNCTION(ovra_test_pipeline_metrics) {
  const ovra::PipelineMetrics m = ovra::pipeline_metrics(std::string(ovra::pg::text_arg(fcinfo, 0)));
  ovra::json::Value out = ovra::json::Value::object();
  out["name"] = m.name;
  out["auto_processing"] = m.auto_processing;
  out["count_events"] = count(m.count_events);
  out["count_source"] = count(m.count_source);
  out["count_known_objects"] = count(m.count_known_objects);
  out["last_full_run_id"] = count(m.last_full_run_id);
  out["count_destination"] = count(m.count_destination);
  out["status"] = std::string(ovra::to_string(m.status));
  out["count_errors_record"] = count(m.count_errors_record);
  out["count_errors_pipeline"] = count(m.count_errors_pipeline);
  return ovra::pg::value_to_jsonb(out);
}
