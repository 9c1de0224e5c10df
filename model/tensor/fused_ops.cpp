#include "model/tensor/fused_ops.hpp"

#include "model/tensor/packed_gemm.hpp"

#include "runtime/threading/library_threads.hpp"

#include <dlfcn.h>
#include <ggml.h>

#include <algorithm>
#include <bit>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

namespace ovra::model::tensor {

namespace {

// CBLAS's layout and transposition codes.
constexpr int ROW_MAJOR = 101;
constexpr int NO_TRANS = 111;
constexpr int TRANS = 112;
// openblas_get_parallel() of a build without threads.
constexpr int SERIAL_BUILD = 0;

using Sgemm = void (*)(int, int, int, int, int, int, float, const float*, int, const float*, int, float, float*,
                       int);
using SetThreads = void (*)(int);
using GetInt = int (*)();

std::atomic<Sgemm> SGEMM{nullptr};
SetThreads SET_THREADS = nullptr;
GetInt GET_THREADS = nullptr;
GetInt GET_PARALLEL = nullptr;
std::atomic<bool> ENABLED{true};

std::mutex CALLERS_MUTEX;
int CALLERS = 0;
int THREADS_BEFORE = 0;

int as_int(std::int64_t v) { return static_cast<int>(v); }

// This thread's share [begin, end) of `count` items among `nth`.
std::pair<std::int64_t, std::int64_t> share(std::int64_t count, int ith, int nth) {
  return {count * ith / nth, count * (ith + 1) / nth};
}

// The element-wise steps use their own exp and erf in plain float arithmetic, so that the compiler
// can vectorise them (libm's are one element per call, and GELU over the intermediate layer cost
// about as much as a product). Blocks of a fixed width vectorise even where the cost model allows
// no remainder loop; each function is also built for AVX2 and AVX-512 and picked at load.
constexpr std::int64_t BLOCK = 16;
#define OVRA_VECTOR_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))

// e^y for y <= 0 within about 2 ulp: 2^n * p(r) with y = n ln 2 + r, |r| <= ln 2 / 2, p of degree 7.
// Below -87 the result is that of -87 (1.6e-38), not 0.
inline float exp_nonpositive(float y) {
  y = y < -87.0f ? -87.0f : y;
  // Adding 1.5 * 2^23 rounds y / ln 2 to an integer held in the low bits of the sum.
  const float k = y * 1.44269504088896341f + 12582912.0f;
  const float n = k - 12582912.0f;
  const float r = (y - n * 0.693145751953125f) - n * 1.42860682030941723e-6f;
  float p = 1.0f / 5040.0f;
  p = p * r + 1.0f / 720.0f;
  p = p * r + 1.0f / 120.0f;
  p = p * r + 1.0f / 24.0f;
  p = p * r + 1.0f / 6.0f;
  p = p * r + 0.5f;
  p = p * r + 1.0f;
  p = p * r + 1.0f;
  const std::int32_t exponent = (std::bit_cast<std::int32_t>(k) - 0x4B400000 + 127) << 23;
  return p * std::bit_cast<float>(exponent);
}

// erf within 2e-7 absolute (Abramowitz and Stegun 7.1.26), enough where it is added to 1.
inline float erf_approx(float x) {
  const float a = std::fabs(x);
  const float t = 1.0f / (1.0f + 0.3275911f * a);
  const float poly =
      t * (0.254829592f + t * (-0.284496736f + t * (1.421413741f + t * (-1.453152027f + t * 1.061405429f))));
  return std::copysign(1.0f - poly * exp_nonpositive(-a * a), x);
}

// tanh from e^(-2|z|), within a few 1e-7 absolute.
inline float tanh_approx(float z) {
  const float e = exp_nonpositive(-2.0f * std::fabs(z));
  return std::copysign((1.0f - e) / (1.0f + e), z);
}

inline float gelu_erf(float x) { return 0.5f * x * (1.0f + erf_approx(x * static_cast<float>(M_SQRT1_2))); }

inline float gelu_tanh(float x) {
  const auto c = static_cast<float>(0.79788456080286535588);  // sqrt(2 / pi)
  return 0.5f * x * (1.0f + tanh_approx(c * (x + 0.044715f * x * x * x)));
}

template <float (*F)(float)>
inline void apply(float* v, std::int64_t n) {
  std::int64_t i = 0;
  for (; i + BLOCK <= n; i += BLOCK)
    for (std::int64_t j = 0; j < BLOCK; ++j) v[i + j] = F(v[i + j]);
  for (; i < n; ++i) v[i] = F(v[i]);
}

inline float relu(float x) { return x > 0.0f ? x : 0.0f; }

// x·σ(1.702x), with e^(-|z|) on both sides of 0: σ(z) = 1 / (1 + e^-z) above, e^z / (1 + e^z) below.
inline float quick_gelu(float x) {
  const float z = 1.702f * x;
  const float e = exp_nonpositive(-std::fabs(z));
  return x * (z >= 0.0f ? 1.0f : e) / (1.0f + e);
}

OVRA_VECTOR_CLONES void activate(float* v, std::int64_t n, Activation a) {
  switch (a) {
    case Activation::GeluErf:
      apply<gelu_erf>(v, n);
      break;
    case Activation::GeluTanh:
      apply<gelu_tanh>(v, n);
      break;
    case Activation::Relu:
      apply<relu>(v, n);
      break;
    case Activation::QuickGelu:
      apply<quick_gelu>(v, n);
      break;
  }
}

// Softmax of one row of scores over the kept keys; the others get 0.
OVRA_VECTOR_CLONES void softmax_row(float* row, const float* kept, std::int64_t n) {
  float max = -INFINITY;
  for (std::int64_t j = 0; j < n; ++j)
    if (kept[j] > 0.5f) max = std::max(max, row[j]);
  for (std::int64_t j = 0; j < n; ++j) row[j] = kept[j] > 0.5f ? row[j] - max : -INFINITY;
  apply<exp_nonpositive>(row, n);
  float sum = 0.0f;
  for (std::int64_t j = 0; j < n; ++j) {
    row[j] = kept[j] > 0.5f ? row[j] : 0.0f;
    sum += row[j];
  }
  const float inv = 1.0f / sum;
  for (std::int64_t j = 0; j < n; ++j) row[j] *= inv;
}

// `userdata` of the dense operations: the activation (0 for none, else 1 + the Activation) in the
// low byte, and PACKED where the weights in src are packed ones (of packed_gemm.hpp).
constexpr std::uintptr_t PACKED = 0x100;

// c [rows, out] (row stride ldc) += x [rows, in] · weightᵀ, `weight` packed or as it is.
void product_add(std::int64_t rows, const float* x, std::int64_t in, const ggml_tensor* weight, std::int64_t out,
                 bool packed, float* c, std::int64_t ldc) {
  const auto* w = static_cast<const float*>(weight->data);
  if (packed) {
    packed_product_add(rows, x, in, w, in, out, c, ldc);
    return;
  }
  SGEMM.load(std::memory_order_relaxed)(ROW_MAJOR, NO_TRANS, TRANS, as_int(rows), as_int(out), as_int(in), 1.0f, x,
                                         as_int(in), w, as_int(in), 1.0f, c, as_int(ldc));
}

// dst [Σ out, rows] = x [in, rows] · weightᵀ + bias for each (weight, bias) pair in src[1..], then
// the activation.
void dense_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const auto flags = reinterpret_cast<std::uintptr_t>(userdata);
  const ggml_tensor* x = dst->src[0];
  const std::int64_t in = x->ne[0];
  const std::int64_t width = dst->ne[0];
  auto [r0, r1] = share(x->ne[1], ith, nth);
  if (r0 >= r1) return;
  const float* xs = static_cast<const float*>(x->data) + r0 * in;
  float* d = static_cast<float*>(dst->data) + r0 * width;
  std::int64_t col = 0;
  for (int p = 1; p + 1 < GGML_MAX_SRC && dst->src[p]; p += 2) {
    const ggml_tensor* b = dst->src[p + 1];
    const std::int64_t out = b->ne[0];
    // The bias first, then the product added onto it, as a fused linear layer does.
    for (std::int64_t r = 0; r < r1 - r0; ++r)
      std::memcpy(d + r * width + col, b->data, static_cast<std::size_t>(out) * sizeof(float));
    product_add(r1 - r0, xs, in, dst->src[p], out, (flags & PACKED) != 0, d + col, width);
    col += out;
  }
  if (const auto act = flags & 0xFF; act != 0) activate(d, (r1 - r0) * width, static_cast<Activation>(act - 1));
}

// dst [out, rows] = residual + x [in, rows] · weightᵀ + bias, with src = {x, weight, bias, residual}.
void dense_add_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const ggml_tensor* x = dst->src[0];
  const std::int64_t in = x->ne[0];
  const std::int64_t out = dst->ne[0];
  const auto* bias = static_cast<const float*>(dst->src[2]->data);
  const auto* residual = static_cast<const float*>(dst->src[3]->data);
  auto [r0, r1] = share(x->ne[1], ith, nth);
  if (r0 >= r1) return;
  float* d = static_cast<float*>(dst->data) + r0 * out;
  for (std::int64_t r = 0; r < r1 - r0; ++r)
    for (std::int64_t i = 0; i < out; ++i) d[r * out + i] = residual[(r0 + r) * out + i] + bias[i];
  product_add(r1 - r0, static_cast<const float*>(x->data) + r0 * in, in, dst->src[1], out,
              (reinterpret_cast<std::uintptr_t>(userdata) & PACKED) != 0, d, out);
}

