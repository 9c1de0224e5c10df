// What the llama.cpp adapters share around a context: the cancel hook as its abort callback, the
// texts of a failed decode, and a prompt's tokens.
#pragma once
#include "ovra/cpp_only.hpp"

#include "model/adapter/llamacpp/llama_api.hpp"
#include "model/capability/adapters.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::adapter::llamacpp {

struct ContextFree {
  void operator()(llama_context* c) const noexcept { llama().free(c); }
};

// llama.cpp's defaults with a context and logical batch of n_ctx positions, the llama.cpp thread
// limit (at least 1) for both thread counts, and the cancel hook as the abort callback.
llama_context_params base_context_params(std::uint32_t n_ctx);

// A cancel of the statement ends a long decode (the context's abort callback).
bool canceled(void*);

std::string decode_failure(std::int32_t rc);

// The tokens of `text` with the vocabulary's special tokens added and special-token text parsed; or,
// when there are more than `limit`, only their count, which llama.cpp reports without a second pass.
struct Tokens {
  std::vector<llama_token> ids;
  std::size_t count;
};
model::ModelResult<Tokens> tokenize(const llama_vocab* vocab, std::string_view text, std::uint32_t limit);

}  // namespace ovra::adapter::llamacpp
