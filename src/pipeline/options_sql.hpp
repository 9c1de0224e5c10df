// A step's options as they arrive from SQL: a JSONB datum read through the depth-bounded reader, so
// that options nested beyond json::max_depth fail as that step's options instead of exhausting the
// stack.
#pragma once

#include "error.hpp"

#include "pg/guard.hpp"

#include <cstdint>
#include <expected>

namespace ovra {

// InvalidStepOptions for `step` with the reader's text ("recursion limit exceeded") on failure.
std::expected<json::Value, OVRAError> read_step_options(Datum jsonb, std::int16_t step);

}  // namespace ovra
