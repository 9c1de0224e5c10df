// Pipeline: the checks over a pipeline's steps taken together. Server-free.
#pragma once

#include "error.hpp"
#include "pipeline/step_config.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <utility>

namespace ovra {

struct Pipeline {
  // One step as the chain check sees it: its `step_order` and its configuration.
  using ChainStep = std::pair<std::int16_t, PipelineStepOperationConfig>;

  // Each step, in step order, must consume the kind of items the step before it produces; the first
  // pair that does not fit fails with InvalidStepChain. Fewer than two steps always fit.
  static std::expected<void, OVRAError> validate_multistep_chain(std::span<const ChainStep> steps);
};

}  // namespace ovra
