// ModelError's messages, causes and conversions.
#include "model/error/model_error.hpp"

#include "common/text/utf8.hpp"

#include <format>

namespace ovra::model {

namespace {

// Digits of `fraction` / `unit` without trailing zeros ("" for none).
std::string fraction_digits(std::uint64_t fraction, std::uint64_t unit) {
  // Requires `unit` to be a power of ten and `fraction` to be below it; otherwise a quotient could
  // pass 9 and give a character that is no digit.
  std::string digits;
  // Starting at unit / 10 keeps leading zeros, and stopping once nothing is left drops trailing
  // ones. For 50,000,000 of 1,000,000,000 the digits are 0, then 5, and the result is ".05".
  for (std::uint64_t place = unit / 10; fraction != 0 && place != 0; place /= 10) {
    digits += static_cast<char>('0' + fraction / place);
    fraction %= place;
  }
  return digits.empty() ? digits : "." + digits;
}

}  // namespace

// Picks the largest unit that gives a whole part of at least 1: 1,500,000,000 ns is "1.5s",
// 1,050,000 ns is "1.05ms" and 999 ns is "999ns". A negative duration is shown as "0ns".
std::string format_duration(std::chrono::nanoseconds d) {
  auto total = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
  constexpr std::uint64_t ns_per_s = 1'000'000'000, ns_per_ms = 1'000'000, ns_per_us = 1'000;
  if (total >= ns_per_s) return std::format("{}{}s", total / ns_per_s, fraction_digits(total % ns_per_s, ns_per_s));
  if (total >= ns_per_ms)
    return std::format("{}{}ms", total / ns_per_ms, fraction_digits(total % ns_per_ms, ns_per_ms));
  if (total >= ns_per_us)
    return std::format("{}{}\u00b5s", total / ns_per_us, fraction_digits(total % ns_per_us, ns_per_us));
  return std::format("{}ns", total);
}

// Rethrowing is the only standard way to look inside an exception_ptr. `e` must not be null, which
// std::rethrow_exception does not allow. Thrown values not derived from std::exception carry no
// readable text and get a fixed one.
JoinError JoinError::from_exception(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return panicked(x.what());
  } catch (...) {
    return panicked("unknown exception");
  }
}

std::string JoinError::message() const {
  if (cancelled_) return "task was cancelled";
  return std::format("task panicked with message \"{}\"", what_);
}

std::string VarError::message() const {
  // No raw bytes means the variable was not found; otherwise they are the value that was not valid
  // Unicode, made printable by the lossy conversion.
  if (!raw_) return "environment variable not found";
  return std::format("environment variable was not valid unicode: \"{}\"", text::utf8_lossy(*raw_));
}

IoError::IoError(std::error_code code) : code_(code) {
  text_ = code.message();
  // The number is added only for the system and generic categories, whose values are operating
  // system error numbers; in another category the same number would mean something else. On Linux,
  // ENOENT reads "No such file or directory (os error 2)".
  if (code.category() == std::system_category() || code.category() == std::generic_category())
    text_ += std::format(" (os error {})", code.value());
}

// The text is put together here and only that is stored, so the error code is no longer available
// from the ModelError. A path with invalid UTF-8 is replaced by a fixed text, which keeps its
// bytes out of the message.
ModelError ModelError::path(const IoError& io, const std::filesystem::path& path) {
  const std::string& native = path.native();
  std::string shown = !text::find_invalid_utf8(native) ? native : "<Empty path>";
  return ModelError(std::in_place_index<1>, io.message() + " " + shown);
}

// The variant starts as an empty text only because it must hold something before the body runs;
// one of the branches then replaces it. The denial must be looked for before `e` is moved away.
// Keeping it as its own kind lets callers tell a forbidden host from a failed request.
ModelError::ModelError(runtime::http::Error e) : v_(std::in_place_index<0>) {
  if (auto denial = runtime::egress::from_http_source(e))
    v_.emplace<14>(std::move(*denial));
  else
    v_.emplace<18>(std::move(e));
}