// dst = LayerNorm(a + b) * weight + bias per row, src = {a, b, weight, bias}, or LayerNorm(a) with
// src = {a, weight, bias}; `userdata` holds the epsilon's bits. Mean and variance are summed in
// double, as ggml's own norm does.
void add_norm_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const float eps = std::bit_cast<float>(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(userdata)));
  const std::int64_t n = dst->ne[0];
  const bool sum_first = dst->src[3] != nullptr;
  const int p = sum_first ? 2 : 1;
  const auto* a = static_cast<const float*>(dst->src[0]->data);
  const auto* b = sum_first ? static_cast<const float*>(dst->src[1]->data) : nullptr;
  const auto* w = static_cast<const float*>(dst->src[p]->data);
  const auto* bias = static_cast<const float*>(dst->src[p + 1]->data);
  auto [r0, r1] = share(dst->ne[1], ith, nth);
  for (std::int64_t r = r0; r < r1; ++r) {
    float* y = static_cast<float*>(dst->data) + r * n;
    double sum = 0.0;
    for (std::int64_t i = 0; i < n; ++i) {
      y[i] = b ? a[r * n + i] + b[r * n + i] : a[r * n + i];
      sum += y[i];
    }
    const auto mean = static_cast<float>(sum / static_cast<double>(n));
    double sum2 = 0.0;
    for (std::int64_t i = 0; i < n; ++i) {
      y[i] -= mean;
      sum2 += static_cast<double>(y[i]) * y[i];
    }
    const float scale = 1.0f / std::sqrt(static_cast<float>(sum2 / static_cast<double>(n)) + eps);
    for (std::int64_t i = 0; i < n; ++i) y[i] = y[i] * scale * w[i] + bias[i];
  }
}

