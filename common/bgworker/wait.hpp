// How long a background worker waits between two passes.
#pragma once
#include "ovra/cpp_only.hpp"

#include <chrono>
#include <cstdint>

namespace ovra {

// `interval`, or `cap_ms` milliseconds when that is above 0 and shorter (a cap never lengthens a
// wait), in whole milliseconds: the fraction of a millisecond is dropped.
std::chrono::milliseconds effective_wait(std::chrono::nanoseconds interval, std::int32_t cap_ms);

}  // namespace ovra
