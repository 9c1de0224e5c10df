// Llama instruction models run in the server process.
#include "model/assembler/provider.hpp"
#include "model/adapter/llama/llama_instruct_local.hpp"
#include "model/config/local_configs.hpp"

namespace ovra::model {

// Offers the in-process Llama provider as a one-row table that ties its name to the functions
// building the adapter and reading its options. The table is static, so the returned span outlives
// the call.
std::span<const ProviderDescriptor> llama_providers() {
  static const ProviderDescriptor rows[] = {
      {.name = "llama_instruct_local",
       .description = "Instruction variants of Meta's family of large language models, runs locally.",
       .functions = model_function::text_completion,
       .language = build<LanguageAdapter, LlamaInstructLocalAdapter>,
       .read_options = read_as<&LlamaConfig::from_configuration>},
  };
  return rows;
}

}  // namespace ovra::model
