// ggml, loaded once per process, and the weights and graphs of the local models on it.
#include "model/tensor/ggml_runtime.hpp"

#include "model/adapter/llamacpp/logs.hpp"
#include "runtime/host/hooks.hpp"
#include "model/tensor/fused_ops.hpp"
#include "model/tensor/packed_gemm.hpp"
#include "runtime/threading/cpu_threads.hpp"
#include "runtime/threading/library_threads.hpp"

#include <dlfcn.h>
#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <format>
#include <limits>
#include <mutex>
#include <unordered_set>

#ifndef OVRA_GGML_BACKEND_DIR
#error "OVRA_GGML_BACKEND_DIR: the directory of ggml's backend modules, found when the build is configured"
#endif

namespace ovra::model::tensor {

namespace {

// Held for the whole load, so a second thread waits instead of loading twice. The pointers below
// are written under it and read without it, which works because their readers run after
// ensure_ggml_runtime has succeeded.
std::mutex RUNTIME_MUTEX;
bool RUNTIME_LOADED = false;
ggml_backend_dev_t CPU_DEVICE = nullptr;
// This and the abort setter stay null when the CPU module does not offer the function, so
// Graph::compute tests each before calling it.
ggml_backend_set_n_threads_t SET_N_THREADS = nullptr;
ggml_backend_set_abort_callback_t SET_ABORT_CALLBACK = nullptr;

// ggml's own messages go to standard error (the server log) only when llama.cpp's logs are on.
void log_callback(ggml_log_level, const char* text, void*) {
  if (adapter::llamacpp::llamacpp_logs_enabled() && text) std::fputs(text, stderr);
}

// ggml is about to end the process: the reason is all that can still be left behind.
void abort_callback(const char* message) {
  std::fprintf(stderr, "ggml: %s\n", message ? message : "aborted");
  std::fflush(stderr);
}

// ggml calls it on the thread that computes, between operations.
bool cancel_callback(void*) {
  // Graph::compute runs with signals blocked, so a handler that requests cancellation could not
  // run on this thread otherwise. Admitting signals first lets the next line see such a request at
  // once; returning true makes ggml stop with GGML_STATUS_ABORTED.
  admit_pending_signals();
  return runtime::host::cancel::is_canceled();
}

TensorError error(std::string text) { return TensorError{std::move(text), nullptr}; }

struct BackendFree {
  void operator()(ggml_backend_t b) const { ggml_backend_free(b); }
};
struct GallocrFree {
  void operator()(ggml_gallocr_t g) const { ggml_gallocr_free(g); }
};

// A ggml shape from a row-major one: innermost first, at most four dimensions.
std::expected<std::vector<std::int64_t>, TensorError> ggml_shape(const std::vector<std::uint64_t>& shape,
                                                                 std::string_view name) {
  if (shape.size() > GGML_MAX_DIMS)
    return std::unexpected(error(std::format("tensor {} has {} dimensions, at most {} are supported", name,
                                             shape.size(), GGML_MAX_DIMS)));
  std::vector<std::int64_t> ne;
  // Walking backwards swaps the order of dimensions without moving data: a row-major [49408, 512]
  // becomes {512, 49408}, with the 512 adjacent values still innermost.
  for (auto it = shape.rbegin(); it != shape.rend(); ++it) {
    // ggml counts in signed 64-bit integers, so a larger dimension would turn negative in the
    // cast.
    if (*it > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected(error(std::format("tensor {} is too large", name)));
    ne.push_back(static_cast<std::int64_t>(*it));
  }
  // A scalar has no dimensions in the file; it becomes a vector of one element.
  if (ne.empty()) ne.push_back(1);
  return ne;
}

}  // namespace

// The mask of this thread before its outermost AllSignalsBlocked scope.
thread_local const sigset_t* OPEN_MASK = nullptr;

AllSignalsBlocked::AllSignalsBlocked() noexcept {
  sigset_t all;
  sigfillset(&all);
  // The previous mask goes to old_ even in a nested scope, where it is the mask with signals
  // already blocked, so each scope restores exactly what it found.
  pthread_sigmask(SIG_BLOCK, &all, &old_);
  // Only the outermost scope publishes its old_, since a nested scope's saved mask would admit
  // nothing. OPEN_MASK points into that object, so scopes must end on their own thread in reverse
  // order of creation.
  if (!OPEN_MASK) {
    OPEN_MASK = &old_;
    outermost_ = true;
  }
}

AllSignalsBlocked::~AllSignalsBlocked() {
  // Cleared before the mask is restored: pending signals can be delivered inside the next call,
  // and a handler that reaches admit_pending_signals then finds no open scope and returns.
  if (outermost_) OPEN_MASK = nullptr;
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

void admit_pending_signals() noexcept {
  // Outside an AllSignalsBlocked scope signals arrive normally and there is nothing to admit.
  if (!OPEN_MASK) return;
  sigset_t pending;
  if (sigpending(&pending) != 0) return;
  bool admitted = false;
  // Looks for a signal that is pending and that the thread accepted before the outermost scope.
  // One the thread had blocked itself does not count, so the two mask changes below are skipped
  // when they would deliver nothing.
  for (int s = 1; s < NSIG && !admitted; ++s) admitted = sigismember(&pending, s) == 1 && sigismember(OPEN_MASK, s) == 0;
  if (!admitted) return;
  sigset_t blocked;
  // The mask found here is saved and put back right after, so the caller's scope stays in force
  // once the handlers have run.
  pthread_sigmask(SIG_SETMASK, OPEN_MASK, &blocked);  // the handlers run here
  pthread_sigmask(SIG_SETMASK, &blocked, nullptr);
}

std::expected<void, TensorError> ensure_ggml_runtime() {
  std::lock_guard lock(RUNTIME_MUTEX);
  // A failed load leaves the flag false, so a later call tries again; after success a call costs
  // only the lock.
  if (RUNTIME_LOADED) return {};
  // Threads inherit the mask of the thread that creates them, so those that the libraries start
  // from here during loading do not take signals meant for the process.
  AllSignalsBlocked block;
  // Both callbacks are set before the modules load, so that messages from loading already pass
  // through them.
  ggml_log_set(log_callback, nullptr);
  ggml_set_abort_callback(abort_callback);
  // An explicit directory: the default search would also look in the working directory, which in a
  // server is the data directory.
  if (ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU) == nullptr)
    ggml_backend_load_all_from_path(OVRA_GGML_BACKEND_DIR);
  // Asked again because the load above may just have registered the device; it is still null if no
  // CPU module was found.
  ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
  if (!cpu)
    return std::unexpected(
        error(std::format("no CPU backend of ggml could be loaded from {}", OVRA_GGML_BACKEND_DIR)));
  ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(cpu);
  // The CPU module is loaded, not linked: its own functions are looked up in it.
  SET_N_THREADS = reinterpret_cast<ggml_backend_set_n_threads_t>(
      ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
  SET_ABORT_CALLBACK = reinterpret_cast<ggml_backend_set_abort_callback_t>(
      ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_abort_callback"));
  // The BLAS module brings OpenBLAS in privately; made visible, it takes the stored thread budget.
  if (void* blas = dlopen("libopenblas.so.0", RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL)) {
    bind_openblas(blas);
    // RTLD_NOLOAD finds a library already in the process but still takes a reference, which is
    // given back here. The functions bind_openblas looked up remain usable because the module that
    // brought OpenBLAS in holds its own reference.
    dlclose(blas);
  }
  runtime::threading::apply_blas_threads();
  // Set last, together with the flag, so that the error return above leaves no device behind.
  CPU_DEVICE = cpu;
  RUNTIME_LOADED = true;
  return {};
}

bool ggml_runtime_loaded() noexcept {
  // Waits while another thread is loading, and so answers for the finished load.
  std::lock_guard lock(RUNTIME_MUTEX);
  return RUNTIME_LOADED;
}

std::vector<std::string> ggml_backend_names() {
  // Lists what is registered now and does not load the runtime itself.
  std::vector<std::string> out;
  for (std::size_t i = 0; i < ggml_backend_reg_count(); ++i)
    out.emplace_back(ggml_backend_reg_name(ggml_backend_reg_get(i)));
  return out;
}

int compute_threads() noexcept {
  std::size_t n = runtime::threading::get_effective_thread_limit();
  // A limit of 0 becomes 1 and one of 4096 becomes 1024, so the result is a usable thread count
  // that fits an int.
  return static_cast<int>(std::clamp<std::size_t>(n, 1, 1024));
}

// --- weights ------------------------------------------------------------------------------------

WeightStore::WeightStore(WeightStore&& o) noexcept
    : file_(std::move(o.file_)),
      ctx_(std::exchange(o.ctx_, nullptr)),
      mapped_(std::exchange(o.mapped_, nullptr)),
      copied_(std::exchange(o.copied_, nullptr)),
      packed_ctx_(std::exchange(o.packed_ctx_, nullptr)),
      packed_(std::exchange(o.packed_, nullptr)),
      tensors_(std::move(o.tensors_)) {}

WeightStore& WeightStore::operator=(WeightStore&& o) noexcept {
  if (this != &o) {
    // The old buffers go before file_ is replaced, because mapped_ lies over the old file's
    // mapping. The self-assignment test matters for the same step: release would otherwise free
    // the very buffers about to be moved.
    release();
    file_ = std::move(o.file_);
    ctx_ = std::exchange(o.ctx_, nullptr);
    mapped_ = std::exchange(o.mapped_, nullptr);
    copied_ = std::exchange(o.copied_, nullptr);
    packed_ctx_ = std::exchange(o.packed_ctx_, nullptr);
    packed_ = std::exchange(o.packed_, nullptr);
    tensors_ = std::move(o.tensors_);
  }
  return *this;
}

WeightStore::~WeightStore() { release(); }

// Frees the buffers and tensor contexts but leaves file_ to its owner: the destructor destroys it
// after this body and move assignment replaces it afterwards. The pointers are nulled so that a
// second call frees nothing.
void WeightStore::release() noexcept {
  if (mapped_) ggml_backend_buffer_free(mapped_);
  if (copied_) ggml_backend_buffer_free(copied_);
  if (packed_) ggml_backend_buffer_free(packed_);
  if (ctx_) ggml_free(ctx_);
  if (packed_ctx_) ggml_free(packed_ctx_);
  mapped_ = copied_ = packed_ = nullptr;
  ctx_ = packed_ctx_ = nullptr;
}

// Copies each weight into the layout packed_product_add reads and returns the copies in the order
// of `weights`. The store owns them, so they live as long as its buffers. The weights must be
// two-dimensional float tensors with their data in place, since pack_weight reads it directly.
std::expected<std::vector<ggml_tensor*>, TensorError> WeightStore::pack(std::span<ggml_tensor* const> weights) {
  if (packed_ctx_) return std::unexpected(error("the weights are packed already"));
  // The final `true` is no_alloc: the context holds tensor descriptions only, and the data goes
  // into one buffer sized below.
  packed_ctx_ = ggml_init({ggml_tensor_overhead() * (weights.size() + 1), nullptr, true});
  if (!packed_ctx_) return std::unexpected(error("cannot allocate the packed weights' tensor context"));
  ggml_backend_buffer_type_t buft = ggml_backend_dev_buffer_type(CPU_DEVICE);
  const std::size_t align = ggml_backend_buft_get_alignment(buft);
  std::vector<ggml_tensor*> packed;
  std::size_t bytes = 0;
  for (const ggml_tensor* w : weights) {
    packed.push_back(ggml_new_tensor_1d(packed_ctx_, GGML_TYPE_F32, packed_floats(w->ne[0], w->ne[1])));
    // Each size is rounded up to the alignment, so 100 bytes take 128 when it is 32. The placing
    // loop advances by the same rounded sizes; if the two differed, the last weight could pass the
    // end of the buffer.
    bytes += GGML_PAD(ggml_nbytes(packed.back()), align);
  }
  // An empty list needs no buffer.
  if (bytes == 0) return packed;
  packed_ = ggml_backend_buft_alloc_buffer(buft, bytes);
  if (!packed_) return std::unexpected(error(std::format("cannot allocate {} bytes for the packed weights", bytes)));
  auto* base = static_cast<char*>(ggml_backend_buffer_get_base(packed_));
  std::size_t offset = 0;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    if (ggml_backend_tensor_alloc(packed_, packed[i], base + offset) != GGML_STATUS_SUCCESS)
      return std::unexpected(error("cannot place a packed weight"));
    offset += GGML_PAD(ggml_nbytes(packed[i]), align);
    // The tensor must be placed first, because its data pointer is the destination here.
    pack_weight(static_cast<const float*>(weights[i]->data), weights[i]->ne[0], weights[i]->ne[1],
                static_cast<float*>(packed[i]->data));
  }
  return packed;
}

// Works in two passes: the first creates a tensor per float entry and decides whether it can use
// the file's mapping, the second places them once the buffers exist. On an error return the partly
// built store releases what it had acquired.
std::expected<WeightStore, TensorError> WeightStore::load(SafetensorsFile file) {
  if (auto rt = ensure_ggml_runtime(); !rt) return std::unexpected(rt.error());
  AllSignalsBlocked block;
  WeightStore store;
  // On the heap, so that `f` and the tensors over its mapping are unaffected when the store itself
  // is moved.
  store.file_ = std::make_unique<SafetensorsFile>(std::move(file));
  const SafetensorsFile& f = *store.file_;
  std::vector<std::string> names;
  for (auto& name : f.names()) {
    auto view = f.tensor(name);
    if (!view) return std::unexpected(view.error());
    // Integer buffers (position ids and the like) are not weights of a float graph.
    if (view->dtype == Dtype::F32 || view->dtype == Dtype::F16 || view->dtype == Dtype::BF16)
      names.push_back(name);
  }
  // Room for one description per name plus one spare; with no_alloc set, no weight data is taken
  // from this context.
  ggml_init_params params{ggml_tensor_overhead() * (names.size() + 1), nullptr, true};
  store.ctx_ = ggml_init(params);
  if (!store.ctx_) return std::unexpected(error("cannot allocate the weights' tensor context"));

  ggml_backend_buffer_type_t buft = ggml_backend_dev_buffer_type(CPU_DEVICE);
  const std::size_t align = ggml_backend_buft_get_alignment(buft);
  ggml_backend_dev_props props{};
  ggml_backend_dev_get_props(CPU_DEVICE, &props);
  auto whole = f.mapping();
  struct Placed {
    ggml_tensor* t;
    std::string name;
    bool zero_copy;
  };
  std::vector<Placed> placed;
  std::size_t copied_bytes = 0;
  for (const auto& name : names) {
    auto view = f.tensor(name);
    auto ne = ggml_shape(view->shape, name);
    if (!ne) return std::unexpected(ne.error());
    // The graph sees F32 whatever the file holds, so the size is that of the converted values: a
    // 512 by 512 F16 tensor has 524288 bytes in the file and needs 1048576 here.
    ggml_tensor* t = ggml_new_tensor(store.ctx_, GGML_TYPE_F32, static_cast<int>(ne->size()), ne->data());
    // Cut to ggml's limit including the terminating zero. Lookups use the full name in tensors_,
    // so two long names with the same beginning stay distinct.
    ggml_set_name(t, name.substr(0, GGML_MAX_NAME - 1).c_str());
    // The mapping serves directly only if the device accepts host memory, the values are F32
    // already and their address meets the alignment. An F32 tensor that starts 4 bytes past an
    // aligned address is copied like an F16 one.
    bool zero_copy = props.caps.buffer_from_host_ptr && view->dtype == Dtype::F32 &&
                     reinterpret_cast<std::uintptr_t>(view->data.data()) % align == 0;
    if (!zero_copy && ggml_nbytes(t) > 0) copied_bytes += GGML_PAD(ggml_nbytes(t), align);
    placed.push_back({t, name, zero_copy});
  }
  if (std::ranges::any_of(placed, [](const Placed& p) { return p.zero_copy; })) {
    // One buffer covers the whole mapping, and each zero-copy tensor later takes its own address
    // inside it. Nothing is copied, so file_ must outlive mapped_. The cast is there for ggml's
    // signature; load writes nothing through this buffer.
    store.mapped_ = ggml_backend_dev_buffer_from_host_ptr(CPU_DEVICE, const_cast<std::byte*>(whole.data()),
                                                          whole.size(), whole.size());
    if (!store.mapped_) return std::unexpected(error("cannot hand the weights' mapping to ggml"));
  }
  if (copied_bytes > 0) {
    store.copied_ = ggml_backend_buft_alloc_buffer(buft, copied_bytes);
    if (!store.copied_)
      return std::unexpected(error(
          std::format("cannot allocate {} bytes for the weights of {}", copied_bytes, f.path().string())));
  }
  std::size_t offset = 0;
  for (auto& p : placed) {
    if (ggml_nbytes(p.t) == 0) {
      // Nothing to place: an empty tensor has no data, and ggml reads none.
    } else if (p.zero_copy) {
      auto view = f.tensor(p.name);
      if (ggml_backend_tensor_alloc(store.mapped_, p.t, const_cast<std::byte*>(view->data.data())) !=
          GGML_STATUS_SUCCESS)
        return std::unexpected(error(std::format("cannot place tensor {}", p.name)));
    } else {
      auto* base = static_cast<char*>(ggml_backend_buffer_get_base(store.copied_));
      if (ggml_backend_tensor_alloc(store.copied_, p.t, base + offset) != GGML_STATUS_SUCCESS)
        return std::unexpected(error(std::format("cannot place tensor {}", p.name)));
      // Must advance by the same padded size that was added to copied_bytes, or the tensors would
      // not fit the buffer.
      offset += GGML_PAD(ggml_nbytes(p.t), align);
      // Converted one tensor at a time, so the temporary values in memory are those of a single
      // tensor, not of the whole file.
      auto values = f.to_f32(p.name);
      if (!values) return std::unexpected(values.error());
      ggml_backend_tensor_set(p.t, values->data(), 0, values->size() * sizeof(float));
    }
    // Empty tensors are entered too, so get finds them although they were never placed.
    store.tensors_.emplace(p.name, std::pair(p.t, p.zero_copy));
  }
  return store;
}

std::expected<ggml_tensor*, TensorError> WeightStore::get(std::string_view name) const {
  auto it = tensors_.find(name);
  if (it != tensors_.end()) return it->second.first;
  // A store that was never loaded, or has been moved from, has no file to ask.
  if (!file_)
    return std::unexpected(
        TensorError{std::format("cannot find tensor {}", name), nullptr, TensorErrorKind::TensorNotFound});
  // Not among the float tensors, so the file decides which error fits: its own if it cannot supply
  // the name, otherwise the one below, because load kept only F32, F16 and BF16.
  if (auto view = file_->tensor(name); !view) return std::unexpected(view.error());
  return std::unexpected(
      error(std::format("tensor {} of {} is not a floating-point tensor", name, file_->path().string())));
}

bool WeightStore::zero_copy(std::string_view name) const {
  // An unknown name gives false, just as a copied tensor does.
  auto it = tensors_.find(name);
  return it != tensors_.end() && it->second.second;
}

// --- graphs -------------------------------------------------------------------------------------

Graph::Graph(std::size_t max_nodes) : max_nodes_(max_nodes) {
  // Two descriptions per node allow max_nodes operations and as many leaves, the limits compute
  // checks, plus the graph structure itself: 1000 nodes reserve 2000 descriptions. A constructor
  // cannot return an error, so a null ctx_ is reported by add_input and compute.
  ggml_init_params params{
      ggml_tensor_overhead() * max_nodes * 2 + ggml_graph_overhead_custom(max_nodes, false), nullptr, true};
  ctx_ = ggml_init(params);
}

Graph::~Graph() {
  if (ctx_) ggml_free(ctx_);
}

std::expected<ggml_tensor*, TensorError> Graph::add_input(int type, std::vector<std::int64_t> ne,
                                                          std::vector<std::byte> bytes, std::size_t count) {
  if (!ctx_) return std::unexpected(error("cannot allocate a graph context"));
  if (ne.empty() || ne.size() > GGML_MAX_DIMS)
    return std::unexpected(error(std::format("an input of {} dimensions", ne.size())));
  // The product is checked for overflow at each step; a wrapped product could otherwise equal
  // `count` by chance.
  std::uint64_t n = 1;
  for (auto d : ne)
    if (d <= 0 || __builtin_mul_overflow(n, static_cast<std::uint64_t>(d), &n))
      return std::unexpected(error("an input with an empty or oversized dimension"));
  if (n != count)
    return std::unexpected(error(std::format("an input of {} elements was given {} values", n, count)));
  ggml_tensor* t =
      ggml_new_tensor(ctx_, static_cast<ggml_type>(type), static_cast<int>(ne.size()), ne.data());
  // compute writes the inputs before the first operation runs, so their memory must not double as
  // space for an earlier intermediate result. The mark tells ggml's allocator to keep them apart.
  ggml_set_input(t);
  // The tensor has no memory until compute allocates the graph, so the bytes wait here.
  inputs_.push_back({t, std::move(bytes)});
  return t;
}

std::expected<ggml_tensor*, TensorError> Graph::input(std::vector<std::int64_t> ne,
                                                      std::vector<float> values) {
  // An empty vector ends in an error: the dimensions are at least 1 each, so their product cannot
  // equal a count of 0.
  std::vector<std::byte> bytes(values.size() * sizeof(float));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return add_input(GGML_TYPE_F32, std::move(ne), std::move(bytes), values.size());
}

std::expected<ggml_tensor*, TensorError> Graph::input_i32(std::vector<std::int64_t> ne,
                                                          std::vector<std::int32_t> values) {
  std::vector<std::byte> bytes(values.size() * sizeof(std::int32_t));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return add_input(GGML_TYPE_I32, std::move(ne), std::move(bytes), values.size());
}

std::expected<std::vector<std::vector<float>>, TensorError> Graph::compute(
    std::span<ggml_tensor* const> outputs, int n_threads) {
  if (!ctx_) return std::unexpected(error("cannot allocate a graph context"));
  // The context holds room for one graph; a second would overflow it, which ggml does not survive.
  if (computed_) return std::unexpected(error("a graph is computed once"));
  // Set before the work, so a failed attempt uses up the graph too; it may already have taken room
  // in the context.
  computed_ = true;
  if (auto rt = ensure_ggml_runtime(); !rt) return std::unexpected(rt.error());
  for (ggml_tensor* out : outputs)
    if (!out || out->type != GGML_TYPE_F32)
      return std::unexpected(error("a graph output that is not a float tensor"));
  // ggml ends the process when a graph outgrows its size: count what the outputs reach first.
  std::size_t nodes = 0, leafs = 0;
  // Follows the sources back from the outputs with an explicit stack, so a deep graph does not
  // deepen the call stack.
  std::unordered_set<const ggml_tensor*> seen;
  std::vector<const ggml_tensor*> stack(outputs.begin(), outputs.end());
  while (!stack.empty()) {
    const ggml_tensor* t = stack.back();
    stack.pop_back();
    // A tensor used by several operations is reached several times but counted once.
    if (!seen.insert(t).second) continue;
    // Tensors without an operation, such as inputs and weights, are leaves; each kind has its own
    // limit of max_nodes_.
    ++(t->op == GGML_OP_NONE ? leafs : nodes);
    for (const ggml_tensor* src : t->src)
      if (src) stack.push_back(src);
  }
  if (nodes > max_nodes_ || leafs > max_nodes_)
    return std::unexpected(
        error(std::format("a graph of {} operations and {} leaves, more than the {} it was made for", nodes,
                          leafs, max_nodes_)));
  // Covers the rest of the function, so threads started for the computation inherit the blocked
  // mask. cancel_callback opens this thread's mask briefly between operations.
  AllSignalsBlocked block;
  // Must have the size and the `false` for gradients that the constructor used to reserve the
  // context.
  ggml_cgraph* gf = ggml_new_graph_custom(ctx_, max_nodes_, false);
  for (ggml_tensor* out : outputs) {
    // Marked before allocation, so that the allocator does not reuse an output's memory for a
    // later operation and its values can still be read at the end.
    ggml_set_output(out);
    ggml_build_forward_expand(gf, out);
  }
  std::unique_ptr<ggml_backend, BackendFree> backend(ggml_backend_dev_init(CPU_DEVICE, nullptr));
  if (!backend) return std::unexpected(error("cannot start ggml's CPU backend"));
  // A count of zero or less becomes one thread.
  if (SET_N_THREADS) SET_N_THREADS(backend.get(), std::max(1, n_threads));
  if (SET_ABORT_CALLBACK) SET_ABORT_CALLBACK(backend.get(), cancel_callback, nullptr);
  // Owns the memory of inputs, intermediates and outputs. Declared after the backend, so it is
  // freed before it.
  std::unique_ptr<ggml_gallocr, GallocrFree> galloc(
      ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend.get())));
  if (!galloc || !ggml_gallocr_alloc_graph(galloc.get(), gf))
    return std::unexpected(error("cannot allocate the memory of a graph"));
  // Possible only now that the tensors have addresses. Memory goes to tensors of the graph alone,
  // so an input added to this Graph must be reached by one of the outputs.
  for (const auto& in : inputs_) ggml_backend_tensor_set(in.tensor, in.bytes.data(), 0, in.bytes.size());
  ggml_status status;
  {
    // Lives just for the computation: ggml's threads each call sgemm, and OpenBLAS's former thread
    // count comes back when the last such scope in the process ends.
    BlasOnCallingThreads blas;
    status = ggml_backend_graph_compute(backend.get(), gf);
  }
  // The status ggml gives when cancel_callback returned true; it is told apart so that a
  // cancellation does not read as a failure.
  if (status == GGML_STATUS_ABORTED) return std::unexpected(error("computation canceled"));
  if (status != GGML_STATUS_SUCCESS)
    return std::unexpected(error(std::format("graph computation failed: {}", ggml_status_to_string(status))));
  std::vector<std::vector<float>> values;
  for (ggml_tensor* out : outputs) {
    std::vector<float> v(static_cast<std::size_t>(ggml_nelements(out)));
    // Copied out because the graph's memory is freed on return. The results keep the order of
    // `outputs`, each flat with the innermost dimension adjacent.
    ggml_backend_tensor_get(out, v.data(), 0, v.size() * sizeof(float));
    values.push_back(std::move(v));
  }
  return values;
}

}  // namespace ovra::model::tensor
