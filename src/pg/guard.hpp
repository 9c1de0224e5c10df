// The C++/PostgreSQL boundary. The server reports errors with longjmp, C++ with exceptions, and
// neither may cross the other's frames:
//  - `call` runs a server function that may raise; a server error becomes a `ServerError` that
//    carries the copied error data up through C++ frames (destructors run on the way);
//  - `entry` runs a SQL function's C++ body; after every C++ object is gone it re-raises a server
//    error unchanged, reports an error value as ERROR 22000 and any other failure as ERROR XX000.
// Only the process's own thread may enter the server; `call` refuses any other thread.
#pragma once

#include "pg/postgres.hpp"

#include <concepts>
#include <exception>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace ovra::pg {

// A server error caught under a C++ frame. Its data lives in the memory context of the innermost
// `entry`, which outlives every C++ frame the exception passes through (a context that was merely
// current when the failing call began, such as an SPI connection's, may be gone by then).
class ServerError : public std::exception {
 public:
  explicit ServerError(ErrorData* data) noexcept : data_(data) {}
  const char* what() const noexcept override;
  ErrorData* data() const noexcept { return data_; }
  int sqlstate() const noexcept { return data_->sqlerrcode; }

 private:
  ErrorData* data_;
};

// A failure the user is meant to read: reported as ERROR with SQLSTATE 22000 and this text only.
struct ErrorValue {
  std::string message;

  ErrorValue(std::string text) : message(std::move(text)) {}
  ErrorValue(const char* text) : message(text) {}
  template <class E>
    requires requires(const E& e) {
      { e.message() } -> std::convertible_to<std::string>;
    }
  ErrorValue(const E& e) : message(e.message()) {}
};

// What a SQL function's body returns: its result datum or an error for the user.
using Result = std::expected<Datum, ErrorValue>;

// Throws std::logic_error off the process's own thread (`runtime::host::on_host_thread()`), the only one
// that may call the server.
void require_main_thread();

namespace detail {
// Where `call` copies the errors it catches: the memory context that the innermost running `entry`
// owns, or none outside any entry (then the context current when the call began). `call` saves it
// before the server runs and restores it afterwards, because a nested entry that the server
// abandoned with a longjmp never restores it itself.
extern MemoryContext error_context;

// Copies the error being handled into `error_context` (or `caller` when there is none), flushes the
// server's error state and makes `caller` current again.
ErrorData* capture_error(MemoryContext caller) noexcept;

// The context of one `entry`: made when it starts, a child of the context current then.
MemoryContext open_entry_context();

struct Outcome {
  enum class Kind { ok, server_error, error_value, internal_error } kind = Kind::ok;
  Datum datum = 0;
  ErrorData* error = nullptr;
  char* message = nullptr;  // malloc'd: no allocation here may raise
  MemoryContext context = nullptr;  // the entry's, which holds `error`
};

void fail_internal(Outcome& out, const char* what) noexcept;
void fail_value(Outcome& out, const std::string& message) noexcept;
[[noreturn]] void report(Outcome& out);

template <class R>
void take(Outcome& out, R&& r) {
  using T = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<T, Datum>) {
    out.datum = r;
  } else {
    if (!r) return fail_value(out, ErrorValue(r.error()).message);
    if constexpr (!std::is_void_v<typename T::value_type>) out.datum = *r;
  }
}

// Runs `body` with every C++ object it makes confined to this frame and the ones below; the
// outcome is plain data, so the caller can raise after all destructors have run.
template <class Body>
[[gnu::noinline]] void run(Body& body, Outcome& out) noexcept {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<Body&>>)
      body();
    else
      take(out, body());
  } catch (const ServerError& e) {
    out.kind = Outcome::Kind::server_error;
    out.error = e.data();
  } catch (const std::exception& e) {
    fail_internal(out, e.what());
  } catch (...) {
    fail_internal(out, "unknown C++ exception");
  }
}
}  // namespace detail

namespace detail {
// The guard itself, around a call without a value. Only `error` changes between the setjmp and a
// longjmp, and it is read only in the branch the longjmp lands in.
template <class F>
void call_guarded(F& f) {
  require_main_thread();
  MemoryContext caller_context = CurrentMemoryContext;
  MemoryContext entry_context = error_context;
  ErrorData* error = nullptr;
  PG_TRY();
  { f(); }
  PG_CATCH();
  {
    error_context = entry_context;
    error = capture_error(caller_context);
  }
  PG_END_TRY();
  error_context = entry_context;
  if (error) throw ServerError(error);
}
}  // namespace detail

// Runs a server call that may raise. Put it directly around the call, below every object with a
// destructor: the longjmp it catches skips the frames between it and the raising function.
template <class F>
std::invoke_result_t<F&> call(F&& f) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    detail::call_guarded(f);
  } else {
    R result{};
    auto store = [&result, &f] { result = f(); };
    detail::call_guarded(store);
    return result;
  }
}

// The body of every SQL-callable function and every callback the server makes into C++. `body`
// returns Datum, Result, void or std::expected<void, E>. The errors its calls catch live in a
// memory context of this entry until it ends; one that it raises again goes to the server's own
// error context first.
template <class Body>
Datum entry(Body&& body) {
  detail::Outcome out;
  MemoryContext outer = detail::error_context;
  out.context = detail::open_entry_context();
  detail::error_context = out.context;
  detail::run(body, out);
  detail::error_context = outer;
  if (out.kind != detail::Outcome::Kind::ok) detail::report(out);
  MemoryContextDelete(out.context);
  return out.datum;
}

}  // namespace ovra::pg

// Declares the SQL-callable C function `name`, whose C++ body follows the macro and returns
// ovra::pg::Result:  OVRA_SQL_FUNCTION(my_fn) { ... return Int32GetDatum(1); }
#define OVRA_SQL_FUNCTION(name)                                                   \
  extern "C" {                                                                    \
  PG_FUNCTION_INFO_V1(name);                                                      \
  }                                                                               \
  static ::ovra::pg::Result name##_body(FunctionCallInfo fcinfo);                 \
  extern "C" Datum name(PG_FUNCTION_ARGS) {                                       \
    return ::ovra::pg::entry([fcinfo] { return name##_body(fcinfo); });           \
  }                                                                               \
  static ::ovra::pg::Result name##_body([[maybe_unused]] FunctionCallInfo fcinfo)
