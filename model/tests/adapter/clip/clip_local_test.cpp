// CLIP against transformers on the tiny random model of the fixture hub: text and image features,
// the batch's padding, and what the adapter refuses at load and per batch.
#include "model/adapter/clip/clip_local.hpp"

#include "common/json/text.hpp"
#include "runtime/crypto/fips_context.hpp"
#include "model/tensor/fused_ops.hpp"
#include "runtime/tests/support/host_hooks.hpp"
#include "model/tests/support/local_hub.hpp"
#include "runtime/tests/support/scoped_env.hpp"
#include "test/peers/fixture_hub.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace ovra::model;
using ovra::testing::FixtureHub;

namespace {

const std::filesystem::path FIXTURES(OVRA_TEST_LOCAL_FIXTURES);

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return std::move(s).str();
}

ovra::json::Value reference() {
  auto v = ovra::json::parse(read_file(FIXTURES / "reference/clip_features.json"));
  EXPECT_TRUE(v);
  return v ? std::move(*v) : ovra::json::Value();
}

float max_diff(const Embedding& a, const Embedding& b) {
  if (a.size() != b.size()) return INFINITY;
  float d = 0;
  for (std::size_t i = 0; i < a.size(); ++i) d = std::max(d, std::abs(a[i] - b[i]));
  return d;
}

ImageInputs readers(const std::vector<std::string>& images) {
  ImageInputs out;
  for (const auto& bytes : images)
    out.push_back(std::make_unique<MemoryReader>(std::vector<std::uint8_t>(bytes.begin(), bytes.end())));
  return out;
}

class ClipLocal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ovra::runtime::crypto_lib::lib_ctx()) {
      ASSERT_TRUE(ovra::runtime::crypto_lib::install_provider(OVRA_TEST_FIPS_CONFIG));
    }
  }
  ovra::json::Value options(const std::string& repo) {
    return {{"model", repo}, {"revision", "main"}, {"cache_dir", cache.path.string()}};
  }
  ModelResult<std::unique_ptr<ClipLocalAdapter>> load(ovra::json::Value opts) {
    return ClipLocalAdapter::create(Model{"m", "clip_local", std::move(opts)},
                                    ovra::testing::tiny_clip_shape(ref.at("vocab_size").get<std::size_t>()));
  }
  std::vector<std::string> pngs() {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < ref.at("images").size(); ++i)
      out.push_back(read_file(FIXTURES / std::format("reference/clip_image_{}.png", i)));
    return out;
  }
  ovra::testing::ScopedHostHooks hooks;
  FixtureHub hub{FIXTURES / "hub"};
  ovra::testing::EnvVar endpoint{"HF_ENDPOINT", hub.url().c_str()};
  ovra::testing::TempDir cache;
  ovra::json::Value ref = reference();
};

// Both with the fused operations and with ggml's own.
TEST_F(ClipLocal, FeaturesMatchTransformers) {
  auto a = load(options("ovra-fixtures/clip-tiny"));
  ASSERT_TRUE(a) << a.error().message();
  const auto texts = ref.at("texts").get<std::vector<std::string>>();
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  struct FusedBack {
    ~FusedBack() { tensor::set_fused_ops(true); }
  } fused_back;
  for (bool fused : {true, false}) {
    tensor::set_fused_ops(fused);
    SCOPED_TRACE(fused ? "fused operations" : "ggml operations");

    // Texts of different lengths, the empty one among them, padded with the end-of-text id.
    auto ids = (*a)->token_ids(views);
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, ref.at("ids").get<std::vector<std::vector<std::int32_t>>>());
    auto text = (*a)->encode_batch(views);
    ASSERT_TRUE(text) << text.error().message();
    const auto want_text = ref.at("text").get<std::vector<Embedding>>();
    ASSERT_EQ(text->size(), want_text.size());
    for (std::size_t i = 0; i < want_text.size(); ++i) EXPECT_LT(max_diff((*text)[i], want_text[i]), 1e-4f) << i;
    // Each text alone, unpadded, as in the batch: the causal mask keeps the padding after the
    // pooled end-of-text position out of it.
    for (std::size_t i = 0; i < views.size(); ++i) {
      auto alone = (*a)->encode_batch(std::span(views).subspan(i, 1));
      ASSERT_TRUE(alone) << alone.error().message();
      EXPECT_LT(max_diff((*alone)[0], (*text)[i]), 1e-5f) << i;
    }
    auto query = (*a)->encode_query_batch(views);
    ASSERT_TRUE(query);
    EXPECT_EQ(*query, *text);

    // Images through the adapter (PNG files of the reference's pixels, already at the model's size),
    // and the same pixels straight into the vision tower.
    const auto want_image = ref.at("image").get<std::vector<Embedding>>();
    auto image = (*a)->encode_batch(readers(pngs()));
    ASSERT_TRUE(image) << image.error().message();
    ASSERT_EQ(image->size(), want_image.size());
    for (std::size_t i = 0; i < want_image.size(); ++i) EXPECT_LT(max_diff((*image)[i], want_image[i]), 1e-4f) << i;
  }

  const ImageEncoderAdapter& images = **a;
  const TextEncoderAdapter& texts_side = **a;
  EXPECT_EQ(*images.dims(), 32u);
  EXPECT_EQ(*texts_side.dims(), 32u);
  EXPECT_TRUE(images.validate());
  EXPECT_TRUE(texts_side.validate());
}

