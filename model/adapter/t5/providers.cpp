// T5 encoder embeddings and generation run in the server process.
#include "model/assembler/provider.hpp"
#include "model/config/local_configs.hpp"

namespace ovra::model {

std::span<const ProviderDescriptor> t5_providers() {
  static constexpr std::string_view functions[] = {"ovra-openai-text-embeddings", "ovra-openai-text-completion"};
  static const ProviderDescriptor rows[] = {
      {.name = "t5_local",
       .description = "A simple language model, ideal for translation, summarization, and question answering. "
                      "Runs locally.",
       .functions = functions,
       .text_encoder = not_available<TextEncoderAdapter>,
       .language = not_available<LanguageAdapter>,
       .read_options = read_as<&T5Config::from_configuration>},
  };
  return rows;
}

}  // namespace ovra::model
