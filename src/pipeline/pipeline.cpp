/*
 * Compares each neighbouring pair of a step chain, output kind against input kind, and reports the
 * first mismatch with both steps.
 */
#include "pipeline/pipeline.hpp"

namespace ovra {

std::expected<void, OVRAError> Pipeline::validate_multistep_chain(std::span<const ChainStep> steps) {
  // Starting at 1 gives each step a predecessor; empty and one-step chains skip the loop.
  for (std::size_t i = 1; i < steps.size(); ++i) {
    const auto& [prev_order, prev] = steps[i - 1];
    const auto& [next_order, next] = steps[i];
    if (prev.output_kind() == next.input_kind()) continue;
    return std::unexpected(OVRAError(error::InvalidStepChain{
        prev.descriptive_display(), next.descriptive_display(), prev_order, next_order,
        std::string(to_string(prev.output_kind())), std::string(to_string(next.input_kind()))}));
  }
  return {};
}

}  // namespace ovra
