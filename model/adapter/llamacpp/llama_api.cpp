/*
 * Binds llama.cpp at run time instead of link time: one process-wide table of function pointers is
 * filled by symbol name, and callers reach the library through it. Loading opens the library, then
 * resolves the entries one after another and reports the first that is missing. The accessor does
 * no check of its own, so a successful load has to come before any call through the table.
 */
#include "model/adapter/llamacpp/llama_api.hpp"

#include <dlfcn.h>

#include <format>

#ifndef OVRA_LLAMA_LIBRARY
#error "OVRA_LLAMA_LIBRARY: the soname of llama.cpp's library, found when the build is configured"
#endif

namespace ovra::adapter::llamacpp {

namespace {
// Zero-initialised, so every pointer is null until the load fills it. It has no lock: the load
// must finish before another thread reads it.
LlamaApi API{};
}

bool load_llama_api(std::string& failure) {
  // RTLD_NOW makes unresolved symbols fail here, not at a later call; RTLD_LOCAL keeps the
  // library's symbols from resolving references in libraries loaded afterwards.
  void* lib = dlopen(OVRA_LLAMA_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = dlerror();
    failure = std::format("cannot load {}: {}", OVRA_LLAMA_LIBRARY, why ? why : "unknown error");
    return false;
  }
  bool ok = true;
  // The cast takes its type from the slot, but nothing ties the slot to the string: a mismatched
  // pair compiles and fails only when called.
  auto get = [&](auto& slot, const char* name) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(lib, name));
    // Only the first missing name is reported; later lookups still run, so a failed load can leave
    // the table partly filled.
    if (!slot && ok) {
      failure = std::format("{} has no function {}", OVRA_LLAMA_LIBRARY, name);
      ok = false;
    }
  };
  get(API.backend_init, "llama_backend_init");
  get(API.log_set, "llama_log_set");
  get(API.model_default_params, "llama_model_default_params");
  get(API.model_load_from_file, "llama_model_load_from_file");
  get(API.model_free, "llama_model_free");
  get(API.model_n_ctx_train, "llama_model_n_ctx_train");
  get(API.model_n_embd_out, "llama_model_n_embd_out");
  get(API.model_get_vocab, "llama_model_get_vocab");
  get(API.model_meta_val_str, "llama_model_meta_val_str");
  get(API.context_default_params, "llama_context_default_params");
  get(API.init_from_model, "llama_init_from_model");
  get(API.free, "llama_free");
  get(API.get_memory, "llama_get_memory");
  get(API.memory_clear, "llama_memory_clear");
  get(API.tokenize, "llama_tokenize");
  get(API.batch_init, "llama_batch_init");
  get(API.batch_free, "llama_batch_free");
  get(API.decode, "llama_decode");
  get(API.get_embeddings_seq, "llama_get_embeddings_seq");
  get(API.pooling_type, "llama_pooling_type");
  get(API.model_chat_template, "llama_model_chat_template");
  get(API.chat_apply_template, "llama_chat_apply_template");
  get(API.vocab_n_tokens, "llama_vocab_n_tokens");
  get(API.vocab_is_eog, "llama_vocab_is_eog");
  get(API.token_to_piece, "llama_token_to_piece");
  get(API.sampler_chain_init, "llama_sampler_chain_init");
  get(API.sampler_chain_add, "llama_sampler_chain_add");
  get(API.sampler_init_penalties, "llama_sampler_init_penalties");
  get(API.sampler_init_temp, "llama_sampler_init_temp");
  get(API.sampler_init_top_p, "llama_sampler_init_top_p");
  get(API.sampler_init_dist, "llama_sampler_init_dist");
  get(API.sampler_init_greedy, "llama_sampler_init_greedy");
  get(API.sampler_sample, "llama_sampler_sample");
  get(API.sampler_free, "llama_sampler_free");
  // The library stays loaded for the process's life, whatever the outcome: nothing is unloaded.
  return ok;
}

const LlamaApi& llama() noexcept { return API; }

}  // namespace ovra::adapter::llamacpp
