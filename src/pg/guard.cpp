// Error capture and reporting of the C++/PostgreSQL boundary.
#include "pg/guard.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace ovra::pg {

const char* ServerError::what() const noexcept { return data_->message ? data_->message : "server error"; }

bool on_main_thread() noexcept {
  // A process's first thread has the process id as its thread id; that also holds in a child forked
  // by the postmaster, whose only thread continues the postmaster's.
  static thread_local const bool main = gettid() == getpid();
  return main;
}

void require_main_thread() {
  if (!on_main_thread()) throw std::logic_error("the server was called from a thread other than the process's own");
}

namespace detail {

ErrorData* capture_error(MemoryContext into) noexcept {
  MemoryContextSwitchTo(into);
  ErrorData* data = CopyErrorData();
  FlushErrorState();
  return data;
}

static char* copy_message(const char* text) noexcept {
  char* copy = strdup(text ? text : "");
  return copy ? copy : strdup("out of memory");
}

void fail_internal(Outcome& out, const char* what) noexcept {
  out.kind = Outcome::Kind::internal_error;
  out.message = copy_message(what);
}

void fail_value(Outcome& out, const std::string& message) noexcept {
  out.kind = Outcome::Kind::error_value;
  out.message = copy_message(message.c_str());
}

// Raises ERROR without a source location: it would name this function for every error the
// extension reports, which tells the user nothing.
[[noreturn]] static void raise(int sqlstate, const char* message) {
  if (errstart(ERROR, TEXTDOMAIN)) {
    errcode(sqlstate);
    errmsg_internal("%s", message);
    errfinish(nullptr, 0, nullptr);
  }
  pg_unreachable();
}

void report(Outcome& out) {
  if (out.kind == Outcome::Kind::server_error) ReThrowError(out.error);

  char* message = pstrdup(out.message ? out.message : "");
  free(out.message);
  out.message = nullptr;
  raise(out.kind == Outcome::Kind::error_value ? ERRCODE_DATA_EXCEPTION : ERRCODE_INTERNAL_ERROR, message);
}

}  // namespace detail
}  // namespace ovra::pg
