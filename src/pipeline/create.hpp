// Defining, changing and removing pipelines: the work behind ovra.create_pipeline,
// ovra.update_pipeline and ovra.delete_pipeline. Everything runs through SPI in the caller's
// transaction, so a failure at any point leaves nothing of the call behind.
#pragma once

#include "error.hpp"
#include "pg/guard.hpp"
#include "pipeline/steps.hpp"
#include "pipeline_common/enums.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

extern "C" {
#include "datatype/timestamp.h"
}

namespace ovra {

// create_pipeline's arguments as plain values; absent ones as none (slot options as the empty
// object).
struct CreatePipelineArgs {
  std::string name;
  std::string source;
  std::optional<std::string> source_key_column;
  std::optional<std::string> source_data_column;
  std::optional<std::string> destination;
  std::optional<PipelineAutoProcessingMode> auto_processing;
  std::optional<std::int32_t> batch_size;
  std::optional<Interval> background_sync_interval;
  std::optional<std::string> owner_role;
  StepSlots steps;
};

// The row create_pipeline answers: the final destination.
struct CreatePipelineResult {
  std::string name;
  std::string destination_type;
  std::string destination_schema;
  std::string destination;
  std::optional<std::string> destination_key_column;
  std::optional<std::string> destination_data_column;
};

std::expected<CreatePipelineResult, OVRAError> create_pipeline(CreatePipelineArgs args);

// Changes the given run settings of a pipeline; an unknown name fails whatever is given.
std::expected<void, OVRAError> update_pipeline(const std::string& name,
                                               std::optional<PipelineAutoProcessingMode> auto_processing,
                                               std::optional<std::int32_t> batch_size,
                                               std::optional<Interval> background_sync_interval);

// Removes a pipeline with the objects it created; volume files and a knowledge base's vector
// table that other pipelines still use stay.
std::expected<void, OVRAError> delete_pipeline(const std::string& name);

}  // namespace ovra
