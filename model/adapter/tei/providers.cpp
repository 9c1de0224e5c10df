// Hugging Face Text Embeddings Inference servers: embeddings and reranking.
#include "model/assembler/provider.hpp"
#include "model/adapter/tei/hf_tei.hpp"
#include "model/adapter/tei/hf_tei_reranking.hpp"
#include "model/config/remote_configs.hpp"

namespace ovra::model {

// Supplies the registry with two fixed rows, one provider that embeds and one that reranks. Each
// row sets only the builder it has; the others stay null, which is how the assembler recognises a
// missing capability. The table is a function static, so the returned span stays valid after the
// call.
std::span<const ProviderDescriptor> tei_providers() {
  static const ProviderDescriptor rows[] = {
      {.name = "hf_tei",
       .description = "For embeddings models served by Hugging Face Text Embeddings Inference (TEI).",
       .text_encoder = build<TextEncoderAdapter, HfTeiAdapter>,
       .read_options = read_as<&HfTeiConfig::from_configuration>},
      {.name = "hf_tei_reranking",
       .description = "For reranking models served by Hugging Face Text Embeddings Inference (TEI).",
       .reranking = build<RerankingAdapter, HfTeiRerankingAdapter>,
       .read_options = read_as<&HfTeiRerankingConfig::from_configuration>},
  };
  return rows;
}

}  // namespace ovra::model
