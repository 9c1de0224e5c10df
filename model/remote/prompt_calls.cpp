// The batching core of the remote text-generation adapters.
#include "model/remote/prompt_calls.hpp"

#include "common/json/write.hpp"
#include "runtime/host/hooks.hpp"
#include "model/remote/messages.hpp"
#include "model/remote/one_request.hpp"
#include "runtime/threading/io_runtimes.hpp"

#include <optional>

namespace ovra::model::remote {

// Sends one POST per prompt from a single driving loop that refills a window of open transfers as
// they finish. Each outcome is written to the slot of its prompt, so the order of finishing never
// shows in the result. Only after the loop ends are the slots judged: a cancel first, then the
// earliest prompt's error, then the joined texts. One failed prompt therefore does not stop the
// others.
ModelResult<std::vector<std::string>> run_prompts(const runtime::egress::EgressClient& client, const PromptCall& call,
                                                  std::size_t prompts) {
  if (prompts == 0) return std::vector<std::string>{};
  // With a limit of 0 no request could ever start, and the driving loop would turn forever with
  // nothing pending.
  if (call.max_concurrent_requests == 0)
    return std::unexpected(ModelError("max_concurrent_requests must be at least 1"));

  std::vector<json::Value> requests(prompts);
  // A slot still empty after the loop means its prompt was never started because of a stop; the
  // check after the loop counts it as canceled.
  std::vector<std::optional<ModelResult<std::string>>> results(prompts);

  auto settle = [&](std::size_t i, std::expected<runtime::http::Response, runtime::http::Error> outcome) {
    const json::Value& request = requests[i];
    if (!outcome) {
      const runtime::http::Error& e = outcome.error();
      if (e.is_canceled())
        results[i] = std::unexpected(ModelError(std::move(outcome.error())));
      else if (e.kind() == runtime::http::Error::Kind::Body || e.kind() == runtime::http::Error::Kind::Decode)
        results[i] = std::unexpected(call.unreadable(e, request));
      else
        results[i] = std::unexpected(message::get_request_error("HTTP request failed", call.url, request, e));
      return;
    }
    // The status is judged before the body, so `answer` is handed nothing but 2xx responses.
    if (auto failed = status_error(*outcome, Sent{call.url, request}, StatusWords::Code, true))
      results[i] = std::unexpected(std::move(*failed));
    else
      results[i] = call.answer(request, outcome->body);
  };

  auto drive = [&](std::stop_token stop) {
    std::vector<runtime::http::PendingResponse> pending;
    std::vector<std::size_t> pending_prompt;
    std::size_t next = 0;
    auto start = [&](std::size_t i) {
      auto body = call.body(i);
      if (!body) {
        results[i] = std::unexpected(std::move(body.error()));
        return;
      }
      // Kept after sending, because settle needs the body again for error messages and for
      // `answer`.
      requests[i] = std::move(*body);
      auto request = client.post(call.url);
      if (!request) {
        results[i] = std::unexpected(ModelError(std::move(request.error())));
        return;
      }
      request->header("Content-Type", "application/json");
      for (const auto& [name, value] : call.headers) request->header(name, value);
      request->body(json::compact(requests[i]));
      // `pending` and `pending_prompt` grow and shrink together: entry k of one belongs to entry k
      // of the other.
      pending.push_back(request->send());
      pending_prompt.push_back(i);
    };
    // With 5 prompts and a limit of 2, prompts 0 and 1 start; if 1 finishes first, prompt 2 starts
    // while 0 still runs. Once stopping, nothing new starts, but the open transfers are still
    // waited for and settled.
    while (next < prompts || !pending.empty()) {
      // The host's cancel is seen by the transfers at once, and by `stop` only at the caller's next poll.
      const bool stopping = stop.stop_requested() || runtime::host::cancel::is_canceled();
      while (!stopping && next < prompts && pending.size() < call.max_concurrent_requests) start(next++);
      if (pending.empty()) {
        if (stopping) break;
        continue;  // the prompts just started failed before sending
      }
      std::size_t k = runtime::http::wait_any(pending, stop);
      auto outcome = pending[k].wait(stop);
      // Read before the swap moves it. With prompts {4, 5, 6} open and k = 0, i is 4 and {6, 5}
      // remain; the order of the open transfers does not matter.
      std::size_t i = pending_prompt[k];
      std::swap(pending[k], pending.back());
      pending.pop_back();
      std::swap(pending_prompt[k], pending_prompt.back());
      pending_prompt.pop_back();
      settle(i, std::move(outcome));
    }
  };
  try {
    runtime::threading::GLOBAL_MODEL_RUNTIME().get()->block_on(drive);
  } catch (...) {
    return std::unexpected(ModelError(JoinError::from_exception(std::current_exception())));
  }

  // A cancel aborts the whole call, whatever else its prompts met.
  for (const auto& r : results)
    if (!r || (!*r && r->error().is_canceled()))
      return std::unexpected(ModelError(runtime::http::Error::canceled(call.url)));
  std::vector<std::string> out;
  out.reserve(prompts);
  for (auto& r : results) {
    // The slots are walked in prompt order, so if prompts 3 and 1 both failed, the error of 1 is
    // returned whichever came first.
    if (!*r) return std::unexpected(std::move(r->error()));
    out.push_back(std::move(**r));
  }
  return out;
}

}  // namespace ovra::model::remote