// The alternatives are read by position, and std::get throws when the position is not the one
// held. Reordering the variant therefore means changing this switch, source(), the constructors
// and retry_after() together.
std::string ModelError::message() const {
  switch (kind()) {
    case Kind::Any: return std::get<0>(v_);
    case Kind::PathError: return "Path Error: " + std::get<1>(v_);
    case Kind::UnknownAdapter: return "The requested adapter is not supported by the model provider: " + std::get<2>(v_);
    case Kind::AdapterTypeMismatch: {
      const auto& m = std::get<3>(v_);
      std::string_view name = display_name(m.requested);
      return std::format("Provider '{}' does not support {} operations. This operation requires a {} model.",
                         m.provider, name, name);
    }
    case Kind::ModelNameNotFound: return "Model not found: " + std::get<4>(v_);
    case Kind::InvalidAdapterType: return "An invalid adapter type was specified, this should not happen";
    case Kind::NoResult: return "The model did not output a result, this should not happen";
    case Kind::RateLimited:
      return "Rate limited by model service (retry after " + format_duration(std::get<7>(v_)) + ")";
    case Kind::CacheError: return "There was a problem when reading the cache, this should not happen";
    case Kind::JoinError: return std::get<9>(v_).message();
    case Kind::VarError: return std::get<10>(v_).message();
    case Kind::TensorError: return std::get<11>(v_).message();
    case Kind::TokenizerError: return std::get<12>(v_).message();
    case Kind::HfDownloadError: return std::get<13>(v_).message();
    case Kind::EgressError: return std::get<14>(v_).message();
    case Kind::IoError: return std::get<15>(v_).message();
    case Kind::JsonError: return std::get<16>(v_).message();
    case Kind::ImageError: return std::get<17>(v_).message();
    case Kind::HttpError: return std::get<18>(v_).message();
    case Kind::ModelServerError: return std::get<19>(v_).message();
  }
  // Reached only if kind() gives a value without a case. The switch has no default, so compilers
  // can warn when a new kind is left out.
  return {};
}

// Returns the cause of the wrapped error, not the wrapped error itself: message() already prints
// that one's text, so a caller walking the chain does not see it twice. Kinds that fall to the
// default have no cause to give.
std::shared_ptr<const AnyError> ModelError::source() const {
  switch (kind()) {
    case Kind::TensorError: return std::get<11>(v_).source();
    case Kind::TokenizerError: return std::get<12>(v_).source();
    case Kind::HfDownloadError: return std::get<13>(v_).source();
    case Kind::IoError: return std::get<15>(v_).source();
    case Kind::JsonError: return nullptr;  // the reader's errors have no cause
    case Kind::ImageError: return std::get<17>(v_).source();
    case Kind::HttpError: return std::get<18>(v_).source();
    case Kind::ModelServerError: return std::get<19>(v_).source();
    default: return nullptr;
  }
}

// The InvalidEndpoint alternative is only a starting value, replaced in either branch below. As in
// ModelError, the denial is looked for before `e` is moved.
HfDownloadError::HfDownloadError(runtime::http::Error e) : v_(std::in_place_index<4>) {
  if (auto denial = runtime::egress::from_http_source(e))
    v_.emplace<0>(std::move(*denial));
  else
    v_.emplace<1>(std::move(e));
}

std::string HfDownloadError::message() const {
  switch (kind()) {
    case Kind::Egress: return "egress denied: " + std::get<0>(v_).message();
    case Kind::Http: return std::get<1>(v_).message();
    case Kind::BodyRead: return std::get<2>(v_).message();
    case Kind::Io: return std::get<3>(v_).message();
    case Kind::InvalidEndpoint: return "invalid huggingface endpoint url: " + std::get<4>(v_);
    case Kind::BadStatus: {
      const auto& b = std::get<5>(v_);
      return std::format("download from {} failed with status {}: {}", b.url, b.status, b.body);
    }
    case Kind::LengthMismatch: {
      const auto& l = std::get<6>(v_);
      return std::format("download from {} truncated: expected {} bytes, wrote {}", l.url, l.expected, l.got);
    }
    case Kind::EtagMismatch: {
      const auto& m = std::get<7>(v_);
      // The 40-character test must come first, since such a pair also satisfies the general length
      // test. Expected 40 against got 64 gives the SHA-1 hint, 64 against 32 the length hint, and
      // equal lengths give none, as the contents then simply differ.
      std::string hint;
      if (m.expected.size() == 40 && m.got.size() != 40)
        hint = " [possible algorithm mismatch \u2014 40-char `expected` looks like a git-blob SHA-1 (HF returns this "
               "for non-LFS files); should be filtered via parse_x_linked_etag_sha256]";
      else if (m.expected.size() != m.got.size())
        hint = std::format(" [length mismatch \u2014 different hash algorithms? expected={} got={}]", m.expected.size(),
                           m.got.size());
      return std::format("download from {} content hash mismatch: expected {} ({} chars), got {} ({} chars){}", m.url,
                         m.expected, m.expected.size(), m.got, m.got.size(), hint);
    }
    case Kind::NoVerificationMetadata:
      return std::format("download from {} carried no verification metadata (no Content-Length, no X-Linked-Etag)",
                         std::get<8>(v_).url);
    case Kind::MalformedRangeResponse: {
      const auto& r = std::get<9>(v_);
      // `got` is empty when the start of the range could not be obtained, and words then take the
      // place of the number.
      return std::format("download from {} returned 206 with Content-Range start {} (expected {}); restarting without "
                         "resume",
                         r.url, r.got ? std::to_string(*r.got) : std::string("missing or unparsable"), r.expected);
    }
    case Kind::InvalidPath: return "invalid path: " + std::get<10>(v_);
  }
  return {};
}

