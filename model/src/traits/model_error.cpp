// ModelError's messages, causes and conversions.
#include "traits/model_error.hpp"

#include "text/utf8.hpp"

#include <format>

namespace ovra::model {

namespace {

// Digits of `fraction` / `unit` without trailing zeros ("" for none).
std::string fraction_digits(std::uint64_t fraction, std::uint64_t unit) {
  std::string digits;
  // `place` drops by ten each pass, so zeros before the first non-zero digit are kept and trailing
  // ones never appear. For 1'050'000'000 ns the remainder is 50'000'000: the first pass adds 0,
  // the second 5, giving ".05". `fraction` must be below `unit`, or the first quotient would not
  // be one digit.
  for (std::uint64_t place = unit / 10; fraction != 0 && place != 0; place /= 10) {
    digits += static_cast<char>('0' + fraction / place);
    fraction %= place;
  }
  return digits.empty() ? digits : "." + digits;
}

}  // namespace

// Picks the largest unit that fits at least once and writes the rest as an exact fraction, without
// rounding: 1'500 ns is "1.5µs", 2'000'000'000 ns is "2s". A negative duration counts as zero and
// gives "0ns".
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

// Rethrows to reach the stored exception's type. `e` must hold an exception, since
// std::rethrow_exception has undefined behaviour on a null pointer.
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

// An unset `raw_` means the variable is missing; a set one is the undecodable value, made valid
// UTF-8 before it is quoted.
std::string VarError::message() const {
  if (!raw_) return "environment variable not found";
  return std::format("environment variable was not valid unicode: \"{}\"", text::utf8_lossy(*raw_));
}

IoError::IoError(std::error_code code) : code_(code) {
  text_ = code.message();
  // In these two categories the value is an operating-system error number, so it is appended;
  // others keep their bare text.
  if (code.category() == std::system_category() || code.category() == std::generic_category())
    text_ += std::format(" (os error {})", code.value());
}

ModelError ModelError::path(const IoError& io, const std::filesystem::path& path) {
  const std::string& native = path.native();
  // Keeps invalid bytes out of the message: a path that is not UTF-8 is replaced whole by a fixed
  // text.
  std::string shown = !text::find_invalid_utf8(native) ? native : "<Empty path>";
  return ModelError(std::in_place_index<1>, io.message() + " " + shown);
}

// The variant must hold something before the body runs, so it starts at index 0 and is replaced at
// once. A denial found behind `e` wins over the HTTP error; `e` is moved only after that lookup
// has failed.
ModelError::ModelError(http::Error e) : v_(std::in_place_index<0>) {
  if (auto denial = egress::from_http_source(e))
    v_.emplace<14>(std::move(*denial));
  else
    v_.emplace<18>(std::move(e));
}

// The case, its std::get index and the variant's order must change together: std::get throws
// std::bad_variant_access on a mismatch.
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
  // Reached only when kind() returns a value with no case above.
  return {};
}

// Forwards to the wrapped error's own cause. JoinError, VarError and EgressError fall to the
// default and report none.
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

// std::get_if yields null for another alternative instead of throwing, which suits noexcept.
std::optional<std::chrono::nanoseconds> ModelError::retry_after() const noexcept {
  if (const auto* wait = std::get_if<7>(&v_)) return *wait;
  return std::nullopt;
}

}  // namespace ovra::model
