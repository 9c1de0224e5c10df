// The metrics of one pipeline: how much work is queued, how large its source and destination are,
// how many errors its log holds, and the status word that sums them up, read from its live tables.
#pragma once

#include "pipeline_exec/status.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace ovra {

struct PipelineMetrics {
  std::string name;             // "UNKNOWN" for a name that loads no pipeline
  std::string auto_processing;  // the mode's label, or "UNKNOWN"
  std::optional<std::int64_t> count_events;         // table source: queued change events
  std::optional<std::int64_t> count_source;         // table source: source rows
  std::optional<std::int64_t> count_known_objects;  // volume source: objects seen
  std::optional<std::int64_t> last_full_run_id;     // volume source: completed passes
  std::optional<std::int64_t> count_destination;    // table destination: this pipeline's rows
  PipelineStatus status = PipelineStatus::Unknown;
  std::optional<std::int64_t> count_errors_record;
  std::optional<std::int64_t> count_errors_pipeline;
  bool operator==(const PipelineMetrics&) const = default;
};

// The metrics of the pipeline called `name`, counted through SPI in the caller's transaction with
// the caller's rights (the ovra_internal counting helpers turn a missing or unreadable table into a
// WARNING and none). A name that loads no pipeline gives the UNKNOWN row. A volume pipeline
// without its runtime-state row has no last_full_run_id and a WARNING. An error the server raises
// (a cancel, a broken helper) is thrown as pg::ServerError. Process's own thread only.
PipelineMetrics pipeline_metrics(const std::string& name);

}  // namespace ovra
