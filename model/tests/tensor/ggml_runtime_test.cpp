// ggml on the weights of a mapped file and on small graphs: in-place and copied weights agree, and
// matmul, softmax and norm equal numpy's float64 results at one thread and at several.
#include "model/tensor/ggml_runtime.hpp"

#include "runtime/tests/support/scoped_env.hpp"
#include "runtime/threading/cpu_threads.hpp"
#include "runtime/threading/library_threads.hpp"

#include <dlfcn.h>

#include <ggml.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

using namespace ovra::model;
using namespace ovra::model::tensor;

namespace {

const std::filesystem::path REFERENCE = std::filesystem::path(OVRA_TEST_LOCAL_FIXTURES) / "reference";

std::vector<float> read_back(ggml_tensor* weight) {
  Graph g;
  // A weight is read through a graph that copies it: the same path a network takes.
  ggml_tensor* out = ggml_scale(g.ctx(), weight, 1.0f);
  ggml_tensor* const outs[] = {out};
  auto values = g.compute(outs, 1);
  EXPECT_TRUE(values) << values.error().text;
  return values ? (*values)[0] : std::vector<float>{};
}

TEST(GgmlRuntime, WeightsInPlaceAndCopiedAgree) {
  ASSERT_TRUE(ensure_ggml_runtime());
  auto names = ggml_backend_names();
  EXPECT_NE(std::ranges::find(names, "CPU"), names.end());
  // OpenBLAS, which the BLAS module loads privately, takes the stored budget.
  if (std::ranges::find(names, "BLAS") != names.end()) {
    ovra::runtime::threading::store_mkl_threads(2);
    EXPECT_TRUE(ovra::runtime::threading::apply_blas_threads());
    auto get = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "openblas_get_num_threads"));
    ASSERT_NE(get, nullptr);
    EXPECT_EQ(get(), 2);
  }

  std::vector<float> seen[2];
  bool in_place[2];
  int i = 0;
  for (std::string file : {"aligned", "unaligned"}) {
    auto f = SafetensorsFile::open(REFERENCE / (file + ".safetensors"));
    ASSERT_TRUE(f) << f.error().text;
    auto want = f->to_f32("x");
    auto store = WeightStore::load(std::move(*f));
    ASSERT_TRUE(store) << store.error().text;
    auto x = store->get("x");
    ASSERT_TRUE(x);
    EXPECT_EQ((*x)->ne[0], 10);
    EXPECT_EQ((*x)->ne[1], 6);
    in_place[i] = store->zero_copy("x");
    seen[i] = read_back(*x);
    EXPECT_EQ(seen[i], *want);
    ++i;
  }
  EXPECT_TRUE(in_place[0]);
  EXPECT_FALSE(in_place[1]);
  EXPECT_EQ(seen[0], seen[1]);

  // Half and bfloat16 weights are widened on load.
  auto f = SafetensorsFile::open(REFERENCE / "widening.safetensors");
  ASSERT_TRUE(f);
  auto want = f->to_f32("bf16_as_f32");
  auto store = WeightStore::load(std::move(*f));
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->zero_copy("bf16"));
  auto got = read_back(*store->get("bf16"));
  EXPECT_EQ(got, *want);
  EXPECT_EQ(store->get("absent").error().kind, TensorErrorKind::TensorNotFound);
}

// A store moved onto one that holds weights frees the old ones once and serves the new ones.
TEST(GgmlRuntime, MovingAStoreOntoALoadedOne) {
  auto open = [](const char* name) {
    auto f = SafetensorsFile::open(REFERENCE / name);
    EXPECT_TRUE(f);
    auto store = WeightStore::load(std::move(*f));
    EXPECT_TRUE(store);
    return std::move(*store);
  };
  WeightStore a = open("aligned.safetensors");
  WeightStore b = open("widening.safetensors");
  a = std::move(b);
  EXPECT_TRUE(a.get("bf16"));
  EXPECT_FALSE(a.get("x"));
  WeightStore c(std::move(a));
  EXPECT_TRUE(c.get("bf16"));
  c = open("unaligned.safetensors");
  EXPECT_TRUE(c.get("x"));
}

