// ModelError: the one error of the model layer. Twenty kinds, each with the message users see word
// for word; the kinds that wrap another component's error show that error's own text.
#pragma once
#include "ovra/cpp_only.hpp"

#include "runtime/egress/allowlist.hpp"
#include "runtime/egress/http_error.hpp"
#include "common/error/any_error.hpp"
#include "common/json/error.hpp"
#include "model/capability/model_type.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace ovra::model {

// A task of an async runtime that did not return: it threw, or it was dropped before it ran.
class JoinError {
 public:
  static JoinError panicked(std::string what) { return JoinError(std::move(what), false); }
  static JoinError cancelled() { return JoinError({}, true); }
  // From the exception a task ended with.
  static JoinError from_exception(const std::exception_ptr& e);
  std::string message() const;
  bool is_cancelled() const noexcept { return cancelled_; }

 private:
  JoinError(std::string what, bool cancelled) : what_(std::move(what)), cancelled_(cancelled) {}
  std::string what_;
  bool cancelled_;
};

// An environment variable that is absent or not valid UTF-8.
class VarError {
 public:
  static VarError not_present() { return VarError(std::nullopt); }
  static VarError not_unicode(std::string raw) { return VarError(std::move(raw)); }
  bool is_not_present() const noexcept { return !raw_; }
  std::string message() const;

 private:
  explicit VarError(std::optional<std::string> raw) : raw_(std::move(raw)) {}
  std::optional<std::string> raw_;
};

// What went wrong in the tensor framework. The kinds of a damaged weights file are told apart by
// this field alone (a decision to refetch must never depend on a message's wording).
enum class TensorErrorKind : std::uint8_t {
  Other, Io, HeaderTooSmall, HeaderTooLarge, InvalidHeaderLength, InvalidHeaderUtf8, InvalidHeaderJson,
  InvalidHeaderStart, TensorNotFound, InvalidTensorInfo, InvalidOffset, MetadataIncompleteBuffer,
  ShapeBufferMismatch, Overflow, MisalignedSlice,
};

// Errors of components that carry no type of their own here: a text and an optional cause.
struct TensorError {
  std::string text;
  std::shared_ptr<const AnyError> cause;
  TensorErrorKind kind = TensorErrorKind::Other;
  const std::string& message() const noexcept { return text; }
  std::shared_ptr<const AnyError> source() const { return cause; }
};
struct ImageError {
  std::string text;
  std::shared_ptr<const AnyError> cause;
  const std::string& message() const noexcept { return text; }
  std::shared_ptr<const AnyError> source() const { return cause; }
};
// The tokenizer's error, owned and type-erased.
struct TokenizerError {
  AnyError error;
  const std::string& message() const noexcept { return error.message(); }
  std::shared_ptr<const AnyError> source() const { return error.source(); }
};

// An operating-system I/O error: "No such file or directory (os error 2)".
class IoError {
 public:
  explicit IoError(std::error_code code);
  explicit IoError(std::string text, std::shared_ptr<const AnyError> cause = nullptr)
      : text_(std::move(text)), cause_(std::move(cause)) {}
  const std::string& message() const noexcept { return text_; }
  std::error_code code() const noexcept { return code_; }
  std::shared_ptr<const AnyError> source() const { return cause_; }

 private:
  std::string text_;
  std::error_code code_;
  std::shared_ptr<const AnyError> cause_;
};

// The model-hub client's error: what went wrong with a cache path, the hub's endpoint or one
// download attempt. `url` is the URL as given to the download, never showing a token (the token
// travels in a header).
class HfDownloadError {
 public:
  enum class Kind {
    Egress, Http, BodyRead, Io, InvalidEndpoint, BadStatus, LengthMismatch, EtagMismatch, NoVerificationMetadata,
    MalformedRangeResponse, InvalidPath,
  };

