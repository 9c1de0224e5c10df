// Pipeline: one pipeline definition as the registry holds it, its source, destination and steps,
// and the checks over a pipeline's steps taken together. The records and the chain check are
// server-free; the loaders that read them from the registry are in registry.cpp.
#pragma once

#include "error.hpp"
#include "pipeline/step_config.hpp"
#include "pipeline_common/enums.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace ovra {

namespace pg {
struct SpiRow;
}

// A table source. `key_is_integer`: the key column is smallint, integer or bigint, so the keys of a
// batch are bound as bigint[].
struct PipelineSourceTable {
  std::string schema;
  std::string table;
  std::string key_column;
  std::string data_column;
  bool key_is_integer = false;
  bool operator==(const PipelineSourceTable&) const = default;
};
struct PipelineSourceVolume {
  std::string schema;
  std::string volume;
  bool operator==(const PipelineSourceVolume&) const = default;
};
// No source: the pipelines of semantic knowledge bases.
struct PipelineSourceEmpty {
  bool operator==(const PipelineSourceEmpty&) const = default;
};
using PipelineSource = std::variant<PipelineSourceTable, PipelineSourceVolume, PipelineSourceEmpty>;

struct PipelineDestinationTable {
  std::string schema;
  std::string table;
  std::string key_column;
  std::string data_column;
  bool operator==(const PipelineDestinationTable&) const = default;
};
struct PipelineDestinationVolume {
  std::string schema;
  std::string volume;
  bool operator==(const PipelineDestinationVolume&) const = default;
};
struct PipelineDestinationEmpty {
  bool operator==(const PipelineDestinationEmpty&) const = default;
};
using PipelineDestination = std::variant<PipelineDestinationTable, PipelineDestinationVolume, PipelineDestinationEmpty>;

// One Table intermediate destination, as retrieval reads it.
struct IntermediateStepQueryMetadata {
  std::int16_t step_order = 0;
  std::string operation;
  std::string destination_schema;
  std::string destination_table;
  std::string destination_data_column;
  bool operator==(const IntermediateStepQueryMetadata&) const = default;
};

struct PipelineStep {
  // 0 while a pipeline being created has no registry row yet.
  std::int32_t pipeline_id = 0;
  std::int16_t step_order = 0;
  PipelineStepOperationConfig config;
  std::optional<PipelineDestination> intermediate_destination;

  // One row of the step queries (pipeline_id, step_order, operation_text, options and the five
  // destination columns) read into a step; the options through the operation's strict reader.
  static std::expected<PipelineStep, OVRAError> try_from(const pg::SpiRow& row);
  // The step's own destination from the five destination columns of its row; none when the row
  // names no kind, or a Table without key or data column.
  static std::expected<std::optional<PipelineDestination>, OVRAError> get_intermediate_destination(
      const pg::SpiRow& row);
};

struct Pipeline {
  std::int32_t id = 0;
  std::string name;
  PipelineAutoProcessingMode auto_processing = PipelineAutoProcessingMode::Disabled;
  std::uint32_t owner_role = 0;  // the role's OID
  std::uint64_t batch_size = 1;  // at least 1
  std::chrono::duration<double> background_sync_interval{0};
  PipelineSource source = PipelineSourceEmpty{};
  PipelineDestination destination = PipelineDestinationEmpty{};

  // One row of the registry query read into a pipeline. A table source whose key type cannot be
  // told (the table is gone, unreadable, or lacks the column) still loads, with text keys, so that
  // a broken pipeline can be updated and deleted.
  static std::expected<Pipeline, OVRAError> try_from(const pg::SpiRow& row);

  // The loaders: SQL through SPI in the caller's transaction. Once the transaction has written
  // (creation reloading what it wrote) they read with a fresh snapshot.
  static std::expected<Pipeline, OVRAError> get_by_name(const std::string& name);
  static std::expected<Pipeline, OVRAError> get_by_id(std::int32_t id);
  // In ascending step order; none for a pipeline without steps or an unknown name.
  static std::expected<std::vector<PipelineStep>, OVRAError> get_steps(const std::string& name);
  // The lowest and the highest step, the same step twice for a one-step pipeline.
  static std::expected<std::pair<PipelineStep, PipelineStep>, OVRAError> get_first_and_last_steps(
      const std::string& name);
  // The Table intermediate destinations of the pipeline's steps before its last, in step order.
  static std::expected<std::vector<IntermediateStepQueryMetadata>, OVRAError> get_intermediate_destinations(
      std::int32_t pipeline_id);

  // One step as the chain check sees it: its `step_order` and its configuration.
  using ChainStep = std::pair<std::int16_t, PipelineStepOperationConfig>;

  // Each step, in step order, must consume the kind of items the step before it produces; the first
  // pair that does not fit fails with InvalidStepChain. Fewer than two steps always fit.
  static std::expected<void, OVRAError> validate_multistep_chain(std::span<const ChainStep> steps);
};

// The ids of the pipelines in Background mode, read in a transaction of its own; a failure is
// logged as a WARNING and gives none. Background workers only: anywhere else it is an internal
// error.
std::vector<std::int32_t> get_pipeline_ids_with_background_processing();

}  // namespace ovra
