/*
 * Gathers the steps shared by code that runs a llama.cpp context: its parameters, readable texts
 * for decode results, and tokenising within a limit. base_context_params() installs canceled(), so
 * a cancellation stops the running decode, whose result 2 decode_failure() then names.
 */
#include "model/adapter/llamacpp/context.hpp"

#include "model/adapter/llamacpp/error.hpp"
#include "runtime/host/hooks.hpp"
#include "runtime/threading/library_threads.hpp"

#include <algorithm>
#include <climits>
#include <format>
#include <limits>

namespace ovra::adapter::llamacpp {

bool canceled(void*) { return runtime::host::cancel::is_canceled(); }

llama_context_params base_context_params(std::uint32_t n_ctx) {
  // With no limit set one thread is used; the clamp turns 0 into 1 and keeps the value within the
  // signed type.
  const std::uint32_t limit = runtime::threading::llamacpp_threads::get_effective_thread_limit().value_or(1);
  const auto threads = static_cast<std::int32_t>(std::clamp<std::uint32_t>(limit, 1, 1024));
  llama_context_params params = llama().context_default_params();
  params.n_ctx = n_ctx;
  // As large as the context, so a prompt that fills it can go in as one batch.
  params.n_batch = n_ctx;
  params.n_threads = threads;
  params.n_threads_batch = threads;
  params.abort_callback = canceled;
  params.abort_callback_data = nullptr;
  return params;
}

std::string decode_failure(std::int32_t rc) {
  switch (rc) {
    case 1: return "no memory slot for the batch (1)";
    case 2: return "aborted (2)";
    case -1: return "invalid input batch (-1)";
    default: return std::format("llama_decode returned {}", rc);
  }
}

model::ModelResult<Tokens> tokenize(const llama_vocab* vocab, std::string_view text, std::uint32_t limit) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    return std::unexpected(LlamaCppError::tokenization(std::format("text of {} bytes is too long", text.size())));
  const auto length = static_cast<std::int32_t>(text.size());
  // Room for one token past the limit, or for every byte and a few special tokens when that is less.
  const std::size_t room = std::min<std::size_t>(std::size_t{limit} + 1, text.size() + 16);
  std::vector<llama_token> ids(room);
  std::int32_t n = llama().tokenize(vocab, text.data(), length, ids.data(), static_cast<std::int32_t>(ids.size()), true, true);
  // A negative result is minus the count needed, and the retry runs only when that count is within
  // the limit. With limit 4 and 1000 bytes the room is 5, so -7 is not retried and the count 7 is
  // returned without ids.
  if (n < 0 && n != INT32_MIN && static_cast<std::size_t>(-static_cast<std::int64_t>(n)) <= limit) {
    ids.resize(static_cast<std::size_t>(-static_cast<std::int64_t>(n)));
    n = llama().tokenize(vocab, text.data(), length, ids.data(), static_cast<std::int32_t>(ids.size()), true, true);
  }
  if (n == INT32_MIN) return std::unexpected(LlamaCppError::tokenization("token count overflows"));
  if (n < 0) return Tokens{{}, static_cast<std::size_t>(-static_cast<std::int64_t>(n))};
  ids.resize(static_cast<std::size_t>(n));
  const std::size_t count = ids.size();
  return Tokens{std::move(ids), count};
}

}  // namespace ovra::adapter::llamacpp
