// CLIP text and image encoders run in the server process.
#include "model/assembler/provider.hpp"
#include "model/adapter/clip/clip_local.hpp"
#include "model/config/local_configs.hpp"

namespace ovra::model {

// One row fills both encoder slots with the same adapter class, which is how texts and images of
// one model land in the same space. The rows are static, so the span outlives the call.
std::span<const ProviderDescriptor> clip_providers() {
  static const ProviderDescriptor rows[] = {
      {.name = "clip_local",
       .description = "A vision/text model, ideal for encoding text and images, runs locally.",
       .functions = model_function::text_image_embeddings,
       .text_encoder = build<TextEncoderAdapter, ClipLocalAdapter>,
       .image_encoder = build<ImageEncoderAdapter, ClipLocalAdapter>,
       .read_options = read_as<&ClipConfig::from_configuration>},
  };
  return rows;
}

}  // namespace ovra::model
