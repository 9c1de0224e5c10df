// The process's ggml: its backend modules loaded once, lazily, in a server backend (never in the
// postmaster, which must have no thread: loading OpenBLAS starts threads), with ggml's log and abort
// output routed away from the client. Weights of a safetensors file as ggml tensors, and graphs
// built and computed per call.
#pragma once
#include "ovra/cpp_only.hpp"

#include "model/error/model_error.hpp"
#include "model/tensor/safetensors.hpp"

#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct ggml_context;
struct ggml_tensor;
struct ggml_backend_buffer;
struct ggml_backend_device;

namespace ovra::model::tensor {

// Blocks every signal on the calling thread for its scope. Threads that ggml's OpenMP team and
// OpenBLAS start inherit the mask of the thread that starts them, so loading the modules and
// computing on the server's own thread happen inside one of these.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() noexcept;
  ~AllSignalsBlocked();
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

 private:
  sigset_t old_;
  bool outermost_ = false;
};

// Inside an AllSignalsBlocked scope: lets the signals pending now that the thread accepted before
// the scope reach their handlers, then blocks them again. Work that polls a cancel hook calls this
// first, or a statement timeout or cancel sent to the server's own thread would wait for the end
// of the scope. Nothing outside a scope, or on a thread that blocks those signals anyway.
void admit_pending_signals() noexcept;

// Made on first use: the log and abort callbacks set, the modules of the configured backend
// directory loaded (the best CPU module, the BLAS one, and GGML_BACKEND_PATH's), the BLAS thread
// budget applied.
std::expected<void, TensorError> ensure_ggml_runtime();
// Whether the runtime has been made in this process.
bool ggml_runtime_loaded() noexcept;
// The names of the loaded backend registries ("CPU", "BLAS", ...).
std::vector<std::string> ggml_backend_names();

// The tensors of one weights file as ggml F32 tensors. An F32 tensor whose data lies suitably
// aligned in the mapping is used in place; the others are copied (F16 and BF16 widened).
class WeightStore {
 public:
  static std::expected<WeightStore, TensorError> load(SafetensorsFile file);
  // Holds nothing.
  WeightStore() = default;
  WeightStore(WeightStore&&) noexcept;
  WeightStore& operator=(WeightStore&&) noexcept;
  ~WeightStore();

  // TensorNotFound for a name the file does not hold.
  std::expected<ggml_tensor*, TensorError> get(std::string_view name) const;
  bool zero_copy(std::string_view name) const;
  // The file the weights were loaded from; only on a store that holds some.
  const SafetensorsFile& file() const noexcept { return *file_; }
  // A packed copy (packed_gemm.hpp) of each weight [in, out] of the store, in order, kept with the
  // others. Once per store.
  std::expected<std::vector<ggml_tensor*>, TensorError> pack(std::span<ggml_tensor* const> weights);

 private:
  // Frees the ggml context and buffers; the members stay alive.
  void release() noexcept;
  std::unique_ptr<SafetensorsFile> file_;
  ggml_context* ctx_ = nullptr;
  ggml_backend_buffer* mapped_ = nullptr;
  ggml_backend_buffer* copied_ = nullptr;
  ggml_context* packed_ctx_ = nullptr;
  ggml_backend_buffer* packed_ = nullptr;
  std::map<std::string, std::pair<ggml_tensor*, bool>, std::less<>> tensors_;
};

// One computation: tensors are declared in a no-alloc context, placed by the graph allocator and
// computed on a CPU backend with `n_threads` threads. The host's cancel hook is ggml's abort
// callback. Sizes are checked here, before ggml sees them: ggml ends the process on misuse.
class Graph {
 public:
  explicit Graph(std::size_t max_nodes = 4096);
  ~Graph();
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;

  // For building; null when the context could not be made (compute then fails).
  ggml_context* ctx() const noexcept { return ctx_; }
  // A 32-bit float input of the given ggml shape (innermost first), filled with `values`.
  std::expected<ggml_tensor*, TensorError> input(std::vector<std::int64_t> ne, std::vector<float> values);
  // A 32-bit integer input (token ids, positions).
  std::expected<ggml_tensor*, TensorError> input_i32(std::vector<std::int64_t> ne,
                                                     std::vector<std::int32_t> values);
  // Computes everything `outputs` need and returns each output's values, innermost first. Once per
  // graph.
  std::expected<std::vector<std::vector<float>>, TensorError> compute(std::span<ggml_tensor* const> outputs,
                                                                      int n_threads);

 private:
  struct Input {
    ggml_tensor* tensor;
    std::vector<std::byte> bytes;
  };
  std::expected<ggml_tensor*, TensorError> add_input(int type, std::vector<std::int64_t> ne,
                                                     std::vector<std::byte> bytes, std::size_t count);
  std::size_t max_nodes_;
  bool computed_ = false;
  ggml_context* ctx_ = nullptr;
  std::vector<Input> inputs_;
};

// The CPU budget as ggml's thread count.
int compute_threads() noexcept;

}  // namespace ovra::model::tensor