TEST_F(ClipLocal, BatchesTheAdapterMustSurvive) {
  auto opts = options("ovra-fixtures/clip-tiny");
  opts["image_size"] = 64;  // read, never used
  auto a = load(std::move(opts));
  ASSERT_TRUE(a) << a.error().message();

  auto no_texts = (*a)->encode_batch(std::span<const std::string_view>{});
  ASSERT_TRUE(no_texts);
  EXPECT_TRUE(no_texts->empty());
  auto no_images = (*a)->encode_batch(ImageInputs{});
  ASSERT_TRUE(no_images);
  EXPECT_TRUE(no_images->empty());

  // Over the 77 positions: refused before the graph runs.
  std::string long_text;
  for (int i = 0; i < 60; ++i) long_text += "model vector ";
  const std::string_view overlong[] = {"short", long_text};
  auto bad_text = (*a)->encode_batch(overlong);
  ASSERT_FALSE(bad_text);
  EXPECT_EQ(bad_text.error().kind(), ModelError::Kind::TensorError) << bad_text.error().message();

  // One image that is none fails the batch.
  auto images = pngs();
  images.insert(images.begin() + 1, "not an image at all");
  auto bad_image = (*a)->encode_batch(readers(images));
  ASSERT_FALSE(bad_image);
  EXPECT_EQ(bad_image.error().kind(), ModelError::Kind::ImageError) << bad_image.error().message();

  // Still usable, and image_size changed nothing.
  auto image = (*a)->encode_batch(readers(pngs()));
  ASSERT_TRUE(image) << image.error().message();
  const auto want = ref.at("image").get<std::vector<Embedding>>();
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_LT(max_diff((*image)[i], want[i]), 1e-4f) << i;
}

// Whether a thread of this process has a child running (the sandbox process decoding the images).
static bool has_child() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    std::string pids;
    if (in >> pids && !pids.empty()) return true;
  }
  return false;
}

// A cancel while the images are decoded or the vision tower runs fails the batch; the next batch
// is whole again.
TEST_F(ClipLocal, CancelMidwayStopsTheImagesAndTheAdapterGoesOn) {
  auto a = load(options("ovra-fixtures/clip-tiny"));
  ASSERT_TRUE(a) << a.error().message();
  // A cancel while the sandbox process decodes (its child is running) ends the batch there.
  hooks.is_canceled = [&] { return has_child(); };
  auto while_decoding = (*a)->encode_batch(readers(pngs()));
  ASSERT_FALSE(while_decoding);
  EXPECT_EQ(while_decoding.error().kind(), ModelError::Kind::ImageError);
  EXPECT_EQ(while_decoding.error().message(), "image decoding canceled");
  EXPECT_FALSE(has_child());
  // Once the images are decoded (a child was seen and is gone), between the graph's operations.
  bool seen_child = false;
  hooks.is_canceled = [&] {
    if (has_child()) seen_child = true;
    return seen_child && !has_child();
  };
  auto canceled = (*a)->encode_batch(readers(pngs()));
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().kind(), ModelError::Kind::TensorError);
  EXPECT_NE(canceled.error().message().find("canceled"), std::string::npos) << canceled.error().message();
  hooks.is_canceled = [] { return false; };
  auto after = (*a)->encode_batch(readers(pngs()));
  ASSERT_TRUE(after) << after.error().message();
  const auto want = ref.at("image").get<std::vector<Embedding>>();
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_LT(max_diff((*after)[i], want[i]), 1e-4f) << i;
}

