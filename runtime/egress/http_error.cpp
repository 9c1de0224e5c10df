// HTTP errors, their messages and the URLs they show.
#include "runtime/egress/http_error.hpp"

#include "runtime/egress/curl_url.hpp"
#include "common/text/utf8.hpp"

#include <format>

namespace ovra::runtime::http {

// Builds the HTTP clients' errors, turns them into text and strips URLs before they are stored.
// The constructor passes a non-empty URL through display_url, and the factories add the status,
// limit or cancel flag that message() and the accessors read later. Causes form a shared,
// immutable linked list from the outermost reason inwards. Converting that list to the generic
// error recurses to its end and copies just the texts, so the type of an egress denial is lost
// there. Code that needs the denial itself must therefore walk the Cause links, as message() and
// from_http_source do.
std::shared_ptr<const AnyError> Cause::to_any() const {
  return std::make_shared<const AnyError>(message_, next_ ? next_->to_any() : nullptr);
}

// An empty URL skips the parser and stays empty, which message() takes as the sign to leave out
// the "for url" part.
Error::Error(Kind kind, std::string_view url, std::shared_ptr<const Cause> cause)
    : kind_(kind), url_(url.empty() ? std::string() : display_url(url)), cause_(std::move(cause)) {}

Error Error::status(std::string_view url, std::uint16_t status) {
  Error e(Kind::Status, url);
  e.status_ = status;
  return e;
}

// The Body kind also covers other body failures; the stored limit is what tells them apart, and
// even a limit of 0 counts as set.
Error Error::body_too_large(std::string_view url, std::size_t limit) {
  Error e(Kind::Body, url);
  e.body_limit_ = limit;
  return e;
}

// The kind is the same as for a failed send, so callers must test is_canceled(), which reads the
// flag and not the cause's text.
Error Error::canceled(std::string_view url) {
  Error e(Kind::Request, url, std::make_shared<const Cause>("operation canceled"));
  e.canceled_ = true;
  return e;
}

std::string Error::message() const {
  std::string text;
  switch (kind_) {
    case Kind::Builder: text = "builder error"; break;
    case Kind::Request: text = "error sending request"; break;
    case Kind::Body:
      text = body_limit_ ? std::format("response body larger than the limit of {} bytes", *body_limit_)
                         : "request or response body error";
      break;
    case Kind::Decode: text = "error decoding response body"; break;
    case Kind::Redirect: text = "error following redirect"; break;
    case Kind::Upgrade: text = "error upgrading connection"; break;
    case Kind::Status: {
      std::uint16_t code = status_.value_or(0);
      std::string_view reason = reason_phrase(code);
      // 404 gives "HTTP status client error (404 Not Found)"; 599 has no reason phrase, so the
      // separating space goes too and it gives "HTTP status server error (599)".
      text = std::format("HTTP status {} error ({}{}{})", code < 500 ? "client" : "server", code,
                         reason.empty() ? "" : " ", reason);
      break;
    }
  }
  if (!url_.empty()) text += " for url (" + url_ + ")";
  // A connection the egress rules refused after name resolution says why, wherever the error is shown:
  // callers that print only this text would otherwise report a bare failure to connect.
  for (const Cause* link = cause_.get(); link; link = link->source().get())
    if (const egress::EgressError* denial = link->egress(); denial && denial->kind() == egress::EgressError::Kind::LocalAddress)
      return text + ": " + denial->message();
  return text;
}

std::string display_url(std::string_view url) {
  CurlUrl handle = make_curl_url();
  std::string text(url);
  // The flag lets the parser accept schemes that libcurl itself cannot transfer, so such URLs are
  // also stripped part by part.
  if (handle && curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    // Setting a part to null removes it from the handle.
    for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY, CURLUPART_FRAGMENT})
      curl_url_set(handle.get(), part, nullptr, 0);
    // The text is reassembled from the remaining parts; if that fails, control falls through to
    // the textual cut below.
    if (auto clean = curl_url_part(handle.get(), CURLUPART_URL)) return text::utf8_lossy(*clean);
  }
  // Not a URL the parser takes: cut what could hold a credential all the same.
  text = text.substr(0, text.find_first_of("?#"));
  std::size_t authority = text.find("//");
  // Without "//" the authority is taken to start at the beginning of the text.
  std::size_t start = authority == std::string::npos ? 0 : authority + 2;
  std::size_t end = text.find('/', start);
  // Searching backwards from the first slash after the authority's start finds its last '@', so a
  // password that itself contains '@' is removed whole, while an '@' in the path is left alone.
  std::size_t at = text.rfind('@', end == std::string::npos ? std::string::npos : end);
  // For "user:pw@host/x", start is 0 and at is 7, so eight characters go and "host/x" remains.
  if (at != std::string::npos && at >= start) text.erase(start, at + 1 - start);
  return text::utf8_lossy(text);
}

// The views point to string literals, so they stay valid for the whole run.
std::string_view reason_phrase(std::uint16_t status) noexcept {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace ovra::runtime::http

namespace ovra::runtime::egress {

// Returns a copy, which may outlive the error. Unlike message(), it accepts a denial of whatever
// kind, and the link nearest the error wins.
std::optional<EgressError> from_http_source(const http::Error& error) {
  for (const http::Cause* link = error.cause().get(); link; link = link->source().get())
    if (const EgressError* denial = link->egress()) return *denial;
  return std::nullopt;
}

}  // namespace ovra::runtime::egress