TEST(GgmlRuntime, SmallGraphEqualsNumpyAtOneAndManyThreads) {
  auto f = SafetensorsFile::open(REFERENCE / "graph.safetensors");
  ASSERT_TRUE(f);
  auto a = *f->to_f32("a");
  auto b = *f->to_f32("b");
  struct Want {
    std::string name;
    std::vector<float> values;
  };
  std::vector<Want> wants = {
      {"matmul", *f->to_f32("matmul")}, {"softmax", *f->to_f32("softmax")}, {"norm", *f->to_f32("norm")}};
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    Graph g;
    auto ta = g.input({16, 5}, a);  // ggml shapes are innermost first: 5 rows of 16
    // ggml_mul_mat(x, y) is y · xᵀ: hand it b transposed, 9 rows of 16.
    std::vector<float> bt(16 * 9);
    for (int r = 0; r < 16; ++r)
      for (int c = 0; c < 9; ++c) bt[c * 16 + r] = b[r * 9 + c];
    auto tb = g.input({16, 9}, bt);
    ASSERT_TRUE(ta && tb);
    ggml_tensor* m = ggml_mul_mat(g.ctx(), *tb, *ta);
    ggml_tensor* outs[] = {m, ggml_soft_max(g.ctx(), m), ggml_norm(g.ctx(), *ta, 1e-5f)};
    auto got = g.compute(outs, threads);
    ASSERT_TRUE(got) << got.error().text;
    for (std::size_t o = 0; o < wants.size(); ++o) {
      SCOPED_TRACE(wants[o].name);
      ASSERT_EQ((*got)[o].size(), wants[o].values.size());
      for (std::size_t k = 0; k < wants[o].values.size(); ++k)
        EXPECT_NEAR((*got)[o][k], wants[o].values[k], 1e-4f * (1 + std::fabs(wants[o].values[k]))) << k;
    }
  }
}

// Files whose tensors ggml cannot hold are refused; empty tensors load without data. A shape of no
// elements is no bytes in the file, yet ggml counts its other sizes too and ends the process when
// that count passes 64 bits, so the file refuses it as an overflow.
TEST(GgmlRuntime, TensorsOfUnusualShapes) {
  ovra::testing::TempDir dir;
  struct Case {
    std::string header;
    std::size_t data;
    bool opens;
    bool loads;
  };
  for (
      const Case& c : {
          Case{R"({"e":{"dtype":"F32","shape":[0,4],"data_offsets":[0,0]}})", 0, true, true},
          Case{
              R"({"e":{"dtype":"F16","shape":[0],"data_offsets":[0,0]},"i":{"dtype":"I64","shape":[2],"data_offsets":[0,16]}})",
              16, true, true},
          Case{R"({"d":{"dtype":"F32","shape":[1,1,1,1,2],"data_offsets":[0,8]}})", 8, true, false},
          Case{R"({"e":{"dtype":"F32","shape":[0,3,1537228672809129301],"data_offsets":[0,0]}})", 0, true,
               true},
          Case{
              R"({"e":{"dtype":"F32","shape":[0,4611686018427387904,4611686018427387904],"data_offsets":[0,0]}})",
              0, false, false},
          Case{
              R"({"e":{"dtype":"F32","shape":[4611686018427387904,4611686018427387904,0],"data_offsets":[0,0]}})",
              0, false, false},
          Case{R"({"e":{"dtype":"BF16","shape":[0,2,4611686018427387903],"data_offsets":[0,0]}})", 0, false,
               false},
      }) {
    SCOPED_TRACE(c.header);
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((c.header.size() >> (8 * i)) & 0xff);
    bytes += c.header + std::string(c.data, '\0');
    auto path = dir.path / "t.safetensors";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    auto f = SafetensorsFile::open(path);
    EXPECT_EQ(f.has_value(), c.opens);
    if (!f) {
      EXPECT_EQ(f.error().kind, TensorErrorKind::Overflow) << f.error().text;
      continue;
    }
    auto store = WeightStore::load(std::move(*f));
    EXPECT_EQ(store.has_value(), c.loads);
    if (store && store->file().contains("i")) {
      EXPECT_FALSE(store->get("i"));  // an integer buffer is no float weight
      EXPECT_EQ(store->get("i").error().kind, TensorErrorKind::Other);
    }
  }
}

// Shapes and counts that ggml would abort on are refused before a graph is built.
TEST(GgmlRuntime, InputsAreCheckedBeforeGgmlSeesThem) {
  Graph g;
  struct Case {
    std::vector<std::int64_t> ne;
    std::size_t values;
  };
  for (const Case& c : {Case{{4, 2}, 7}, Case{{0, 2}, 0}, Case{{-1}, 1}, Case{{}, 0},
                        Case{{1, 1, 1, 1, 1}, 1}, Case{{INT64_MAX, INT64_MAX}, 1}}) {
    auto t = g.input(c.ne, std::vector<float>(c.values));
    EXPECT_FALSE(t);
  }
  auto t = g.input({4, 2}, std::vector<float>(8, 1.0f));
  ASSERT_TRUE(t);
  ggml_tensor* outs[] = {ggml_scale(g.ctx(), *t, 2.0f)};
  EXPECT_TRUE(g.compute(outs, 1));
  EXPECT_FALSE(g.compute(outs, 1));  // a second graph in the same context

  // More operations than the graph was made for.
  Graph small(8);
  auto x = small.input({4}, std::vector<float>(4, 1.0f));
  ASSERT_TRUE(x);
  ggml_tensor* cur = *x;
  for (int i = 0; i < 12; ++i) cur = ggml_scale(small.ctx(), cur, 1.0f);
  ggml_tensor* long_chain[] = {cur};
  auto refused = small.compute(long_chain, 1);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("12 operations"), std::string::npos) << refused.error().text;
}

}  // namespace
