// Test-build entry point over the egress-checked blocking client, called from the backend thread or
// from a thread of the CPU pool.
#include "runtime/egress/client.hpp"
#include "model/error/model_error.hpp"

#include "error.hpp"
#include "pg/datum.hpp"
#include "pg/guard.hpp"
#include "settings.hpp"
#include "thread_limit.hpp"

#include <chrono>
#include <string>

namespace {

struct Limits {
  int timeout_ms = 0;             // 0: the client's default
  std::int64_t max_body_size = 0;  // 0: the client's default
};

std::expected<std::string, ovra::model::ModelError> post(const std::string& url, Limits limits) {
  auto builder = ovra::runtime::egress::EgressBlockingClient::builder();
  if (limits.timeout_ms > 0) builder.timeout(std::chrono::milliseconds(limits.timeout_ms));
  if (limits.max_body_size > 0) builder.max_body_size(static_cast<std::size_t>(limits.max_body_size));
  auto client = builder.build();
  if (!client) return std::unexpected(ovra::model::ModelError(client.error()));
  auto request = client->post(url);
  if (!request) return std::unexpected(ovra::model::ModelError(request.error()));
  auto response = request->body("{}").send();
  if (!response) return std::unexpected(ovra::model::ModelError(response.error()));
  return std::to_string(response->status) + " " + response->body;
}

}  // namespace

// "{status} {body}" of a POST to `url`, or the model error it ends with; the server's interrupt
// check runs afterwards, so a cancel during the wait is raised as the server's own error. A time
// limit or body limit of 0 keeps the client's default.
OVRA_SQL_FUNCTION(ovra_test_http_post) {
  std::string url(ovra::pg::text_arg(fcinfo, 0));
  bool on_pool = PG_GETARG_BOOL(1);
  Limits limits{PG_GETARG_INT32(2), PG_GETARG_INT64(3)};
  std::expected<std::string, ovra::model::ModelError> outcome = std::unexpected(ovra::model::ModelError(""));
  if (on_pool) {
    outcome = ovra::run_with_thread_limit([&url, limits] { return post(url, limits); });
  } else {
    ovra::settings::refresh_active();
    outcome = post(url, limits);
  }
  ovra::pg::call([] { CHECK_FOR_INTERRUPTS(); });
  if (!outcome) return std::unexpected(ovra::pg::ErrorValue(ovra::OVRAError(std::move(outcome.error()))));
  return ovra::pg::text_datum(*outcome);
}
