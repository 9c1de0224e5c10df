// Contained work: statements that may fail without ending the caller's transaction, each in an
// internal subtransaction whose failure comes back as a value carrying the server's message.
// Cancels, statement timeouts and terminations (SQLSTATE class 57) are never contained: they are
// rolled back and raised again, so they end the caller's statement as they would anywhere else.
#pragma once

#include "error.hpp"
#include "pg/guard.hpp"

#include <expected>
#include <optional>
#include <string>
#include <type_traits>

namespace ovra::tools {

// The server's internal subtransaction begin (unnamed), release and roll-back-and-release. A server
// error any of them raises propagates as pg::ServerError; none restores the caller's memory context
// or resource owner (SubtransactionState does).
void begin_internal_subtransaction();
void release_current_subtransaction();
void rollback_current_subtransaction();

// The current memory context and resource owner, remembered before a begin and made current again
// after the release or roll-back that ends it.
struct SubtransactionState {
  MemoryContext context = CurrentMemoryContext;
  ResourceOwner owner = CurrentResourceOwner;

  void restore_context() const { MemoryContextSwitchTo(context); }
  void restore() const {
    MemoryContextSwitchTo(context);
    CurrentResourceOwner = owner;
  }
};

// Makes the current (sub)transaction read-only until it ends.
void set_transaction_read_only();

// Runs `body` with the transaction read-only in an internal subtransaction that is rolled back
// whatever happens, so nothing it did is kept; an error it raises propagates after the roll-back.
// The caller's memory context and resource owner are current again on every way out.
template <class F>
std::invoke_result_t<F&> run_discarded_read_only(F&& body) {
  const SubtransactionState state;
  begin_internal_subtransaction();
  state.restore_context();
  auto discard = [&] {
    state.restore();
    rollback_current_subtransaction();
    state.restore();
  };
  std::optional<std::invoke_result_t<F&>> result;
  try {
    set_transaction_read_only();
    result.emplace(body());
  } catch (...) {
    discard();
    throw;
  }
  discard();
  return std::move(*result);
}

// A copy of the caught error's message; "<null error message>" for an error without one.
std::string caught_error_message(const pg::ServerError& error);

// Whether a caught error must end the statement instead of being contained: class 57 (cancel,
// statement_timeout, termination).
bool must_propagate(const pg::ServerError& error) noexcept;

// What a contained run does with its subtransaction when the body succeeds.
enum class OnSuccess { release, roll_back };

namespace detail {
// Frees a caught error's copied data once its message has been taken: a long batch of failing
// calls keeps no memory per failure.
void forget(const pg::ServerError& error) noexcept;
}  // namespace detail

// Runs `body` (returning std::expected<T, OVRAError>) in an internal subtransaction: released when
// it succeeds (rolled back instead with OnSuccess::roll_back), rolled back when it returns an error
// or raises one. A server error it raised comes back as `failure(the server's primary message)`,
// any other failure as `failure(its text)`, an error it returned unchanged. What the body
// allocates lives in the caller's memory context.
template <class F, class Failure>
std::invoke_result_t<F&> run_contained_as(F&& body, Failure&& failure, OnSuccess on_success = OnSuccess::release) {
  using R = std::invoke_result_t<F&>;
  const SubtransactionState state;
  begin_internal_subtransaction();
  state.restore_context();
  std::optional<R> result;
  try {
    result.emplace(body());
  } catch (const pg::ServerError& e) {
    state.restore_context();
    if (must_propagate(e)) {
      CurrentResourceOwner = state.owner;
      rollback_current_subtransaction();
      state.restore();
      throw;
    }
    result.emplace(std::unexpected(failure(caught_error_message(e))));
    detail::forget(e);
  } catch (const std::exception& e) {
    state.restore_context();
    result.emplace(std::unexpected(failure(std::string(e.what()))));
  }
  if (result->has_value() && on_success == OnSuccess::release) {
    release_current_subtransaction();
  } else {
    CurrentResourceOwner = state.owner;
    rollback_current_subtransaction();
  }
  state.restore();
  return std::move(*result);
}

// As run_contained_as, a failure coming back as ToolError: the result a tool call gives.
template <class F>
std::invoke_result_t<F&> run_contained(F&& body, OnSuccess on_success = OnSuccess::release) {
  return run_contained_as(
      std::forward<F>(body), [](std::string text) { return OVRAError(error::ToolError{std::move(text)}); }, on_success);
}

}  // namespace ovra::tools
