// run_pipeline: one pass over a pipeline on demand, in the calling backend and inside the caller's
// transaction, whatever its auto-processing mode. Backend thread only.
#pragma once

#include "error.hpp"
#include "pipeline/pipeline.hpp"

#include <expected>
#include <string>

namespace ovra {

// Checks the definition and the source, then works off a table source batch by batch after
// queueing every key, or reads a volume source whole and runs it as one envelope. The first error
// is returned; the caller's transaction then rolls back everything the pass did.
std::expected<void, OVRAError> run_pipeline(const std::string& pipeline_name);

// The source checks of a table source: the probe (a server error ends the call as itself), then
// existence, the right to read and the two columns, each failure wrapped into ManualExecution.
std::expected<void, OVRAError> check_table_source(const Pipeline& pipeline, const PipelineSourceTable& source);

}  // namespace ovra
