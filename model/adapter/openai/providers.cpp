// OpenAI-style embeddings and chat completions, on any URL, OpenAI, NVIDIA NIM or OpenRouter.
#include "model/assembler/provider.hpp"
#include "model/adapter/openai/completions.hpp"
#include "model/adapter/openai/embeddings.hpp"
#include "model/config/remote_configs.hpp"

namespace ovra::model {

// Lists the providers of both adapter kinds as rows that pair a name with a builder and an options
// reader. Embedding rows fill text_encoder and chat rows fill language, leaving the other slot at
// its default. The two halves of a row have to agree: nim_embeddings builds through
// instantiate_nim, which parses with from_nim_configuration, and read_options names that same
// reader. Changing one alone would let the options be read in two different ways.
std::span<const ProviderDescriptor> openai_providers() {
  // Used by the nim_embeddings row alone, where the other embedding rows take the shared list.
  // Static, so the names live as long as the rows that use them.
  static constexpr std::string_view nemo_text_embeddings[] = {"ovra-nemo-text-embeddings"};
  // Initialised once, on the first call, and shared by all later ones. The first two rows have the
  // same builder and reader and differ only in name and description.
  static const ProviderDescriptor rows[] = {
      {.name = "embeddings",
       .description = "For any model that implements the OpenAI embeddings API.",
       .functions = model_function::text_embeddings,
       .text_encoder = build<TextEncoderAdapter, EmbeddingsAdapter>,
       .read_options = read_as<&EmbeddingsConfig::from_configuration>},
      {.name = "openai_embeddings",
       .description = "For any embeddings model on the OpenAI platform",
       .functions = model_function::text_embeddings,
       .text_encoder = build<TextEncoderAdapter, EmbeddingsAdapter>,
       .read_options = read_as<&EmbeddingsConfig::from_configuration>},
      {.name = "nim_embeddings",
       .description = "For any model that implements the OpenAI embeddings API on NVIDIA NIM.",
       .functions = nemo_text_embeddings,
       .text_encoder = build<TextEncoderAdapter, EmbeddingsAdapter, &EmbeddingsAdapter::instantiate_nim>,
       .read_options = read_as<&EmbeddingsConfig::from_nim_configuration>},
      {.name = "openrouter_embeddings",
       .description = "For any embeddings model available through the OpenRouter API.",
       .functions = model_function::text_embeddings,
       .text_encoder = build<TextEncoderAdapter, EmbeddingsAdapter, &EmbeddingsAdapter::instantiate_openrouter>,
       .read_options = read_as<&EmbeddingsConfig::from_openrouter_configuration>},
      {.name = "completions",
       .description = "For any model that implements the OpenAI completions API.",
       .functions = model_function::text_completion,
       .language = build<LanguageAdapter, CompletionsAdapter, &CompletionsAdapter::instantiate>,
       .read_options = read_as<&CompletionsConfig::from_configuration>},
      {.name = "openai_completions",
       .description = "For any completions model on the OpenAI platform.",
       .functions = model_function::text_completion,
       .language = build<LanguageAdapter, CompletionsAdapter, &CompletionsAdapter::instantiate_openai>,
       .read_options = read_as<&CompletionsConfig::from_openai_configuration>},
      {.name = "nim_completions",
       .description = "For any model that implements the OpenAI completions API on NVIDIA NIM.",
       .functions = model_function::text_completion,
       .language = build<LanguageAdapter, CompletionsAdapter, &CompletionsAdapter::instantiate_nim>,
       .read_options = read_as<&CompletionsConfig::from_nim_configuration>},
      {.name = "openrouter_chat",
       .description = "For any chat model available through the OpenRouter API.",
       .functions = model_function::text_completion,
       .language = build<LanguageAdapter, CompletionsAdapter, &CompletionsAdapter::instantiate_openrouter>,
       .read_options = read_as<&CompletionsConfig::from_openrouter_configuration>},
  };
  // The span refers to the static rows, so it stays valid after the return; a local array would
  // leave it dangling.
  return rows;
}

}  // namespace ovra::model
