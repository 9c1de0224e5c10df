// The steps of a pipeline being created: the ten (operation, options) slots of create_pipeline
// turned into validated PipelineStep records, and the rows of ovra.pipeline_step that store them.
#pragma once

#include "common/json/record.hpp"
#include "error.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline_common/enums.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace ovra {

inline constexpr std::size_t max_pipeline_steps = 10;

// One of create_pipeline's step arguments: slot k (1-based) is step k whatever the others hold.
// Options of a slot without an operation are ignored.
struct StepSlot {
  std::optional<PipelineStepOperation> operation;
  json::Value options = json::Value::object();
};
using StepSlots = std::array<StepSlot, max_pipeline_steps>;

// The `intermediate_destination` member of a step's options: where the step keeps its own output.
struct IntermediateDestinationConfig {
  bool enabled = false;
  // A bare or schema-qualified name; none: "pipeline_<pipeline>_step_<k>" in the source schema.
  std::optional<std::string> destination;

  static auto json_record() {
    using C = IntermediateDestinationConfig;
    return json::record("IntermediateDestinationConfig", json::required("enabled", &C::enabled),
                        json::field("destination", &C::destination));
  }
  bool operator==(const IntermediateDestinationConfig&) const = default;
};

// The step numbers missing between the first and the last slot that holds an operation.
std::vector<std::int16_t> missing_steps(const StepSlots& slots);

// Takes `intermediate_destination` out of an options object and reads it: none when absent or null;
// an object is read strictly; any other kind is InvalidParameters naming it ("a boolean", ...).
// Options that are not an object are left alone.
std::expected<std::optional<IntermediateDestinationConfig>, OVRAError> take_intermediate_destination(
    json::Value& options);

// The given slots as steps in step order (pipeline id 0): the gap check first, then each step's
// intermediate destination, options and model, the first failure ending the call; a WARNING when
// the last step keeps an intermediate destination. Reads the registry, writes nothing.
std::expected<std::vector<PipelineStep>, OVRAError> create_validated_steps(const std::string& pipeline_name,
                                                                         const std::string& source_schema,
                                                                         const StepSlots& slots);

// Inserts the step's row of ovra.pipeline_step: its options in their stored form and its
// intermediate destination in the five destination columns.
std::expected<void, OVRAError> insert_step_row(const PipelineStep& step);

}  // namespace ovra
