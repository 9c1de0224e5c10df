// T5 encoder embeddings and generation run in the server process.
#include "model/adapter/t5/t5_local.hpp"
#include "model/assembler/provider.hpp"
#include "model/config/local_configs.hpp"

namespace ovra::model {

std::span<const ProviderDescriptor> t5_providers() {
  // Two functions for one provider, because T5LocalAdapter is both a text encoder and a language
  // adapter.
  static constexpr std::string_view functions[] = {"ovra-openai-text-embeddings",
                                                   "ovra-openai-text-completion"};
  // The single row therefore fills text_encoder and language with the same class, and both share
  // one options reader. Static storage keeps the returned span valid.
  static const ProviderDescriptor rows[] = {
      {.name = "t5_local",
       .description =
           "A simple language model, ideal for translation, summarization, and question answering. "
           "Runs locally.",
       .functions = functions,
       .text_encoder = build<TextEncoderAdapter, T5LocalAdapter>,
       .language = build<LanguageAdapter, T5LocalAdapter>,
       .read_options = read_as<&T5Config::from_configuration>},
  };
  return rows;
}

}  // namespace ovra::model