// One (text, head) pair at a time: scores, softmax over the kept keys, context; see fused_attention.
void attention_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const Sgemm sgemm = SGEMM.load(std::memory_order_relaxed);
  // The head count, twice, plus 1 where the attention is causal.
  const auto flags = reinterpret_cast<std::uintptr_t>(userdata);
  const auto heads = static_cast<std::int64_t>(flags >> 1);
  const bool causal = (flags & 1) != 0;
  const ggml_tensor* qkv = dst->src[0];
  const ggml_tensor* keep = dst->src[1];
  const std::int64_t hidden = dst->ne[0];
  const std::int64_t head_dim = hidden / heads;
  const std::int64_t length = keep->ne[0];
  const std::int64_t texts = keep->ne[1];
  const std::int64_t ld = qkv->ne[0];
  const float scale = 1.0f / std::sqrt(static_cast<float>(head_dim));
  thread_local std::vector<float> scores;
  scores.resize(static_cast<std::size_t>(length * length));
  float* s = scores.data();
  auto [t0, t1] = share(texts * heads, ith, nth);
  for (std::int64_t t = t0; t < t1; ++t) {
    const std::int64_t b = t / heads;
    const std::int64_t h = t % heads;
    const float* q = static_cast<const float*>(qkv->data) + b * length * ld + h * head_dim;
    const float* k = q + hidden;
    const float* v = q + 2 * hidden;
    const float* kept = static_cast<const float*>(keep->data) + b * length;
    sgemm(ROW_MAJOR, NO_TRANS, TRANS, as_int(length), as_int(length), as_int(head_dim), scale, q, as_int(ld), k,
          as_int(ld), 0.0f, s, as_int(length));
    // A text of padding only attends to every position alike, as an additive mask of the most
    // negative float gives.
    const bool any = std::any_of(kept, kept + length, [](float m) { return m > 0.5f; });
    for (std::int64_t i = 0; i < length; ++i) {
      float* row = s + i * length;
      const std::int64_t seen = causal ? i + 1 : length;
      std::fill(row + seen, row + length, 0.0f);
      if (!any) {
        std::fill(row, row + seen, 1.0f / static_cast<float>(seen));
        continue;
      }
      softmax_row(row, kept, seen);
    }
    float* out = static_cast<float*>(dst->data) + b * length * hidden + h * head_dim;
    sgemm(ROW_MAJOR, NO_TRANS, NO_TRANS, as_int(length), as_int(head_dim), as_int(length), 1.0f, s,
          as_int(length), v, as_int(ld), 0.0f, out, as_int(hidden));
  }
}

}  // namespace

void bind_openblas(void* handle) noexcept {
  if (!handle || SGEMM.load()) return;
  SET_THREADS = reinterpret_cast<SetThreads>(dlsym(handle, "openblas_set_num_threads"));
  GET_THREADS = reinterpret_cast<GetInt>(dlsym(handle, "openblas_get_num_threads"));
  GET_PARALLEL = reinterpret_cast<GetInt>(dlsym(handle, "openblas_get_parallel"));
  auto sgemm = reinterpret_cast<Sgemm>(dlsym(handle, "cblas_sgemm"));
  if (sgemm && SET_THREADS && GET_THREADS && GET_PARALLEL) SGEMM.store(sgemm);
}

