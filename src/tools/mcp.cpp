// MCP tool calls: resolution on the server thread, requests on the tools runtime, the join.
#include "tools/mcp.hpp"

#include "settings.hpp"
#include "tools/containment.hpp"

#include "common/json/text.hpp"
#include "common/json/write.hpp"
#include "pg/datum.hpp"
#include "pg/interrupts.hpp"
#include "pg/spi_error.hpp"
#include "runtime/host/hooks.hpp"
#include "runtime/threading/io_runtimes.hpp"

extern "C" {
#include "catalog/pg_type_d.h"
#include "miscadmin.h"
#include "utils/acl.h"
}

#include <chrono>
#include <condition_variable>
#include <format>
#include <mutex>

namespace ovra::tools {

namespace {

// The given user id with SECURITY_LOCAL_USERID_CHANGE for a scope; the caller's back at its end.
class AsUser {
 public:
  // The flag is added to the context already in force, so restrictions set by an outer caller stay
  // on while the user id changes.
  explicit AsUser(Oid user) {
    GetUserIdAndSecContext(&saved_user_, &saved_context_);
    SetUserIdAndSecContext(user, saved_context_ | SECURITY_LOCAL_USERID_CHANGE);
  }
  // Runs on early returns and on C++ exceptions alike, so a failing statement inside the scope
  // cannot leave the other user id in force.
  ~AsUser() { SetUserIdAndSecContext(saved_user_, saved_context_); }
  // A copy would restore the saved identity a second time, at the end of its own scope.
  AsUser(const AsUser&) = delete;
  AsUser& operator=(const AsUser&) = delete;

 private:
  Oid saved_user_ = InvalidOid;
  int saved_context_ = 0;
};

OVRAError spi_failure(int rc) { return OVRAError(pg::SpiError::result(SPI_result_code_string(rc))); }

// The owner of ovra.mcp_registry: the role whose rights read the headers of a server for a call.
std::expected<Oid, OVRAError> registry_owner(pg::Spi& spi) {
  const int rc = spi.execute("SELECT c.relowner FROM pg_catalog.pg_class c WHERE c.oid = 'ovra.mcp_registry'::pg_catalog.regclass");
  if (rc < 0) return std::unexpected(spi_failure(rc));
  if (spi.rows() == 0) return std::unexpected(OVRAError(pg::SpiError::invalid_position()));
  bool is_null = false;
  const Datum owner = pg::call([&] { return SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &is_null); });
  return DatumGetObjectId(owner);
}

// No role name and a name that matches no role both give false: the second argument of
// get_role_oid asks for InvalidOid instead of an error. For resolve_mcp_call this means that an
// unknown owner is treated like an ordinary one and local addresses are refused.
bool role_is_superuser(const std::optional<std::string>& role) {
  if (!role) return false;
  const char* name = role->c_str();
  return pg::call([name] {
    const Oid oid = get_role_oid(name, true);
    return OidIsValid(oid) && superuser_arg(oid);
  });
}

// The scope object has to live around build_client, because the choice is made while the client is
// built and not for each request. That is why a batch with both kinds of server needs two clients.
std::expected<runtime::egress::EgressBlockingClient, std::string> client_for(bool refuse_local) {
  runtime::egress::LocalAddressScope scope(refuse_local);
  return mcp::build_client();
}

}  // namespace