// A weights file whose tensors do not cover it, as a cut download leaves it: purged, fetched once
// more, and the model loads.
TEST_F(ClipLocal, DamagedWeightsAreFetchedAgainOnce) {
  const std::string weights = "ovra-fixtures/clip-tiny/main/model.safetensors";
  hub.serve_first(weights, read_file(FIXTURES / "hub/ovra-damaged/incomplete-buffer/main/model.safetensors"));
  auto a = load(options("ovra-fixtures/clip-tiny"));
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(hub.count("GET", weights), 2u);
  EXPECT_EQ(hooks.warnings().size(), 1u);
}

TEST_F(ClipLocal, LoadRefusals) {
  auto added_only = load(options("ovra-fixtures/clip-tiny-added-eot"));
  ASSERT_FALSE(added_only);
  EXPECT_EQ(added_only.error().kind(), ModelError::Kind::Any);
  EXPECT_EQ(added_only.error().message(), "Pad token does not exist");

  // The adapter's own entry expects the ViT-B/32 shapes, which the tiny checkpoint does not have.
  auto wrong_shapes = ClipLocalAdapter::create(Model{"m", "clip_local", options("ovra-fixtures/clip-tiny")});
  ASSERT_FALSE(wrong_shapes);
  EXPECT_EQ(wrong_shapes.error().kind(), ModelError::Kind::TensorError) << wrong_shapes.error().message();
}

}  // namespace

namespace {

// The adapter's own entry: the ViT-B/32 shapes, random weights stored as F16.
class ClipLocalB32 : public ClipLocal {};

TEST_F(ClipLocalB32, MatchesTransformersAtFullSize) {
  const auto b32 = ovra::json::parse(read_file(FIXTURES / "reference/clip_b32_features.json"));
  ASSERT_TRUE(b32);
  auto opts = options("ovra-fixtures/clip-vit-b32");
  opts["image_size"] = 64;  // read, never used
  auto a = ClipLocalAdapter::create(Model{"m", "clip_local", std::move(opts)});
  ASSERT_TRUE(a) << a.error().message();
  const TextEncoderAdapter& text_side = **a;
  const ImageEncoderAdapter& image_side = **a;
  EXPECT_EQ(*text_side.dims(), 512u);
  EXPECT_EQ(*image_side.dims(), 512u);

  const auto texts = b32->at("texts").get<std::vector<std::string>>();
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  auto ids = (*a)->token_ids(views);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, b32->at("ids").get<std::vector<std::vector<std::int32_t>>>());
  auto text = (*a)->encode_batch(views);
  ASSERT_TRUE(text) << text.error().message();
  const auto want_text = b32->at("text").get<std::vector<Embedding>>();
  ASSERT_EQ(text->size(), want_text.size());
  for (std::size_t i = 0; i < want_text.size(); ++i) {
    EXPECT_EQ((*text)[i].size(), 512u);
    EXPECT_LT(max_diff((*text)[i], want_text[i]), 1e-4f) << i;
  }

  // The 224x224 image is left as it is by the preprocessing; the others must encode to unit vectors.
  std::vector<std::string> images;
  for (const char* name : {"clip_b32_rgb.png", "clip_b32_rgba.png", "clip_b32_grey16.png", "clip_b32.jpg"})
    images.push_back(read_file(FIXTURES / "reference" / name));
  auto image = (*a)->encode_batch(readers(images));
  ASSERT_TRUE(image) << image.error().message();
  ASSERT_EQ(image->size(), 4u);
  EXPECT_LT(max_diff((*image)[0], b32->at("image").get<std::vector<Embedding>>()[0]), 1e-4f);
  for (const auto& v : *image) {
    double norm = 0;
    for (float x : v) norm += static_cast<double>(x) * x;
    EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-5);
  }
}

}  // namespace
