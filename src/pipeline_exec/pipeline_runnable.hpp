// PipelineRunnable: the Runnable of every pipeline with a table or volume source. One batch reads
// its values from the source (the queued keys of a table, the selected objects of a listing batch),
// runs them through the executor, logs the items that failed to read, removes the outputs of
// sources that gave no item and records the batch in the state table. Backend thread only, inside
// the driver's transaction.
#pragma once

#include "error.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/step_config.hpp"
#include "pipeline_exec/envelope.hpp"
#include "pipeline_exec/runnable.hpp"
#include "pipeline_exec/state_events.hpp"
#include "volumes/access.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ovra {

// A selected item whose value failed to read. `type_mismatch`: the source column's SQL type is not
// the one the first step reads (told by the result column's type, never by the message).
struct SourceReadError {
  std::string source_id;
  std::string message;
  bool type_mismatch = false;
};

// What get_batch_values read for one batch.
struct BatchValues {
  Envelope envelope;                     // Text or Bytes, one item per value read, no part ids
  std::vector<std::int64_t> state_ids;   // the events the batch consumes (table sources)
  std::vector<std::string> source_ids;   // the source ids selected for the batch
  std::vector<SourceReadError> read_errors;
  std::optional<volumes::ListBatch> listing;
  std::optional<OVRAError> source_error;  // the source column has the wrong type for the first step
};

class PipelineRunnable final : public Runnable {
 public:
  // `pipeline` must outlive the runnable; the steps are Pipeline::get_first_and_last_steps'.
  PipelineRunnable(const Pipeline& pipeline, PipelineStep first_step, PipelineStep last_step)
      : pipeline_(pipeline), first_step_(std::move(first_step)), last_step_(std::move(last_step)),
        state_events_(pipeline) {}

  std::expected<BatchStatus, OVRAError> run_batch(std::optional<volumes::ListBatch> listing) override;
  std::expected<void, OVRAError> finalize() override;

  std::expected<BatchValues, OVRAError> get_batch_values(std::optional<volumes::ListBatch> listing);
  // The whole source at once, for run_pipeline: a volume's files as strict UTF-8 for Text kind.
  std::expected<Envelope, OVRAError> get_all_values();

  const Pipeline& pipeline() const noexcept { return pipeline_; }
  const PipelineStep& first_step() const noexcept { return first_step_; }
  const PipelineStep& last_step() const noexcept { return last_step_; }
  const StateEventsHandler& state_events() const noexcept { return state_events_; }

 private:
  const Pipeline& pipeline_;
  PipelineStep first_step_;
  PipelineStep last_step_;
  StateEventsHandler state_events_;
};

// The value kind the first step wants of the source: Text or Bytes.
EnvelopeType first_step_input_kind(const PipelineStepOperationConfig& config);

// A read error that shows the source column has an SQL type the first step cannot take:
// PipelineSourceTypeMismatch naming the column, its type and what the step expects. None for any
// other error, and for a source that is not a table.
std::optional<OVRAError> try_translate_source_oid_mismatch(const SourceReadError& error, const PipelineSource& source,
                                                           const PipelineStepOperationConfig& config);

// The object store of a volume source (a volume-layer failure is "unable to initialize source
// volume: ..."); a source without schema or name is MissingValue.
std::expected<volumes::StoreHandle, OVRAError> build_object_store(const PipelineSource& source);

}  // namespace ovra
