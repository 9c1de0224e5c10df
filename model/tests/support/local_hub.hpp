// Tests of the local adapters on the tiny models of the fixture hub: the hub served in-process and
// named by HF_ENDPOINT, a model cache of the test's own, and the reference files beside the hub.
#pragma once

#include "common/json/text.hpp"
#include "runtime/crypto/fips_context.hpp"
#include "model/tensor/clip_encoder.hpp"
#include "runtime/tests/support/host_hooks.hpp"
#include "runtime/tests/support/scoped_env.hpp"
#include "test/peers/fixture_hub.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ovra::testing {

inline const std::filesystem::path LOCAL_FIXTURES(OVRA_TEST_LOCAL_FIXTURES);

inline json::Value read_json_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  auto v = json::parse(std::move(s).str());
  EXPECT_TRUE(v) << p;
  return v ? std::move(*v) : json::Value();
}

// The largest difference of two vectors; infinite when their lengths differ.
inline float max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return INFINITY;
  float d = 0;
  for (std::size_t i = 0; i < a.size(); ++i) d = std::max(d, std::abs(a[i] - b[i]));
  return d;
}

// The shape of the fixture hub's tiny CLIP: both towers 32 wide, 2 layers of 2 heads, 8-pixel
// patches of 32-pixel images, projected to 32.
inline model::tensor::ClipShape tiny_clip_shape(std::size_t vocab_size) {
  model::tensor::ClipShape s;
  s.text = {32, 64, 2, 2};
  s.vocab_size = vocab_size;
  s.max_positions = 77;
  s.vision = {32, 64, 2, 2};
  s.image_size = 32;
  s.patch_size = 8;
  s.projection = 32;
  return s;
}

class LocalHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!runtime::crypto_lib::lib_ctx()) {
      ASSERT_TRUE(runtime::crypto_lib::install_provider(OVRA_TEST_FIPS_CONFIG));
    }
  }
  // The options of a fixture repository's "main" revision, cached in this test's directory.
  json::Value hub_options(const std::string& repo) const {
    return {{"model", repo}, {"revision", "main"}, {"cache_dir", cache.path.string()}};
  }
  ScopedHostHooks hooks;
  FixtureHub hub{LOCAL_FIXTURES / "hub"};
  EnvVar endpoint{"HF_ENDPOINT", hub.url().c_str()};
  TempDir cache;
};

}  // namespace ovra::testing
