// The model-function tags and descriptions of the providers.
#include "lifecycle/provider_tables.hpp"

namespace ovra::model {

// Holds two fixed lookup tables keyed by provider name: one gives the function tags a provider's
// models serve, the other a sentence describing the provider. Each table is built on the first
// call of its function and every later call returns the same object, so references to it stay good
// until the program shuts down. Keys and texts are views of string literals and own nothing. The
// maps are unordered, so a caller that lists providers must sort them itself if the order matters.
const std::unordered_map<std::string_view, std::vector<std::string_view>>& MODEL_FUNCTIONS() {
  // The key sets of the two tables differ: "gemini" is only here, "hf_tei" and "hf_tei_reranking"
  // only among the descriptions. An empty list, as for "dummy", means known but without tags,
  // which is not the same as a missing key.
  static const std::unordered_map<std::string_view, std::vector<std::string_view>> table = {
      {"openai_embeddings", {"ovra-openai-text-embeddings"}},
      {"openai_completions", {"ovra-openai-text-completion"}},
      {"nim_completions", {"ovra-openai-text-completion"}},
      {"nim_embeddings", {"ovra-nemo-text-embeddings"}},
      {"nim_clip", {"ovra-openai-text-image-embeddings"}},
      {"nim_reranking", {"ovra-openai-reranking"}},
      {"nim_paddle_ocr", {"ovra-nim-ocr"}},
      {"openrouter_chat", {"ovra-openai-text-completion"}},
      {"openrouter_embeddings", {"ovra-openai-text-embeddings"}},
      {"bert_local", {"ovra-openai-text-embeddings"}},
      {"clip_local", {"ovra-openai-text-image-embeddings"}},
      {"dummy", {}},
      {"t5_local", {"ovra-openai-text-embeddings", "ovra-openai-text-completion"}},
      {"llama_instruct_local", {"ovra-openai-text-completion"}},
      {"llamacpp_generate", {"ovra-openai-text-completion"}},
      {"llamacpp_embeddings", {"ovra-openai-text-embeddings"}},
      {"gemini", {"ovra-openai-text-completion"}},
      {"embeddings", {"ovra-openai-text-embeddings"}},
      {"completions", {"ovra-openai-text-completion"}},
  };
  // Being const, the map offers no operator[]; look up with find, or with at, which throws for an
  // unknown provider.
  return table;
}

const std::unordered_map<std::string_view, std::string_view>& MODEL_DESCRIPTIONS() {
  // The lambda runs once, during the thread-safe initialization of the static.
  static const std::unordered_map<std::string_view, std::string_view> table = [] {
    std::unordered_map<std::string_view, std::string_view> t;
    // Room for the 20 rows below, so that inserting them needs no rehash. It is no limit: more
    // rows would still fit.
    t.reserve(20);
    // insert drops a repeated key without an error, so a provider entered twice would keep just
    // one of its texts.
    t.insert({
        {"embeddings", "For any model that implements the OpenAI embeddings API."},
        {"bert_local", "Simple language model, ideal for encoding text, runs locally."},
        {"completions", "For any model that implements the OpenAI completions API."},
        {"dummy", "Provides fake data, ideal for testing."},
        {"llama_instruct_local",
         "Instruction variants of Meta's family of large language models, runs locally."},
        {"llamacpp_generate", "Local LLM inference via llama.cpp (GGUF format)."},
        {"llamacpp_embeddings", "Local text embeddings via llama.cpp (GGUF format)."},
        {"nim_clip", "Vision/text model, ideal for encoding text and images, runs on NVIDIA NIM."},
        {"t5_local",
         "A simple language model, ideal for translation, summarization, and question answering. Runs "
         "locally."},
        {"nim_reranking", "Reranking model, runs on NVIDIA NIM."},
        {"clip_local", "A vision/text model, ideal for encoding text and images, runs locally."},
        {"openai_completions", "For any completions model on the OpenAI platform."},
        {"nim_completions", "For any model that implements the OpenAI completions API on NVIDIA NIM."},
        {"openai_embeddings", "For any embeddings model on the OpenAI platform"},
        {"nim_embeddings", "For any model that implements the OpenAI embeddings API on NVIDIA NIM."},
        {"nim_paddle_ocr", "Paddle OCR model, ideal for optical character recognition, runs on NVIDIA NIM."},
        {"openrouter_chat", "For any chat model available through the OpenRouter API."},
        {"openrouter_embeddings", "For any embeddings model available through the OpenRouter API."},
        {"hf_tei", "For embeddings models served by Hugging Face Text Embeddings Inference (TEI)."},
        {"hf_tei_reranking", "For reranking models served by Hugging Face Text Embeddings Inference (TEI)."},
    });
    return t;
  }();
  return table;
}

}  // namespace ovra::model
