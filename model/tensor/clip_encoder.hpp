// CLIP's two towers as ggml graphs over the weights of one safetensors file: the text tower (causal
// pre-LayerNorm transformer, pooled at each row's largest token id, projected) and the vision tower
// (patch convolution, class token, pre-LayerNorm transformer, projected class token).
#pragma once
#include "ovra/cpp_only.hpp"

#include "model/error/model_error.hpp"
#include "model/tensor/ggml_runtime.hpp"
#include "model/tensor/layers.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

namespace ovra::model::tensor {

struct ClipTowerShape {
  std::size_t hidden = 0;
  std::size_t intermediate = 0;
  std::size_t layers = 0;
  std::size_t heads = 0;
};

struct ClipShape {
  ClipTowerShape text;
  std::size_t vocab_size = 0;
  std::size_t max_positions = 0;
  ClipTowerShape vision;
  std::size_t image_size = 0;
  std::size_t patch_size = 0;
  std::size_t projection = 0;
  double layer_norm_eps = 1e-5;

  // The ViT-B/32 configuration: text 512 wide, 12 layers of 8 heads over 77 positions of a 49408
  // vocabulary; vision 768 wide, 12 layers of 12 heads over 224-pixel images in 32-pixel patches;
  // both projected to 512.
  static ClipShape vit_b32();
  std::size_t patches() const noexcept { return (image_size / patch_size) * (image_size / patch_size); }
};

class ClipEncoder {
 public:
  // Finds every weight both towers need and checks its shape against `shape`.
  static std::expected<ClipEncoder, TensorError> create(ClipShape shape, WeightStore weights);

  const ClipShape& shape() const noexcept { return shape_; }

  // `ids` holds `rows` sequences of `length` tokens. Returns [rows][projection]. Ids out of the
  // vocabulary and a length over the positions are errors found before any graph is built.
  std::expected<std::vector<float>, TensorError> text_features(const std::vector<std::int32_t>& ids, std::size_t rows,
                                                               std::size_t length) const;
  // `pixels` holds `count` images of [3][image_size][image_size]. Returns [count][projection].
  std::expected<std::vector<float>, TensorError> image_features(const std::vector<float>& pixels,
                                                                std::size_t count) const;

 private:
  struct Layer {
    Norm norm1, norm2;
    Dense query, key, value, out, fc1, fc2;
  };
  struct Tower {
    ClipTowerShape shape;
    std::vector<Layer> layers;
  };
  // Which keys each query sees: an additive `mask` for ggml's operations (null for all), or for the
  // fused ones, where `keep` is set, the kept tokens [tokens, rows] and whether later keys are masked.
  struct Attend {
    ggml_tensor* mask = nullptr;
    ggml_tensor* keep = nullptr;
    bool causal = false;
  };
  // The layers of a tower over x [hidden, tokens·rows].
  ggml_tensor* encode(ggml_context* ctx, const Tower& tower, ggml_tensor* x, std::int64_t tokens, std::int64_t rows,
                      const Attend& attend) const;

  ClipShape shape_;
  std::unique_ptr<WeightStore> weights_;
  Tower text_, vision_;
  ggml_tensor* token_embedding_ = nullptr;
  ggml_tensor* text_positions_ = nullptr;
  Norm final_norm_{};
  ggml_tensor* text_projection_ = nullptr;
  ggml_tensor* class_embedding_ = nullptr;
  ggml_tensor* patch_embedding_ = nullptr;
  ggml_tensor* vision_positions_ = nullptr;
  Norm pre_norm_{}, post_norm_{};
  ggml_tensor* visual_projection_ = nullptr;
};

}  // namespace ovra::model::tensor
