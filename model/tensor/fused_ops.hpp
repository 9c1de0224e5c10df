// An encoder layer's heavy steps as custom operations of ggml's CPU backend, with their products in
// OpenBLAS's sgemm: dense layers (with their activation), attention, and the residual sum with its
// LayerNorm. Every thread of ggml's team calls a one-thread sgemm on its own share of the rows, so one
// team of the CPU budget does all the work: handing each product to OpenBLAS's own thread pool
// (ggml's BLAS backend) wakes a sleeping team per product, which costs more than the products gain
// when the CPUs are busy. Fewer, larger operations also mean fewer of the team's barriers.
#pragma once
#include "ovra/cpp_only.hpp"

#include <cstdint>
#include <optional>
#include <span>

struct ggml_context;
struct ggml_tensor;

namespace ovra::model::tensor {

// QuickGelu is x·σ(1.702x), CLIP's.
enum class Activation { GeluErf, GeluTanh, Relu, QuickGelu };

// Called by the runtime with a handle of the OpenBLAS that ggml's BLAS module loaded; looks up the
// functions used here.
void bind_openblas(void* handle) noexcept;
// Whether the runtime found OpenBLAS's sgemm and it is not switched off with `set_fused_ops`.
bool fused_ops_available() noexcept;
// Switches the fused operations off (false) or back on, for this process; graphs then use ggml's own
// operations. For comparing the two.
void set_fused_ops(bool enabled) noexcept;

// While one lives, OpenBLAS computes each call on the calling thread (its own pool stays asleep):
// the calls come from every thread of ggml's team at once. The count is restored when the last one
// ends. Nothing when OpenBLAS was not found or keeps no pool of its own.
class BlasOnCallingThreads {
 public:
  BlasOnCallingThreads() noexcept;
  ~BlasOnCallingThreads();
  BlasOnCallingThreads(const BlasOnCallingThreads&) = delete;
  BlasOnCallingThreads& operator=(const BlasOnCallingThreads&) = delete;

 private:
  bool active_ = false;
};

struct DenseWeights {
  ggml_tensor* weight;            // [in, out]
  ggml_tensor* bias;              // [out]
  ggml_tensor* packed = nullptr;  // the weight packed for packed_product_add, where it was
};

// The operations below exist only where fused_ops_available().

// x [in, rows] times each weight, plus its bias, side by side: [Σ out, rows]; then the activation.
ggml_tensor* fused_dense(ggml_context* ctx, ggml_tensor* x, std::span<const DenseWeights> parts,
                         std::optional<Activation> activation = std::nullopt);

// residual [out, rows] + x [in, rows] times the weight, plus its bias: a pre-LayerNorm layer's
// output projection and its residual sum in one pass.
ggml_tensor* fused_dense_add(ggml_context* ctx, ggml_tensor* x, const DenseWeights& part, ggml_tensor* residual);

// Scaled dot-product attention over the output of a query, key and value dense layer:
// `qkv` [3 * heads * head_dim, length * texts] (queries, then keys, then values, each heads side by
// side), `keep` [length, texts] with 1 for a real token and 0 for padding, which no query attends to.
// Padded queries are computed like the others. `causal`: no query attends to a later key either.
// Returns [heads * head_dim, length * texts].
ggml_tensor* fused_attention(ggml_context* ctx, ggml_tensor* qkv, ggml_tensor* keep, std::int64_t heads,
                             bool causal = false);

// LayerNorm(x) * weight + bias over each row of [hidden, rows].
ggml_tensor* fused_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias, float eps);

// LayerNorm(a + b) * weight + bias over each row of [hidden, rows].
ggml_tensor* fused_add_norm(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, ggml_tensor* weight,
                            ggml_tensor* bias, float eps);

}  // namespace ovra::model::tensor
