// The state table of a pipeline during processing: for a table source the queue of change events,
// read in batches and consumed by their ids; for a volume source the ledger of its objects (when
// each was last processed, in which run it was last listed, whether a retry was asked for).
// Backend thread only; every statement runs through SPI in the caller's transaction.
#pragma once

#include "error.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline_exec/envelope.hpp"
#include "pipeline_exec/runnable.hpp"
#include "volumes/access.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ovra {

// The pending work of one batch.
struct PipelineStateEvents {
  std::vector<std::string> source_ids;   // the items to process, one per source (table) or in listing order (volume)
  std::vector<std::int64_t> state_ids;   // the queued events the batch consumes (table sources only)
  std::optional<volumes::ListBatch> batch;  // the listing batch passed in (volume sources only)
};

class StateEventsHandler {
 public:
  // `pipeline` must outlive the handler.
  explicit StateEventsHandler(const Pipeline& pipeline) : pipeline_(pipeline) {}

  // Table: up to batch_size source ids with their event ids (the listing is ignored), after the
  // last key this handler read while any lie there. Volume: the listed entries that are new,
  // changed or marked for retry (a listing is required). Empty: none.
  std::expected<PipelineStateEvents, OVRAError> get_pipeline_state_events(std::optional<volumes::ListBatch> batch);

  // "Pipeline {} found {} rows", at DEBUG1 and at INFO.
  void log_rows_found(std::uint64_t count) const;

  // Table: deletes the consumed events. Volume: records every listed entry as seen in the current
  // run, and the processed ones with their timestamp and without a retry flag. Empty: Done.
  std::expected<BatchStatus, OVRAError> update_pipeline_state_events(std::span<const std::int64_t> state_ids,
                                                                     std::span<const std::string> processed_ids,
                                                                     const std::optional<volumes::ListBatch>& batch) const;

  // A manual run of a volume source: every item's source recorded as seen in the current run (new
  // ones with the empty timestamp text), its retry flag cleared.
  std::expected<void, OVRAError> upsert_volume_state_from_envelope(const Envelope& envelope) const;

  // The members of `source_ids`, in order, that are no item's source id.
  static std::vector<std::string> get_source_ids_not_in_envelope(std::span<const std::string> source_ids,
                                                                 const Envelope& envelope);

  // Deletes these sources' rows from a table destination; `scoped_to_pipeline`: only this
  // pipeline's rows (a knowledge base's vector table shared by several pipelines).
  std::expected<void, OVRAError> delete_destination_values_table(const PipelineDestination& destination,
                                                                 std::span<const std::string> source_ids,
                                                                 bool scoped_to_pipeline) const;
  // The same for the Table intermediate destination of every step.
  std::expected<void, OVRAError> delete_intermediate_destination_values(std::span<const std::string> source_ids) const;

  // The end of a volume pass: the objects this pass did not list lose their destination,
  // intermediate and error-log rows, then their ledger rows.
  std::expected<void, OVRAError> delete_stale_volume_state_and_destinations() const;

  // Whether the pipeline belongs to a knowledge base (its destination rows carry pipeline_id).
  std::expected<bool, OVRAError> destination_is_shared_knowledge_base() const;

  const Pipeline& pipeline() const noexcept { return pipeline_; }

 private:
  const Pipeline& pipeline_;
  // The last key a table batch read in this pass.
  std::optional<std::string> queue_cursor_;
};

}  // namespace ovra
