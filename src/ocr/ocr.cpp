/*
 * Both functions reach the models through the cache singleton and pass its errors on unchanged;
 * validation discards the adapter it obtains, while recognition wraps one image as a batch of one.
 */
#include "ocr/ocr.hpp"

#include "model_cache/manager.hpp"

#include "model/capability/seekable_reader.hpp"

#include <memory>

namespace ovra {

std::expected<void, OVRAError> PerformOcrConfig::validate_model() const {
  auto cache = model_cache::ModelCacheManager::singleton();
  if (!cache) return std::unexpected(std::move(cache.error()));
  auto adapter = (*cache)->get_ocr_adapter(model);
  if (!adapter) return std::unexpected(std::move(adapter.error()));
  return {};
}

std::expected<std::vector<std::string>, OVRAError> perform_ocr_impl(std::vector<std::uint8_t> input,
                                                                    std::string_view model) {
  auto cache = model_cache::ModelCacheManager::singleton();
  if (!cache) return std::unexpected(std::move(cache.error()));
  model::ImageInputs images;
  images.push_back(std::make_unique<model::MemoryReader>(std::move(input), model::MemoryReader::default_capacity));
  auto texts = (*cache)->perform_ocr_batch(model, std::move(images));
  if (!texts) return std::unexpected(std::move(texts.error()));
  // Guards front() below, which is undefined on an empty vector. Only the outer list is checked:
  // {{"a", "b"}} returns {"a", "b"}, and {{}} succeeds with no texts.
  if (texts->empty()) return std::unexpected(OVRAError(error::AnyError{AnyError("No result found")}));
  return std::move(texts->front());
}

}  // namespace ovra