  HfDownloadError(runtime::egress::EgressError e) : v_(std::in_place_index<0>, std::move(e)) {}
  // An HTTP-client failure: `Egress` when a denial lies down its cause chain, else `Http`.
  HfDownloadError(runtime::http::Error e);
  static HfDownloadError body_read(IoError e) { return HfDownloadError(std::in_place_index<2>, std::move(e)); }
  static HfDownloadError io(IoError e) { return HfDownloadError(std::in_place_index<3>, std::move(e)); }
  static HfDownloadError invalid_endpoint(std::string reason) {
    return HfDownloadError(std::in_place_index<4>, std::move(reason));
  }
  static HfDownloadError bad_status(std::string url, std::uint16_t status, std::string body) {
    return HfDownloadError(std::in_place_index<5>, BadStatus{std::move(url), status, std::move(body)});
  }
  static HfDownloadError length_mismatch(std::string url, std::uint64_t expected, std::uint64_t got) {
    return HfDownloadError(std::in_place_index<6>, LengthMismatch{std::move(url), expected, got});
  }
  static HfDownloadError etag_mismatch(std::string url, std::string expected, std::string got) {
    return HfDownloadError(std::in_place_index<7>, EtagMismatch{std::move(url), std::move(expected), std::move(got)});
  }
  static HfDownloadError no_verification_metadata(std::string url) {
    return HfDownloadError(std::in_place_index<8>, NoMetadata{std::move(url)});
  }
  static HfDownloadError malformed_range_response(std::string url, std::uint64_t expected,
                                                  std::optional<std::uint64_t> got) {
    return HfDownloadError(std::in_place_index<9>, MalformedRange{std::move(url), expected, got});
  }
  static HfDownloadError invalid_path(std::string text) { return HfDownloadError(std::in_place_index<10>, std::move(text)); }

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  std::string message() const;
  std::shared_ptr<const AnyError> source() const;
  // The variant and its fields, for diagnostics.
  std::string debug() const;

  // BadStatus: the status; none for the other kinds.
  std::optional<std::uint16_t> status() const noexcept;
  // LengthMismatch: whether more bytes arrived than expected.
  bool overlong() const noexcept;
  const runtime::egress::EgressError* egress_error() const noexcept { return std::get_if<0>(&v_); }

 private:
  struct BadStatus {
    std::string url;
    std::uint16_t status;
    std::string body;
  };
  struct LengthMismatch {
    std::string url;
    std::uint64_t expected, got;
  };
  struct EtagMismatch {
    std::string url, expected, got;
  };
  struct NoMetadata {
    std::string url;
  };
  struct MalformedRange {
    std::string url;
    std::uint64_t expected;
    std::optional<std::uint64_t> got;
  };
  using Variant = std::variant<runtime::egress::EgressError, runtime::http::Error, IoError, IoError, std::string, BadStatus,
                               LengthMismatch, EtagMismatch, NoMetadata, MalformedRange, std::string>;
  template <std::size_t I, class T>
  HfDownloadError(std::in_place_index_t<I> tag, T&& value) : v_(tag, std::forward<T>(value)) {}
  Variant v_;
};

// The error of discovering the hosted platform's model servers.
class ModelServerError {
 public:
  enum class Kind { AmbiguousFunctions, NoProviderMatch, Any, ParseError, MissingKey, InvalidType, VarError, Http,
                    UrlParseError, Egress };

  static ModelServerError ambiguous_functions(std::string text) { return {std::in_place_index<0>, std::move(text)}; }
  static ModelServerError no_provider_match(std::string text) { return {std::in_place_index<1>, std::move(text)}; }
  static ModelServerError any(std::string text) { return {std::in_place_index<2>, std::move(text)}; }
  static ModelServerError parse_error(std::string text) { return {std::in_place_index<3>, std::move(text)}; }
  static ModelServerError missing_key(std::string key) { return {std::in_place_index<4>, std::move(key)}; }
  static ModelServerError invalid_type(std::string key) { return {std::in_place_index<5>, std::move(key)}; }
  ModelServerError(model::VarError e) : v_(std::in_place_index<6>, std::move(e)) {}
  // An HTTP-client failure: `Egress` when a denial lies down its cause chain, else `Http`.
  ModelServerError(runtime::http::Error e);
  static ModelServerError url_parse_error(std::string text) { return {std::in_place_index<8>, std::move(text)}; }
  ModelServerError(runtime::egress::EgressError e) : v_(std::in_place_index<9>, std::move(e)) {}

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  std::string message() const;
  // For a failed request, the HTTP error's own cause; otherwise null.
  std::shared_ptr<const AnyError> source() const;

 private:
  using Variant = std::variant<std::string, std::string, std::string, std::string, std::string, std::string,
                               model::VarError, runtime::http::Error, std::string, runtime::egress::EgressError>;
  template <std::size_t I, class T>
  ModelServerError(std::in_place_index_t<I> tag, T&& value) : v_(tag, std::forward<T>(value)) {}
  Variant v_;
};

class ModelError {
 public:
  // In this order; the numbers are the kinds' tags.
  enum class Kind : std::uint8_t {
    Any, PathError, UnknownAdapter, AdapterTypeMismatch, ModelNameNotFound, InvalidAdapterType, NoResult,
    RateLimited, CacheError, JoinError, VarError, TensorError, TokenizerError, HfDownloadError, EgressError,
    IoError, JsonError, ImageError, HttpError, ModelServerError,
  };

