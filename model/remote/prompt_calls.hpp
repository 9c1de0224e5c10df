// What the remote text-generation adapters share: one request per prompt, a bounded number in
// flight, every request run to its end and the answers joined in prompt order.
#pragma once
#include "ovra/cpp_only.hpp"

#include "common/json/error.hpp"
#include "model/capability/adapters.hpp"
#include "runtime/egress/client.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace ovra::model::remote {

// One batch of prompts sent to `url`. The URL may carry a credential in its query string: it is
// sent as it is and shown nowhere (every message shows it without its query string).
struct PromptCall {
  std::string url;
  std::size_t max_concurrent_requests = 1;
  std::vector<std::pair<std::string, std::string>> headers;  // beside Content-Type
  // The body of prompt `i`; an error fails that prompt without sending anything.
  std::function<ModelResult<json::Value>(std::size_t i)> body;
  // How a response whose body could not be read is reported.
  std::function<ModelError(const runtime::http::Error& error, const json::Value& request)> unreadable;
  // The text of a 2xx response, from its body.
  std::function<ModelResult<std::string>(const json::Value& request, const std::string& response)> answer;
};

// Runs every prompt's request to its end on GLOBAL_MODEL_RUNTIME, at most max_concurrent_requests
// at a time, started in prompt order; returns the texts in prompt order or the first failed
// prompt's error. No response: "HTTP request failed"; 429: RateLimited whatever the body; another
// status outside 2xx: "HTTP {code}" with the response text. A cancel of the host (or a stop)
// aborts every transfer and returns an error for which is_canceled() holds.
ModelResult<std::vector<std::string>> run_prompts(const runtime::egress::EgressClient& client, const PromptCall& call,
                                                  std::size_t prompts);

}  // namespace ovra::model::remote
