/*
 * Runs single model calls under the process's cache lock and turns their outcomes into plain
 * values. Each function passes with_cache a lambda that gets the ModelCacheManager, does its
 * lookup and work there, and returns a value that outlives the lock. Adapter pointers stay inside
 * that lambda, because a later lookup or removal can destroy the adapter.
 */
#include "model_accessors/accessors.hpp"

#include "runtime/egress/allowlist.hpp"
#include "model_cache/process.hpp"

#include <limits>
#include <utility>

namespace ovra::model_accessors {

namespace {
using model_cache::ModelCacheManager;
using model_cache::with_cache;

std::vector<std::string_view> views(const std::vector<std::string>& texts) { return {texts.begin(), texts.end()}; }

// A remote adapter may ask its service: under the egress rule of the model looked up.
template <class A>
std::expected<std::int32_t, OVRAError> width_of(const ModelCacheManager& cache, std::expected<const A*, OVRAError> adapter) {
  if (!adapter) return std::unexpected(std::move(adapter.error()));
  // The rule is read here, after the caller's get_*_encoder argument has been evaluated, because
  // that lookup is what sets it for this model.
  runtime::egress::LocalAddressScope scope(cache.refuses_local());
  auto dims = (*adapter)->dims();
  if (!dims) return std::unexpected(OVRAError(std::move(dims.error())));
  // The width leaves as a signed 32-bit number: 2147483647 still passes, one more is an error
  // instead of a wrapped negative value.
  if (*dims > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    return std::unexpected(OVRAError(error::Generic{"Failed to convert dimensions to i32"}));
  return static_cast<std::int32_t>(*dims);
}
}  // namespace

std::expected<std::string, OVRAError> decode_text(std::string_view model_name, std::string_view input,
                                                  const model::InferenceConfig* inference_config) {
  const std::string_view prompts[] = {input};
  return with_cache([&](ModelCacheManager& c) -> std::expected<std::string, OVRAError> {
    auto out = c.perform_text_batch(model_name, prompts, inference_config);
    if (!out) return std::unexpected(std::move(out.error()));
    // Guards front(), which is undefined on an empty vector.
    if (out->empty()) return std::unexpected(OVRAError(error::NoResult{}));
    return std::move(out->front());
  });
}

std::expected<std::vector<std::string>, OVRAError> decode_text_batch(std::string_view model_name,
                                                                     std::vector<std::string> prompts,
                                                                     const model::InferenceConfig* inference_config) {
  // The views point into prompts, which is taken by value and so lives until the call returns.
  auto borrowed = views(prompts);
  return with_cache(
      [&](ModelCacheManager& c) { return c.perform_text_batch(model_name, borrowed, inference_config); });
}

std::expected<std::int32_t, OVRAError> get_adapter_embedding_dimensions(std::string_view model_name,
                                                                        PipelineDataFormat data_format) {
  // Refused before the cache is touched, so the lock never sees it.
  if (data_format == PipelineDataFormat::Pdf) return std::unexpected(OVRAError(error::UnsupportedDataFormat{data_format}));
  // With Pdf already refused, every format other than Text takes the image encoder.
  return with_cache([&](ModelCacheManager& c) {
    return data_format == PipelineDataFormat::Text ? width_of(c, c.get_text_encoder(model_name))
                                                   : width_of(c, c.get_image_encoder(model_name));
  });
}

}  // namespace ovra::model_accessors
