// The model check of KnowledgeBase steps, which reads the registry.
#include "pipeline/step_config.hpp"

#include "model/assembler/model_assembler.hpp"
#include "model_registry/reader.hpp"

namespace ovra {

// Success means that the registry knows the model and that an adapter for the step's data format
// could be obtained for it. The adapter itself is dropped; only the error it may give matters.
std::expected<model::Model, OVRAError> KnowledgeBaseEmbeddingConfig::validate_model() const {
  auto registered = model_registry::get_model(model);
  if (!registered) return std::unexpected(std::move(registered.error()));
  // Copied first because the adapter calls below move the registry's model away, and this copy is
  // what the caller gets back.
  model::Model found = registered->model;
  switch (data_format) {
    case PipelineDataFormat::Text:
      if (auto a = model::ModelAssembler::get_text_encoder_adapter(std::move(registered->model)); !a)
        return std::unexpected(OVRAError(std::move(a.error())));
      break;
    case PipelineDataFormat::Image:
      if (auto a = model::ModelAssembler::get_image_encoder_adapter(std::move(registered->model)); !a)
        return std::unexpected(OVRAError(std::move(a.error())));
      break;
    // PDF is refused for any model, but only after the look-up, so an unknown model is reported
    // first.
    case PipelineDataFormat::Pdf:
      return std::unexpected(OVRAError(error::UnsupportedDataFormat{PipelineDataFormat::Pdf}));
  }
  return found;
}

}  // namespace ovra