bool fused_ops_available() noexcept { return SGEMM.load() != nullptr && ENABLED.load(); }

void set_fused_ops(bool enabled) noexcept { ENABLED.store(enabled); }

BlasOnCallingThreads::BlasOnCallingThreads() noexcept {
  // A POSIX-threads build would queue every call for its own pool; an OpenMP one would start a team
  // per call where ggml's threads are not OpenMP's.
  if (!SGEMM.load() || GET_PARALLEL() == SERIAL_BUILD) return;
  std::lock_guard lock(CALLERS_MUTEX);
  if (CALLERS++ == 0) {
    THREADS_BEFORE = GET_THREADS();
    SET_THREADS(1);
  }
  active_ = true;
}

BlasOnCallingThreads::~BlasOnCallingThreads() {
  if (!active_) return;
  std::lock_guard lock(CALLERS_MUTEX);
  if (--CALLERS == 0) {
    // A budget stored meanwhile wins over the count found before.
    const std::int32_t stored = runtime::threading::stored_mkl_threads();
    SET_THREADS(stored > 0 ? stored : THREADS_BEFORE);
  }
}

ggml_tensor* fused_dense(ggml_context* ctx, ggml_tensor* x, std::span<const DenseWeights> parts,
                         std::optional<Activation> activation) {
  if (!ggml_is_contiguous(x)) x = ggml_cont(ctx, x);
  const bool packed = std::ranges::all_of(parts, [](const DenseWeights& p) { return p.packed != nullptr; });
  std::vector<ggml_tensor*> args{x};
  std::int64_t width = 0;
  for (const auto& p : parts) {
    args.push_back(packed ? p.packed : p.weight);
    args.push_back(p.bias);
    width += p.weight->ne[1];
  }
  const std::uintptr_t flags = (activation ? static_cast<std::uintptr_t>(*activation) + 1 : 0) | (packed ? PACKED : 0);
  return ggml_custom_4d(ctx, GGML_TYPE_F32, width, x->ne[1], 1, 1, args.data(), static_cast<int>(args.size()),
                        dense_op, GGML_N_TASKS_MAX, reinterpret_cast<void*>(flags));
}

ggml_tensor* fused_dense_add(ggml_context* ctx, ggml_tensor* x, const DenseWeights& part, ggml_tensor* residual) {
  if (!ggml_is_contiguous(x)) x = ggml_cont(ctx, x);
  if (!ggml_is_contiguous(residual)) residual = ggml_cont(ctx, residual);
  ggml_tensor* args[] = {x, part.packed ? part.packed : part.weight, part.bias, residual};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, part.weight->ne[1], x->ne[1], 1, 1, args, 4, dense_add_op,
                        GGML_N_TASKS_MAX, reinterpret_cast<void*>(part.packed ? PACKED : 0));
}

ggml_tensor* fused_attention(ggml_context* ctx, ggml_tensor* qkv, ggml_tensor* keep, std::int64_t heads,
                             bool causal) {
  ggml_tensor* args[] = {qkv, keep};
  const auto flags = (static_cast<std::uintptr_t>(heads) << 1) | (causal ? 1u : 0u);
  return ggml_custom_4d(ctx, GGML_TYPE_F32, qkv->ne[0] / 3, qkv->ne[1], 1, 1, args, 2, attention_op,
                        GGML_N_TASKS_MAX, reinterpret_cast<void*>(flags));
}

ggml_tensor* fused_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias, float eps) {
  if (!ggml_is_contiguous(x)) x = ggml_cont(ctx, x);
  ggml_tensor* args[] = {x, weight, bias};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], 1, 1, args, 3, add_norm_op, GGML_N_TASKS_MAX,
                        reinterpret_cast<void*>(static_cast<std::uintptr_t>(std::bit_cast<std::uint32_t>(eps))));
}

ggml_tensor* fused_add_norm(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, ggml_tensor* weight,
                            ggml_tensor* bias, float eps) {
  if (!ggml_is_contiguous(a)) a = ggml_cont(ctx, a);
  if (!ggml_is_contiguous(b)) b = ggml_cont(ctx, b);
  ggml_tensor* args[] = {a, b, weight, bias};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, a->ne[0], a->ne[1], 1, 1, args, 4, add_norm_op, GGML_N_TASKS_MAX,
                        reinterpret_cast<void*>(static_cast<std::uintptr_t>(std::bit_cast<std::uint32_t>(eps))));
}

}  // namespace ovra::model::tensor
