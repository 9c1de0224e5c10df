// The provider vocabulary (also the names of the registry's foreign servers) and the two constant
// tables that the registry's SQL functions read: model-function tags and one-line descriptions.
#pragma once
#include "ovra/cpp_only.hpp"

#include <array>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ovra::model {

inline constexpr std::array<std::string_view, 21> provider_names = {
    "embeddings",
    "openai_embeddings",
    "nim_embeddings",
    "openrouter_embeddings",
    "hf_tei",
    "bert_local",
    "clip_local",
    "t5_local",
    "llamacpp_embeddings",
    "nim_clip",
    "completions",
    "openai_completions",
    "nim_completions",
    "openrouter_chat",
    "gemini",
    "llama_instruct_local",
    "llamacpp_generate",
    "nim_reranking",
    "hf_tei_reranking",
    "nim_paddle_ocr",
    "dummy",
};

// Provider -> its model-function tags, in order. Built on first use, read-only after.
const std::unordered_map<std::string_view, std::vector<std::string_view>>& MODEL_FUNCTIONS();
// Provider -> its description. Built on first use, read-only after.
const std::unordered_map<std::string_view, std::string_view>& MODEL_DESCRIPTIONS();

}  // namespace ovra::model