std::expected<ResolvedMcpCall, OVRAError> resolve_mcp_call(pg::Spi& spi, std::string_view name,
                                                           const json::Value& arguments) {
  return run_contained([&]() -> std::expected<ResolvedMcpCall, OVRAError> {
    const pg::SpiParam tool[] = {{TEXTOID, pg::text_datum(name)}};
    int rc = spi.execute(
        "SELECT r.name, r.url, r.owner_role FROM ovra_internal.mcp_tool_cache c"
        " JOIN ovra.mcp_registry r ON r.name OPERATOR(pg_catalog.=) c.mcp_server_name"
        " WHERE c.tool_name OPERATOR(pg_catalog.=) $1",
        tool, false, 1);
    if (rc < 0) return std::unexpected(spi_failure(rc));
    // The inner join gives no row when the cache lacks the tool, and also when the cached server
    // has no registry row that the caller can read; both end as the same error.
    if (spi.rows() == 0) return std::unexpected(OVRAError(error::Generic{std::format("tool '{}' not found", name)}));
    // The columns are copied out here, before registry_owner runs the next statement and replaces
    // the SPI result.
    const std::string server = spi.text(0, 1).value_or("");
    ResolvedMcpCall out;
    out.call.tool_name = std::string(name);
    out.call.url = spi.text(0, 2).value_or("");
    out.refuse_local = !role_is_superuser(spi.text(0, 3));

    auto owner = registry_owner(spi);
    if (!owner) return std::unexpected(std::move(owner.error()));
    // Declared outside the block so that the text outlives the owner's identity. Only the header
    // read runs as the owner; parsing and everything after it run as the caller again. No row or a
    // NULL leaves it empty, and the call goes on with headers of none.
    std::optional<std::string> headers_text;
    {
      const AsUser as_owner(*owner);
      const pg::SpiParam server_name[] = {{TEXTOID, pg::text_datum(server)}};
      rc = spi.execute("SELECT ovra_internal.get_mcp_server_headers($1)", server_name, false, 1);
      if (rc < 0) return std::unexpected(spi_failure(rc));
      if (spi.rows() > 0) headers_text = spi.text(0, 1);
    }
    std::optional<json::Value> headers;
    if (headers_text) {
      auto parsed = json::parse(*headers_text);
      // The message is fixed and leaves out the parser's own, so no part of the header text gets
      // into the error.
      if (!parsed) return std::unexpected(OVRAError(error::InvalidParameters{"MCP headers must be a JSON object of string values"}));
      headers = std::move(*parsed);
    }
    auto pairs = mcp::header_pairs_from_json(headers);
    if (!pairs) return std::unexpected(OVRAError(error::InvalidParameters{std::move(pairs.error())}));
    out.call.headers = std::move(*pairs);
    out.call.arguments = arguments;
    return out;
  });
}

std::expected<json::Value, OVRAError> call_mcp_tool(const ResolvedMcpCall& call) {
  // Has to come before the client is built, since the client takes its snapshot of the allow-list
  // at that point.
  settings::refresh_active();
  auto client = client_for(call.refuse_local);
  if (!client) return std::unexpected(OVRAError(error::Generic{std::move(client.error())}));
  // The result is examined only after the interrupt poll, so a request stopped by a cancel raises
  // the cancel instead of returning as a Generic failure.
  auto result = mcp::execute_prepared_mcp_call(*client, call.call);
  // A cancel that stopped the request ends the statement here.
  pg::check_for_interrupts();
  if (!result) return std::unexpected(OVRAError(error::Generic{std::move(result.error())}));
  return std::move(*result);
}

// What the tasks of a batch share with the waiting server thread; owned by both.
struct McpCallBatch::State {
  // Results cross from the task to the server thread as plain text: the task serialises the JSON
  // and join parses it again.
  struct Outcome {
    bool done = false;
    bool ok = false;
    std::string text;  // compact JSON of the result, or the display text of the failure
  };
  // Guards outcomes and remaining while tasks are running.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Outcome> outcomes;
  // The caller's index for each outcome, at the same position. Tasks do not touch it, so start may
  // still append to it while earlier tasks run.
  std::vector<std::size_t> slots;
  std::size_t remaining = 0;
  // Every task of the batch holds a token from this one source, so a single request stops them
  // all.
  std::stop_source stop;

  // The outcome is stored and the count lowered under one lock, so when join sees zero, every
  // outcome has been written. Each task must call this exactly once.
  void finish(std::size_t i, bool ok, std::string text) {
    std::lock_guard lock(mutex);
    outcomes[i] = {true, ok, std::move(text)};
    --remaining;
    changed.notify_all();
  }
};

McpCallBatch::McpCallBatch() = default;

// Asks the tasks to stop but does not wait for them. Each task holds its own reference to the
// state, so one that finishes later still has somewhere to write. After join the state is gone and
// nothing is left to stop.
McpCallBatch::~McpCallBatch() {
  if (state_) state_->stop.request_stop();
}

