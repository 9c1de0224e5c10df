// Error capture and reporting of the C++/PostgreSQL boundary.
#include "runtime/host/hooks.hpp"

#include "pg/guard.hpp"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace ovra::pg {

const char* ServerError::what() const noexcept { return data_->message ? data_->message : "server error"; }

void require_main_thread() {
  if (!runtime::host::on_host_thread()) throw std::logic_error("the server was called from a thread other than the process's own");
}

namespace detail {

MemoryContext error_context = nullptr;

ErrorData* capture_error(MemoryContext caller) noexcept {
  MemoryContextSwitchTo(error_context ? error_context : caller);
  ErrorData* data = CopyErrorData();
  FlushErrorState();
  MemoryContextSwitchTo(caller);
  return data;
}

// An entry that the server abandons (it raised past the entry's frame) never closes its context;
// the context then goes with its parent, and must not stay the place for later errors.
static void forget_entry_context(void* context) {
  if (error_context == static_cast<MemoryContext>(context)) error_context = nullptr;
}

MemoryContext open_entry_context() {
  MemoryContext context = AllocSetContextCreate(CurrentMemoryContext, "ovra entry", ALLOCSET_SMALL_SIZES);
  auto* callback = static_cast<MemoryContextCallback*>(MemoryContextAlloc(context, sizeof(MemoryContextCallback)));
  callback->func = forget_entry_context;
  callback->arg = context;
  MemoryContextRegisterResetCallback(context, callback);
  return context;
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
  if (out.kind == Outcome::Kind::server_error) {
    // ReThrowError copies the data into the server's error context; the entry's context goes when
    // that one is next flushed, once the error has been handled.
    if (out.context) MemoryContextSetParent(out.context, ErrorContext);
    ReThrowError(out.error);
  }
  if (out.context) {
    MemoryContextDelete(out.context);
    out.context = nullptr;
  }

  char* message = pstrdup(out.message ? out.message : "");
  free(out.message);
  out.message = nullptr;
  raise(out.kind == Outcome::Kind::error_value ? ERRCODE_DATA_EXCEPTION : ERRCODE_INTERNAL_ERROR, message);
}

}  // namespace detail
}  // namespace ovra::pg
