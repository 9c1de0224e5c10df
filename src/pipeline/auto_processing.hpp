// What a pipeline's auto-processing mode installs on its table source: the runtime-state row, a
// trigger function and row trigger (Live runs each written row through the pipeline, Background
// queues its key in the state table), and the queueing of keys already present.
#pragma once

#include "error.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline_common/enums.hpp"

#include <expected>

namespace ovra {

// Inserts the pipeline's runtime-state row if missing, then sets `mode`.
std::expected<void, OVRAError> create_auto_processing(Pipeline& pipeline, PipelineAutoProcessingMode mode);

// Installs what `mode` needs and records the mode in the registry and in `pipeline`. The previous
// mode's artifacts stay: a mode change calls remove_auto_processing_artifacts first. Live is
// refused for a volume destination, then for a volume source, before anything is written.
std::expected<void, OVRAError> set_auto_processing_mode(Pipeline& pipeline, PipelineAutoProcessingMode mode);

// Drops the trigger, then the trigger function, of the pipeline's current mode.
std::expected<void, OVRAError> remove_auto_processing_artifacts(const Pipeline& pipeline);

// Queues in the state table every key of the source (and, for a table destination, of the
// destination) that is neither queued nor in the error log.
std::expected<void, OVRAError> generate_state_events(const Pipeline& pipeline, const PipelineSourceTable& source);

}  // namespace ovra