  struct TypeMismatch {
    std::string provider;
    ModelType requested;
  };

  // `Any` with this text: how adapters and probes report their own failures.
  explicit ModelError(std::string text) : v_(std::in_place_index<0>, std::move(text)) {}

  static ModelError any(std::string text) { return ModelError(std::move(text)); }
  // "Path Error: {io message} {path}"; a path that is not valid UTF-8 shows as "<Empty path>".
  static ModelError path(const IoError& io, const std::filesystem::path& path);
  static ModelError unknown_adapter(std::string text) { return ModelError(std::in_place_index<2>, std::move(text)); }
  static ModelError adapter_type_mismatch(std::string provider, ModelType requested) {
    return ModelError(std::in_place_index<3>, TypeMismatch{std::move(provider), requested});
  }
  static ModelError model_name_not_found(std::string name) { return ModelError(std::in_place_index<4>, std::move(name)); }
  static ModelError invalid_adapter_type() { return ModelError(std::in_place_index<5>, std::monostate{}); }
  static ModelError no_result() { return ModelError(std::in_place_index<6>, std::monostate{}); }
  static ModelError rate_limited(std::chrono::nanoseconds wait) { return ModelError(std::in_place_index<7>, wait); }
  static ModelError cache_error() { return ModelError(std::in_place_index<8>, std::monostate{}); }

  // A wrapped component's failure becomes its kind, its text unchanged.
  ModelError(model::JoinError e) : v_(std::in_place_index<9>, std::move(e)) {}
  ModelError(model::VarError e) : v_(std::in_place_index<10>, std::move(e)) {}
  ModelError(model::TensorError e) : v_(std::in_place_index<11>, std::move(e)) {}
  ModelError(model::TokenizerError e) : v_(std::in_place_index<12>, std::move(e)) {}
  ModelError(model::HfDownloadError e) : v_(std::in_place_index<13>, std::move(e)) {}
  ModelError(runtime::egress::EgressError e) : v_(std::in_place_index<14>, std::move(e)) {}
  ModelError(model::IoError e) : v_(std::in_place_index<15>, std::move(e)) {}
  ModelError(json::Error e) : v_(std::in_place_index<16>, std::move(e)) {}
  ModelError(model::ImageError e) : v_(std::in_place_index<17>, std::move(e)) {}
  ModelError(model::ModelServerError e) : v_(std::in_place_index<19>, std::move(e)) {}
  // An HTTP failure: `EgressError` when an allow-list denial is found down its cause chain (a
  // refused redirect hop), so that users see the denial; `HttpError` otherwise.
  ModelError(runtime::http::Error e);

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  std::string message() const;
  // The next error of the cause chain: the wrapped error's own cause for the wrapping kinds that
  // have one (not the wrapped error itself, whose text is already this message); else null.
  std::shared_ptr<const AnyError> source() const;

  // The wait a rate-limited service asked for; none for any other kind.
  std::optional<std::chrono::nanoseconds> retry_after() const noexcept;
  const runtime::egress::EgressError* egress_error() const noexcept { return std::get_if<14>(&v_); }
  const runtime::http::Error* http_error() const noexcept { return std::get_if<18>(&v_); }
  const model::TensorError* tensor_error() const noexcept { return std::get_if<11>(&v_); }
  const model::HfDownloadError* hf_download_error() const noexcept { return std::get_if<13>(&v_); }
  const model::ModelServerError* model_server_error() const noexcept { return std::get_if<19>(&v_); }
  // A request aborted by a stop or the host's cancel: the caller's interrupt check raises it.
  bool is_canceled() const noexcept {
    const runtime::http::Error* e = http_error();
    return e && e->is_canceled();
  }

 private:
  using Variant = std::variant<std::string, std::string, std::string, TypeMismatch, std::string, std::monostate,
                               std::monostate, std::chrono::nanoseconds, std::monostate, model::JoinError,
                               model::VarError, model::TensorError, model::TokenizerError, model::HfDownloadError,
                               runtime::egress::EgressError, model::IoError, json::Error, model::ImageError, runtime::http::Error,
                               model::ModelServerError>;
  template <std::size_t I, class T>
  ModelError(std::in_place_index_t<I> tag, T&& value) : v_(tag, std::forward<T>(value)) {}

  Variant v_;
};

// A duration in its debug form: "30s", "1.5s", "250ms", "1.5µs", "0ns" (trailing zeros dropped).
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace ovra::model