std::shared_ptr<const AnyError> HfDownloadError::source() const {
  switch (kind()) {
    // Unlike the other kinds, a denial is itself returned as the cause, wrapped from its text,
    // although message() also includes that text after a prefix.
    case Kind::Egress: return std::make_shared<const AnyError>(std::get<0>(v_).message());
    case Kind::Http: return std::get<1>(v_).source();
    case Kind::Io: return std::get<3>(v_).source();
    default: return nullptr;
  }
}

std::string HfDownloadError::debug() const {
  // The {:?} format quotes a string and escapes special characters, so a line break in a response
  // body is printed as \n and the output stays on one line. Doubled braces in the formats below
  // print as single ones.
  auto q = [](const std::string& s) { return std::format("{:?}", s); };
  switch (kind()) {
    case Kind::Egress: return "Egress(" + std::get<0>(v_).debug() + ")";
    case Kind::Http: return "Http(" + q(std::get<1>(v_).message()) + ")";
    case Kind::BodyRead: return "BodyRead(" + q(std::get<2>(v_).message()) + ")";
    case Kind::Io: return "Io(" + q(std::get<3>(v_).message()) + ")";
    case Kind::InvalidEndpoint: return "InvalidEndpoint(" + q(std::get<4>(v_)) + ")";
    case Kind::BadStatus: {
      const auto& b = std::get<5>(v_);
      return std::format("BadStatus {{ url: {}, status: {}, body: {} }}", q(b.url), b.status, q(b.body));
    }
    case Kind::LengthMismatch: {
      const auto& l = std::get<6>(v_);
      return std::format("LengthMismatch {{ url: {}, expected: {}, got: {} }}", q(l.url), l.expected, l.got);
    }
    case Kind::EtagMismatch: {
      const auto& m = std::get<7>(v_);
      return std::format("EtagMismatch {{ url: {}, expected: {}, got: {} }}", q(m.url), q(m.expected), q(m.got));
    }
    case Kind::NoVerificationMetadata:
      return std::format("NoVerificationMetadata {{ url: {} }}", q(std::get<8>(v_).url));
    case Kind::MalformedRangeResponse: {
      const auto& r = std::get<9>(v_);
      // The optional start is written as Some(5) or None, so an absent value cannot be mistaken
      // for 0.
      return std::format("MalformedRangeResponse {{ url: {}, expected: {}, got: {} }}", q(r.url), r.expected,
                         r.got ? std::format("Some({})", *r.got) : std::string("None"));
    }
    case Kind::InvalidPath: return "InvalidPath(" + q(std::get<10>(v_)) + ")";
  }
  return {};
}

std::optional<std::uint16_t> HfDownloadError::status() const noexcept {
  // Only a BadStatus error yields a status; an Http error gives none here, whatever its cause.
  if (const auto* b = std::get_if<5>(&v_)) return b->status;
  return std::nullopt;
}

// A length mismatch can go either way. With 100 bytes expected, 120 received gives true and 80
// gives false; any other kind of error gives false.
bool HfDownloadError::overlong() const noexcept {
  const auto* l = std::get_if<6>(&v_);
  return l && l->got > l->expected;
}

// The same sorting as in the two constructors above, with this variant's own positions: 9 for a
// denial and 7 for other HTTP errors. The empty text at position 2 does not outlive the
// constructor.
ModelServerError::ModelServerError(runtime::http::Error e) : v_(std::in_place_index<2>) {
  if (auto denial = runtime::egress::from_http_source(e))
    v_.emplace<9>(std::move(*denial));
  else
    v_.emplace<7>(std::move(e));
}

std::string ModelServerError::message() const {
  switch (kind()) {
    case Kind::AmbiguousFunctions:
      return std::format("ambiguous functions list: {}. Only one ovra function may be provided per model server",
                         std::get<0>(v_));
    case Kind::NoProviderMatch: return "unable to determine an OVRA provider: " + std::get<1>(v_);
    case Kind::Any: return std::get<2>(v_);
    case Kind::ParseError: return std::get<3>(v_);
    case Kind::MissingKey: return std::get<4>(v_);
    case Kind::InvalidType: return std::get<5>(v_);
    case Kind::VarError: return std::get<6>(v_).message();
    case Kind::Http: return std::get<7>(v_).message();
    case Kind::UrlParseError: return std::get<8>(v_);
    case Kind::Egress: return std::get<9>(v_).message();
  }
  return {};
}

std::shared_ptr<const AnyError> ModelServerError::source() const {
  // Only the Http kind forwards a cause; the others, a denial included, are fully described by
  // message().
  if (const auto* h = std::get_if<7>(&v_)) return h->source();
  return nullptr;
}

std::optional<std::chrono::nanoseconds> ModelError::retry_after() const noexcept {
  // Position 7 is the RateLimited wait that message() prints; every other kind gives no value,
  // which differs from a wait of zero.
  if (const auto* wait = std::get_if<7>(&v_)) return *wait;
  return std::nullopt;
}

}  // namespace ovra::model
