// Text embeddings from the `embed` endpoint of a Hugging Face Text Embeddings Inference server.
#pragma once
#include "ovra/cpp_only.hpp"

#include "model/capability/adapters.hpp"
#include "model/config/remote_configs.hpp"

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::model {

class HfTeiAdapter final : public TextEncoderAdapter {
 public:
  static ModelResult<std::unique_ptr<HfTeiAdapter>> create(Model model);

  explicit HfTeiAdapter(HfTeiConfig config) : config_(std::move(config)) {}

  // One real request on every call.
  ModelResult<std::size_t> dims() const override;
  // Queries are embedded as documents are: the server has no query side.
  ModelResult<std::vector<Embedding>> encode_batch(std::span<const std::string_view> texts) const override;

  // The base URL without its trailing slashes, then "/embed".
  static std::string embed_url(std::string_view base);
  // {"inputs", "normalize", "truncate", "truncation_direction"}.
  static std::string build_request_body(const HfTeiConfig& config, std::span<const std::string_view> texts);

 private:
  HfTeiConfig config_;
};

}  // namespace ovra::model
