// The HTTP clients' error: the kind of failure, the request URL (without credentials) and a chain of
// causes in which an egress denial stays recognisable.
#pragma once
#include "ovra/cpp_only.hpp"

#include "runtime/egress/allowlist.hpp"
#include "common/error/any_error.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ovra::runtime::http {

// One link of a cause chain: a text, or an allow-list denial (which keeps its type so that callers
// can report the denial in the allow-list's own words).
class Cause {
 public:
  explicit Cause(std::string message, std::shared_ptr<const Cause> next = nullptr)
      : message_(std::move(message)), next_(std::move(next)) {}
  explicit Cause(egress::EgressError denial, std::shared_ptr<const Cause> next = nullptr)
      : message_(denial.message()), egress_(std::move(denial)), next_(std::move(next)) {}

  const std::string& message() const noexcept { return message_; }
  const egress::EgressError* egress() const noexcept { return egress_ ? &*egress_ : nullptr; }
  const std::shared_ptr<const Cause>& source() const noexcept { return next_; }
  // The chain from this link on, as the generic error.
  std::shared_ptr<const AnyError> to_any() const;

 private:
  std::string message_;
  std::optional<egress::EgressError> egress_;
  std::shared_ptr<const Cause> next_;
};

class Error {
 public:
  enum class Kind { Builder, Request, Body, Decode, Redirect, Upgrade, Status };

  // `url` is stored without user-info, query string and fragment: an error never carries a
  // credential that a caller put into the URL.
  Error(Kind kind, std::string_view url, std::shared_ptr<const Cause> cause = nullptr);
  static Error status(std::string_view url, std::uint16_t status);
  // A body that would pass the client's limit of `limit` bytes (a Body error).
  static Error body_too_large(std::string_view url, std::size_t limit);
  // A request stopped by the host's cancel or a stop: "operation canceled", is_canceled() true.
  static Error canceled(std::string_view url);

  Kind kind() const noexcept { return kind_; }
  // The sanitised request URL ("" when the failure belongs to no URL).
  const std::string& url() const noexcept { return url_; }
  std::optional<std::uint16_t> status_code() const noexcept { return status_; }
  bool is_timeout() const noexcept { return timeout_; }
  bool is_canceled() const noexcept { return canceled_; }
  bool is_body_too_large() const noexcept { return body_limit_.has_value(); }
  Error& mark_timeout() noexcept { timeout_ = true; return *this; }

  // "error sending request for url (https://host/path)", "HTTP status client error (404 Not Found)
  // for url (...)", "response body larger than the limit of 1024 bytes for url (...)", "builder error".
  std::string message() const;
  // The first link of the cause chain, or null.
  const std::shared_ptr<const Cause>& cause() const noexcept { return cause_; }
  // The cause chain as the generic error, or null.
  std::shared_ptr<const AnyError> source() const { return cause_ ? cause_->to_any() : nullptr; }

 private:
  Kind kind_;
  std::string url_;
  std::optional<std::uint16_t> status_;
  std::optional<std::size_t> body_limit_;
  std::shared_ptr<const Cause> cause_;
  bool timeout_ = false;
  bool canceled_ = false;
};

// The URL without user-info, query string and fragment, as valid UTF-8 (a byte that is not is shown
// as U+FFFD); the text unchanged when it does not parse (minus anything after '?' or '#', and
// anything before an '@' of the authority).
std::string display_url(std::string_view url);

// The standard reason phrase of a status code ("" when it has none).
std::string_view reason_phrase(std::uint16_t status) noexcept;

}  // namespace ovra::runtime::http

namespace ovra::runtime::egress {

// The first allow-list denial (or URL refusal) in an HTTP error's cause chain, if any.
std::optional<EgressError> from_http_source(const http::Error& error);

}  // namespace ovra::runtime::egress
