// The fuzzed function of the settings reader (aborts on a broken invariant).
#pragma once

#include <cstddef>
#include <cstdint>

void fuzz_settings_cbor(const std::uint8_t* data, std::size_t size);
