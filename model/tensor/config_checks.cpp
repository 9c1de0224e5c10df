// Range checks of model configurations.
#include "model/tensor/config_checks.hpp"

#include <cmath>
#include <format>
#include <limits>

namespace ovra::model::tensor {

namespace {

// Converting a double beyond the float range to float is undefined, so the range is compared first.
bool finite_float(double value) {
  // 1e39 is a finite double but lies above the float maximum of about 3.4e38, so it is refused;
  // NaN and the infinities fail the first test.
  return std::isfinite(value) && std::fabs(value) <= static_cast<double>(std::numeric_limits<float>::max());
}

}  // namespace

std::expected<void, TensorError> check_size(std::string_view key, std::uint64_t value,
                                            std::uint64_t minimum) {
  // Both ends are included: 2147483648 passes and 2147483649 does not, and a minimum of 0 lets a
  // count of zero through.
  if (value >= minimum && value <= MAX_CONFIG_SIZE) return {};
  return std::unexpected(TensorError{std::format("{} {} is outside the sizes the model can have ({} to {})",
                                                 key, value, minimum, MAX_CONFIG_SIZE),
                                     nullptr});
}

std::expected<void, TensorError> check_sizes(std::initializer_list<ConfigSize> sizes) {
  // Checking stops at the first refusal, so the caller learns of one bad size at a time, in list
  // order; an empty list passes.
  for (const ConfigSize& s : sizes)
    if (auto ok = check_size(s.key, s.value, s.minimum); !ok) return ok;
  return {};
}

std::expected<void, TensorError> check_epsilon(std::string_view key, double value) {
  // Zero passes here, unlike in check_positive, and NaN is already refused by finite_float.
  if (finite_float(value) && value >= 0) return {};
  return std::unexpected(TensorError{std::format("{} {} is not a finite number >= 0", key, value), nullptr});
}

std::expected<void, TensorError> check_positive(std::string_view key, double value) {
  if (finite_float(value) && value > 0) return {};
  return std::unexpected(TensorError{std::format("{} {} is not a finite number > 0", key, value), nullptr});
}

}  // namespace ovra::model::tensor
