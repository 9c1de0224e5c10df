// llama.cpp and BLAS thread budgets.
#include "runtime/threading/library_threads.hpp"

#include <dlfcn.h>

#include <atomic>

namespace ovra::runtime::threading {

namespace llamacpp_threads {

namespace {
// Keeps two process-wide thread counts in atomics, so they can be set and read from different
// threads without a lock. The llama.cpp count is only held for readers to fetch, while the BLAS
// count can also be pushed into a loaded OpenBLAS.
std::atomic<std::uint32_t> LLAMACPP_THREADS{0};
}

void set_effective_thread_limit(std::uint32_t count) noexcept { LLAMACPP_THREADS.store(count); }

std::optional<std::uint32_t> get_effective_thread_limit() noexcept {
  std::uint32_t n = LLAMACPP_THREADS.load();
  if (n == 0) return std::nullopt;
  return n;
}

}  // namespace llamacpp_threads

namespace {
std::atomic<std::int32_t> BLAS_THREADS{0};
}

void store_mkl_threads(std::int32_t count) noexcept { BLAS_THREADS.store(count); }

std::int32_t stored_mkl_threads() noexcept { return BLAS_THREADS.load(); }

bool apply_blas_threads() noexcept {
  std::int32_t count = BLAS_THREADS.load();
  if (count <= 0) return false;
  // Looked up among the libraries already loaded, never loaded here.
  using SetThreads = void (*)(int);
  // RTLD_DEFAULT searches the global symbol scope, so a copy opened with RTLD_LOCAL is not found
  // and counts as not loaded.
  auto set = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"));
  if (!set) return false;
  set(count);
  return true;
}

void set_mkl_threads(std::int32_t count) noexcept {
  store_mkl_threads(count);
  apply_blas_threads();
}

}  // namespace ovra::runtime::threading