void McpCallBatch::start(std::vector<std::pair<std::size_t, ResolvedMcpCall>> calls) {
  // Leaves state_ null, so empty() stays true and join returns at once.
  if (calls.empty()) return;
  settings::refresh_active();
  // One client for the batch (two when its servers' owners differ in whether they may reach the
  // server's own networks); copies share the connection pool and the allow-list snapshot.
  std::optional<std::expected<runtime::egress::EgressBlockingClient, std::string>> clients[2];
  // Builds a client only for the kinds that occur: calls with refuse_local true, true, false build
  // index 1 once and index 0 once.
  for (const auto& [slot, call] : calls) {
    auto& client = clients[call.refuse_local ? 1 : 0];
    if (!client) client = client_for(call.refuse_local);
  }
  // One client that cannot be built fails the whole batch, including calls whose own client was
  // built. This is settled before the first spawn, so no request is running when the function
  // returns.
  for (const auto& client : clients) {
    if (client && !*client) {
      for (const auto& [slot, call] : calls) failed_.emplace_back(slot, std::unexpected(OVRAError(error::ToolError{client->error()})));
      return;
    }
  }
  auto runtime = runtime::threading::GLOBAL_TOOLS_RUNTIME().get();
  state_ = std::make_shared<State>();
  // Sized in full before the first spawn, because a task may write its element while later ones
  // are still being started and a resize would move them. The count is also set up front: with
  // three calls, a first task that ends early leaves 2, not 0.
  state_->outcomes.resize(calls.size());
  state_->remaining = calls.size();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    state_->slots.push_back(calls[i].first);
    runtime->spawn([state = state_, i, client = **clients[calls[i].second.refuse_local ? 1 : 0],
                    call = std::move(calls[i].second.call)]() {
      bool ok = false;
      std::string text;
      // Whatever is thrown has to become an outcome. A task that ended without reaching finish
      // would leave remaining above zero and join waiting forever.
      try {
        auto result = mcp::execute_prepared_mcp_call(client, call, state->stop.get_token());
        ok = result.has_value();
        text = ok ? json::compact(*result) : std::move(result.error());
      } catch (const std::exception& e) {
        text = std::string("MCP tool call task panicked: ") + e.what();
      } catch (...) {
        text = "MCP tool call task panicked: unknown failure";
      }
      state->finish(i, ok, std::move(text));
    });
  }
}

std::vector<std::pair<std::size_t, std::expected<json::Value, OVRAError>>> McpCallBatch::join() {
  // Begins with the calls that start could not begin. The order is not promised to follow the
  // slots, so callers place each result by its index.
  auto out = std::move(failed_);
  if (!state_) return out;
  {
    std::unique_lock lock(state_->mutex);
    while (state_->remaining > 0) {
      // The time limit lets a cancel be noticed within about 10 ms even when no request finishes.
      // Waking early does no harm, as the loop tests the count again.
      state_->changed.wait_for(lock, std::chrono::milliseconds(10));
      if (runtime::host::cancel::is_canceled()) {
        state_->stop.request_stop();
        // The poll may raise and leave this function, and tasks need the mutex to record their
        // results, so it is not held meanwhile. If nothing is raised, the wait goes on.
        lock.unlock();
        pg::check_for_interrupts();  // raises the cancel; the requests' results are dropped
        lock.lock();
      }
    }
  }
  runtime::host::log::flush_deferred();
  // Read without the lock: remaining reached zero under it, so no task writes to the outcomes any
  // more.
  for (std::size_t i = 0; i < state_->outcomes.size(); ++i) {
    State::Outcome& outcome = state_->outcomes[i];
    const std::size_t slot = state_->slots[i];
    if (!outcome.ok) {
      out.emplace_back(slot, std::unexpected(OVRAError(error::ToolError{std::move(outcome.text)})));
      continue;
    }
    auto value = json::parse(outcome.text);
    if (!value)
      out.emplace_back(slot, std::unexpected(OVRAError(error::ToolError{"invalid MCP response JSON: " + value.error().message()})));
    else
      out.emplace_back(slot, std::move(*value));
  }
  // Makes the batch empty again, so a second join returns nothing and the destructor has no
  // requests to stop.
  state_.reset();
  return out;
}

}  // namespace ovra::tools
