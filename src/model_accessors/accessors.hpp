// Model calls by registered name for the rest of the extension: each takes the process's model
// cache lock itself and releases it before returning, so a caller must not hold it. Failures come
// back as values; nothing here raises.
#pragma once

#include "error.hpp"
#include "model/config/inference_config.hpp"
#include "pipeline_common/kinds.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::model_accessors {

// The model's first answer to one prompt; NoResult when it gives none.
std::expected<std::string, OVRAError> decode_text(std::string_view model_name, std::string_view input,
                                                  const model::InferenceConfig* inference_config);

// One batch call for every prompt; the answers in the adapter's order.
std::expected<std::vector<std::string>, OVRAError> decode_text_batch(std::string_view model_name,
                                                                     std::vector<std::string> prompts,
                                                                     const model::InferenceConfig* inference_config);

// The width of the vectors the model gives for items of a format; Pdf has none.
std::expected<std::int32_t, OVRAError> get_adapter_embedding_dimensions(std::string_view model_name,
                                                                        PipelineDataFormat data_format);

}  // namespace ovra::model_accessors
