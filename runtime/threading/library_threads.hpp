// Thread budgets handed to libraries that keep threads of their own: llama.cpp contexts and the
// BLAS library under the tensor framework (OpenBLAS).
#pragma once
#include "ovra/cpp_only.hpp"

#include <cstdint>
#include <optional>

namespace ovra::runtime::threading {

namespace llamacpp_threads {
// Stored for llama.cpp contexts created afterwards.
void set_effective_thread_limit(std::uint32_t count) noexcept;
// None while nothing (or 0) is stored; contexts then use 1 thread.
std::optional<std::uint32_t> get_effective_thread_limit() noexcept;
}  // namespace llamacpp_threads

// Records the BLAS thread count and, when OpenBLAS is already loaded in this process, passes it on.
// OpenBLAS is never loaded from here: loading it starts its threads, which the postmaster must not
// have. Whoever loads it later applies the stored count with apply_blas_threads().
void set_mkl_threads(std::int32_t count) noexcept;
// Records the count only (the postmaster).
void store_mkl_threads(std::int32_t count) noexcept;
// The stored count; 0 while none was stored.
std::int32_t stored_mkl_threads() noexcept;
// Passes the stored count to OpenBLAS when it is loaded; true when it was.
bool apply_blas_threads() noexcept;

}  // namespace ovra::runtime::threading
