// The status word of a pipeline's metrics and the rule that sums its counts up into one.
// Server-free.
#pragma once

#include "pipeline_common/enums.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ovra {

// The order of the SQL enum ovra.PipelineStatus, by which the knowledge-base view ranks pipelines.
// The metrics never answer Failed.
enum class PipelineStatus { Stale, Processing, UpToDate, NoResults, Failed, Unknown, PartialErrors, BlockingErrors };

template <>
struct EnumLabels<PipelineStatus> {
  static constexpr std::string_view type = "PipelineStatus";
  static constexpr std::array<std::string_view, 8> labels{"Stale",   "Processing",    "UpToDate",      "NoResults",
                                                          "Failed",  "Unknown",       "PartialErrors", "BlockingErrors"};
};

// The counts of one pipeline; none where a count does not apply or could not be read.
struct PipelineCounts {
  std::optional<std::int64_t> count_events;
  std::optional<std::int64_t> count_source;
  std::optional<std::int64_t> count_known_objects;
  std::optional<std::int64_t> count_destination;
  std::optional<std::int64_t> count_errors_record;
  std::optional<std::int64_t> count_errors_pipeline;
};

// The first rule that holds. An unread count is never above 0; queued events count only in
// Background mode, where a worker drains them, and otherwise leave the state unknown.
constexpr PipelineStatus pipeline_status(PipelineAutoProcessingMode mode, const PipelineCounts& c) {
  auto positive = [](const std::optional<std::int64_t>& n) { return n && *n > 0; };
  const bool events_queued = c.count_events && *c.count_events != 0;
  if (!c.count_destination || (!c.count_source && !c.count_known_objects)) return PipelineStatus::Unknown;
  if (events_queued && mode == PipelineAutoProcessingMode::Background) return PipelineStatus::Processing;
  if (positive(c.count_errors_pipeline)) return PipelineStatus::BlockingErrors;
  if (*c.count_destination == 0)
    return positive(c.count_errors_record) ? PipelineStatus::PartialErrors : PipelineStatus::NoResults;
  if (positive(c.count_errors_record)) return PipelineStatus::PartialErrors;
  if (events_queued) return PipelineStatus::Unknown;
  const std::int64_t source = c.count_source ? *c.count_source : *c.count_known_objects;
  return source <= *c.count_destination ? PipelineStatus::UpToDate : PipelineStatus::Stale;
}

}  // namespace ovra
