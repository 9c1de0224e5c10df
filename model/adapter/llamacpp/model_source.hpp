// Where a GGUF model comes from and how it is opened: a local file, or one file or the shards of a
// split model in a hub repository, each checked to start with the GGUF magic; then loaded by
// llama.cpp, which maps it.
#pragma once
#include "ovra/cpp_only.hpp"

#include "model/adapter/llamacpp/backend.hpp"
#include "model/capability/adapters.hpp"
#include "model/config/local_configs.hpp"
#include "model/error/model_error.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct llama_model;

namespace ovra::adapter::llamacpp {

// A model file named "{prefix}-{index}-of-{total}.gguf", both numbers five digits, 1 <= index <=
// total, and a prefix that is not empty.
struct SplitName {
  std::string prefix;
  std::uint32_t index;
  std::uint32_t total;
  // "{prefix}-{i}-of-{total}.gguf" for i = 1..total.
  std::vector<std::string> shards() const;
};
std::optional<SplitName> parse_split_name(std::string_view model_file);

// The path of a verified GGUF file (shard 1 of a split model).
model::ModelResult<std::filesystem::path> resolve_model_path(const model::LlamaCppModelSource& source);

// A file that does not start with "GGUF" (a short one included) is NotGguf; failing to open or read
// it is an IoError.
model::ModelResult<void> verify_gguf_magic(const std::filesystem::path& path);

// A trained length of 0 is unknown and accepts any n_ctx.
model::ModelResult<void> check_n_ctx(std::uint32_t n_ctx, std::uint32_t n_ctx_train);

struct ModelFree {
  void operator()(llama_model* m) const noexcept;
};

// A loaded model with its share of the backend, released after the model.
struct LoadedModel {
  std::shared_ptr<const Backend> backend;
  std::unique_ptr<llama_model, ModelFree> model;
};

// The common steps of the adapters' constructors; `tag` starts the notices ("[{tag}] ").
model::ModelResult<LoadedModel> open_gguf_model(std::string_view tag, const model::LlamaCppModelSource& source);

}  // namespace ovra::adapter::llamacpp
