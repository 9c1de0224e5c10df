// llama.cpp's functions, looked up in the library when the backend is first set up. The library is
// loaded then, in a server backend, never at the extension's load: it brings the OpenMP runtime
// with it, which the postmaster must not have before it forks.
#pragma once
#include "ovra/cpp_only.hpp"

#include <llama.h>

#include <string>

namespace ovra::adapter::llamacpp {

struct LlamaApi {
  decltype(&::llama_backend_init) backend_init;
  decltype(&::llama_log_set) log_set;
  decltype(&::llama_model_default_params) model_default_params;
  decltype(&::llama_model_load_from_file) model_load_from_file;
  decltype(&::llama_model_free) model_free;
  decltype(&::llama_model_n_ctx_train) model_n_ctx_train;
  decltype(&::llama_model_n_embd_out) model_n_embd_out;
  decltype(&::llama_model_get_vocab) model_get_vocab;
  decltype(&::llama_model_meta_val_str) model_meta_val_str;
  decltype(&::llama_context_default_params) context_default_params;
  decltype(&::llama_init_from_model) init_from_model;
  decltype(&::llama_free) free;
  decltype(&::llama_get_memory) get_memory;
  decltype(&::llama_memory_clear) memory_clear;
  decltype(&::llama_tokenize) tokenize;
  decltype(&::llama_batch_init) batch_init;
  decltype(&::llama_batch_free) batch_free;
  decltype(&::llama_decode) decode;
  decltype(&::llama_get_embeddings_seq) get_embeddings_seq;
  decltype(&::llama_pooling_type) pooling_type;
  decltype(&::llama_model_chat_template) model_chat_template;
  decltype(&::llama_chat_apply_template) chat_apply_template;
  decltype(&::llama_vocab_n_tokens) vocab_n_tokens;
  decltype(&::llama_vocab_is_eog) vocab_is_eog;
  decltype(&::llama_token_to_piece) token_to_piece;
  decltype(&::llama_sampler_chain_init) sampler_chain_init;
  decltype(&::llama_sampler_chain_add) sampler_chain_add;
  decltype(&::llama_sampler_init_penalties) sampler_init_penalties;
  decltype(&::llama_sampler_init_temp) sampler_init_temp;
  decltype(&::llama_sampler_init_top_p) sampler_init_top_p;
  decltype(&::llama_sampler_init_dist) sampler_init_dist;
  decltype(&::llama_sampler_init_greedy) sampler_init_greedy;
  decltype(&::llama_sampler_sample) sampler_sample;
  decltype(&::llama_sampler_free) sampler_free;
};

// Loads the library and looks every function up; the failure's text otherwise. Once per process,
// by the backend's set-up.
bool load_llama_api(std::string& failure);

// Only after load_llama_api succeeded (every model and context comes after it).
const LlamaApi& llama() noexcept;

}  // namespace ovra::adapter::llamacpp
