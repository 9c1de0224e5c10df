// How a local adapter builds itself from hub files: fetch its files, read the model configuration,
// build the tokenizer, map the weights, build the network; and when the cached weights file turns
// out to have a damaged header (the four kinds a broken or cut download leaves), purge the cached
// revision and run the whole attempt once more. The adapter's own steps are parameters.
#pragma once
#include "ovra/cpp_only.hpp"

#include "common/json/error.hpp"
#include "model/capability/adapters.hpp"
#include "model/hub/cache.hpp"
#include "model/tensor/ggml_runtime.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ovra::model::local {

// Where the model comes from, as the adapter's configuration record gives it.
struct LoadRequest {
  std::string model;
  std::string revision;
  std::filesystem::path cache_dir;
};

// What an attempt has gathered when the adapter's network step runs.
template <class Tokenizer>
struct LoadedParts {
  std::map<std::string, std::filesystem::path, std::less<>> files;  // by requested name
  std::optional<json::Value> config;                                // when "config.json" was fetched
  std::optional<Tokenizer> tokenizer;                               // unless built after the network
  std::filesystem::path weights_path;
  tensor::WeightStore weights;
};

template <class Adapter, class Tokenizer>
struct LoadSteps {
  std::string tag;                 // "[{tag}] " starts the notices
  std::vector<std::string> files;  // fetched in this order
  std::string weights_file;        // the requested weights name, unless the configuration names it
  // The weights file named by the configuration (fetched after `files`); empty: `weights_file`.
  std::function<ModelResult<std::string>(const json::Value& config)> weights_from_config;
  // The adapter's checks of the configuration; empty: none.
  std::function<ModelResult<void>(const json::Value& config)> check_config;
  // Builds the tokenizer from the path of "tokenizer.json"; its failure is a TokenizerError. Empty:
  // `Tokenizer::from_file`.
  std::function<ModelResult<Tokenizer>(const std::filesystem::path& tokenizer_json)> tokenizer;
  // When set, the tokenizer is built after the network and handed over by `attach_tokenizer`.
  bool tokenizer_after_network = false;
  std::function<void(Adapter&, Tokenizer)> attach_tokenizer;
  // Builds the adapter from what the attempt gathered.
  std::function<ModelResult<std::unique_ptr<Adapter>>(LoadedParts<Tokenizer>& parts)> build;
};

namespace detail {
void notice_loading(std::string_view tag, const LoadRequest& req);
void notice_mmap(std::string_view tag, const std::filesystem::path& weights, std::string_view requested);
// The file's path, or the hub's error wrapped as the model layer's.
ModelResult<std::filesystem::path> fetch(const hub::ApiRepo& repo, const std::string& name);
// "config.json" read whole (IoError, text that is not UTF-8 included) and parsed (JsonError).
ModelResult<json::Value> read_config(const std::filesystem::path& path);
ModelResult<tensor::WeightStore> map_weights(const std::filesystem::path& path);
}  // namespace detail

// Whether a failed attempt is worth one purge and refetch: a weights header that is not UTF-8, not
// JSON, of an impossible length, or whose tensors do not cover the file.
bool qualifies_for_retry(const ModelError& error) noexcept;

// One load attempt; it keeps no state between runs.
template <class Adapter, class Tokenizer>
ModelResult<std::unique_ptr<Adapter>> load_attempt(const LoadRequest& req,
                                                   const LoadSteps<Adapter, Tokenizer>& steps) {
  detail::notice_loading(steps.tag, req);
  auto api = hub::get_api(req.cache_dir);
  if (!api) return std::unexpected(std::move(api.error()));
  hub::ApiRepo repo = api->repo({req.model, req.revision});
  LoadedParts<Tokenizer> parts;
  for (const auto& name : steps.files) {
    auto path = detail::fetch(repo, name);
    if (!path) return std::unexpected(std::move(path.error()));
    parts.files.emplace(name, std::move(*path));
  }
  std::string weights_name = steps.weights_file;
  if (auto it = parts.files.find("config.json"); it != parts.files.end()) {
    auto config = detail::read_config(it->second);
    if (!config) return std::unexpected(std::move(config.error()));
    parts.config = std::move(*config);
    if (steps.check_config)
      if (auto ok = steps.check_config(*parts.config); !ok) return std::unexpected(std::move(ok.error()));
    if (steps.weights_from_config) {
      auto named = steps.weights_from_config(*parts.config);
      if (!named) return std::unexpected(std::move(named.error()));
      weights_name = std::move(*named);
    }
  }
  if (!parts.files.contains(weights_name)) {
    auto path = detail::fetch(repo, weights_name);
    if (!path) return std::unexpected(std::move(path.error()));
    parts.files.emplace(weights_name, std::move(*path));
  }
  auto build_tokenizer = [&]() -> ModelResult<Tokenizer> {
    auto it = parts.files.find("tokenizer.json");
    if (it == parts.files.end()) return std::unexpected(ModelError("tokenizer.json was not fetched"));
    if (steps.tokenizer) return steps.tokenizer(it->second);
    if constexpr (requires { Tokenizer::from_file(it->second); }) {
      auto tok = Tokenizer::from_file(it->second);
      if (!tok) return std::unexpected(std::move(tok.error()));
      return std::move(*tok);
    } else {
      return std::unexpected(ModelError("the adapter has no tokenizer step"));
    }
  };
  if (!steps.tokenizer_after_network) {
    auto tok = build_tokenizer();
    if (!tok) return std::unexpected(std::move(tok.error()));
    parts.tokenizer.emplace(std::move(*tok));
  }
  parts.weights_path = parts.files.find(weights_name)->second;
  detail::notice_mmap(steps.tag, parts.weights_path, weights_name);
  auto weights = detail::map_weights(parts.weights_path);
  if (!weights) return std::unexpected(std::move(weights.error()));
  parts.weights = std::move(*weights);
  auto adapter = steps.build(parts);
  if (!adapter) return std::unexpected(std::move(adapter.error()));
  if (steps.tokenizer_after_network) {
    auto tok = build_tokenizer();
    if (!tok) return std::unexpected(std::move(tok.error()));
    steps.attach_tokenizer(**adapter, std::move(*tok));
  }
  return adapter;
}

namespace detail {
void warn_and_purge(const LoadRequest& req, const ModelError& error);
}

// The attempt, and for a qualifying failure one warning, one purge and one more attempt whose
// result stands as it is.
template <class Adapter, class Tokenizer>
ModelResult<std::unique_ptr<Adapter>> load_with_retry(const LoadRequest& req,
                                                      const LoadSteps<Adapter, Tokenizer>& steps) {
  auto first = load_attempt(req, steps);
  if (first || !qualifies_for_retry(first.error())) return first;
  detail::warn_and_purge(req, first.error());
  return load_attempt(req, steps);
}

}  // namespace ovra::model::local
