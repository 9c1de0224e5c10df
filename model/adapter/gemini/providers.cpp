// Google Gemini text generation.
#include "model/adapter/gemini/gemini.hpp"
#include "model/assembler/provider.hpp"
#include "model/config/remote_configs.hpp"

namespace ovra::model {

// Only the language slot is filled, so this provider offers no embeddings. The static rows keep
// the returned span valid after the call.
std::span<const ProviderDescriptor> gemini_providers() {
  static const ProviderDescriptor rows[] = {
      {.name = "gemini",
       .functions = model_function::text_completion,
       .language = build<LanguageAdapter, GeminiAdapter>,
       .read_options = read_as<&GeminiConfig::from_configuration>},
  };
  return rows;
}

}  // namespace ovra::model
