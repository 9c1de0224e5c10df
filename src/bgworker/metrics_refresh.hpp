// The collector's copy of the pipelines' metrics in ovra.pipeline_metrics_collection: one pipeline
// read with its owner's rights, the upsert of what was read, and the removal of the rows of
// pipelines that are gone. Each runs in the caller's transaction; none catches a server error.
#pragma once

#include "error.hpp"
#include "pipeline_common/enums.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace ovra::bgworker {

// One refreshed pipeline, as the upsert writes it.
struct PipelineMetrics {
  std::optional<std::int64_t> count_events;
  std::optional<std::int64_t> count_source;
  std::optional<std::int64_t> count_known_objects;
  std::optional<std::int64_t> last_full_run_id;
  std::optional<std::int64_t> count_destination;
  std::optional<std::int64_t> count_errors_record;
  std::optional<std::int64_t> count_errors_pipeline;
  std::string name;
  std::string owner_role;
  std::optional<std::string> status;
  PipelineAutoProcessingMode auto_processing = PipelineAutoProcessingMode::Disabled;
};

// The metrics of `pipeline_name`, counted as `owner_role` (its rights, a restricted search path, no
// role change possible while they are counted). Nothing when the pipeline has vanished. Leaves
// the transaction with server messages below ERROR kept out of the log and a lock timeout of 100 ms.
std::expected<std::optional<PipelineMetrics>, OVRAError> read_one_pipeline_metric(const std::string& owner_role,
                                                                                  const std::string& pipeline_name);

// Inserts or changes the rows of `records`: a count read as NULL keeps the stored one, and a row
// that would not change is not written. The rows inserted or changed.
std::expected<std::uint64_t, OVRAError> update_pipeline_metrics(std::span<const PipelineMetrics> records);

// Deletes the rows of pipelines that are no longer in the registry; how many.
std::expected<std::uint64_t, OVRAError> clean_pipeline_metrics();

// read_one_pipeline_metric, then update_pipeline_metrics of what it read: 0 or 1.
std::expected<std::uint64_t, OVRAError> refresh_pipeline_metric(const std::string& owner_role,
                                                                const std::string& pipeline_name);

}  // namespace ovra::bgworker
