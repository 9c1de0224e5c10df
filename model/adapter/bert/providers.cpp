// BERT text encoders run in the server process.
#include "model/assembler/provider.hpp"
#include "model/adapter/bert/bert_local.hpp"
#include "model/config/local_configs.hpp"

namespace ovra::model {

// The rows are static, so the returned span stays valid after the call. Only the text encoder slot
// is filled, and the options are read by the same parser that create uses.
std::span<const ProviderDescriptor> bert_providers() {
  static const ProviderDescriptor rows[] = {
      {.name = "bert_local",
       .description = "Simple language model, ideal for encoding text, runs locally.",
       .functions = model_function::text_embeddings,
       .text_encoder = build<TextEncoderAdapter, BertLocalAdapter>,
       .read_options = read_as<&BertConfig::from_configuration>},
  };
  return rows;
}

}  // namespace ovra::model
