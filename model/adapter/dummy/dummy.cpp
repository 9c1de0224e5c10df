// The fake-data adapter: constant vectors and texts, and the scripted tool-calling answers.
#include "model/adapter/dummy/dummy.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace ovra::model {

namespace {

// Folds A to Z only, so the locale plays no part. Lengths must match too: "infi" equals neither
// "inf" nor "infinity".
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Checks the grammar by hand, then leaves the rounding to std::from_chars. The positions and
// exponent found on the way are needed again when the conversion is out of range. The sign is
// taken off first and multiplied back at the end, because from_chars does not accept a leading
// "+"; "-0" thus gives negative zero.
std::optional<float> parse_float_text(std::string_view text) noexcept {
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  const float sign = negative ? -1.0f : 1.0f;
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity"))
    return sign * std::numeric_limits<float>::infinity();
  if (equals_ignoring_case(body, "nan")) return std::copysign(std::numeric_limits<float>::quiet_NaN(), sign);

  // digits [ "." digits ] [ ("e" | "E") [sign] digits ], with at least one digit before the exponent.
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++int_digits;
  // For "12.5e3" this is 2, the end of the integer digits, and mantissa_end is 4, the end of the
  // fraction.
  const std::size_t int_end = i;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++frac_digits;
  }
  const std::size_t mantissa_end = i;
  // Refuses the empty text, a lone sign, a lone "." and "e5"; one digit on either side of the
  // point is enough.
  if (int_digits + frac_digits == 0) return std::nullopt;
  long long exponent = 0;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool negative_exponent = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) negative_exponent = body[i++] == '-';
    // An exponent mark needs digits after it: "1e" and "1e+" are not numbers.
    if (i == body.size() || !is_digit(body[i])) return std::nullopt;
    // The cap keeps a very long exponent from overflowing the integer; the value is only used to
    // tell huge from tiny.
    for (; i < body.size() && is_digit(body[i]); ++i)
      exponent = std::min(exponent * 10 + (body[i] - '0'), 1'000'000LL);
    if (negative_exponent) exponent = -exponent;
  }
  // The whole text must be used up, so "1 " and "1.5x" give none.
  if (i != body.size()) return std::nullopt;

  // A leading "." is written with a zero before it, which the conversion below expects.
  std::string number = int_digits ? std::string(body) : "0" + std::string(body);
  float value = 0.0f;
  auto [end, ec] =
      std::from_chars(number.data(), number.data() + number.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Beyond the float range: infinity when the number's decimal magnitude is positive, else zero.
    long long magnitude = exponent;
    // With a nonzero integer digit, the magnitude is the exponent plus the digits after the first
    // nonzero one: "250e37" gives 37 + 2 = 39, so infinity.
    std::size_t first = body.find_first_not_of('0');
    if (first != std::string_view::npos && first < int_end) {
      magnitude += static_cast<long long>(int_end - first) - 1;
    } else {
      // Otherwise the leading zeros of the fraction count downwards: "0.001e-50" gives -50 - 3 =
      // -53, so zero. The min keeps the start in range when there is no point.
      std::string_view fraction = body.substr(std::min(int_end + 1, mantissa_end), frac_digits);
      std::size_t nonzero = fraction.find_first_not_of('0');
      if (nonzero == std::string_view::npos) return sign * 0.0f;
      magnitude -= static_cast<long long>(nonzero) + 1;
    }
    value = magnitude > 0 ? std::numeric_limits<float>::infinity() : 0.0f;
  } else if (ec != std::errc() || end != number.data() + number.size()) {
    return std::nullopt;
  }
  return sign * value;
}

ModelResult<std::unique_ptr<DummyAdapter>> DummyAdapter::create(Model model) {
  // A malformed script is dropped whole: the dummy must build from any options.
  auto config = json::from_value<DummyConfig>(model.options);
  return std::make_unique<DummyAdapter>(config ? std::move(config->responses)
                                               : std::vector<TooledResponse>{});
}

ModelResult<std::vector<Embedding>> DummyAdapter::encode_batch(
    std::span<const std::string_view> texts) const {
  std::vector<Embedding> out;
  out.reserve(texts.size());
  for (std::string_view text : texts) {
    // A text that is a number picks its own vector, "0.5" giving {0.5, 0.5, 0.5}, so a caller can
    // control distances between texts. Other texts share the default vector.
    if (auto number = parse_float_text(text))
      out.push_back({*number, *number, *number});
    else
      out.emplace_back(std::begin(dummy_default_vector), std::end(dummy_default_vector));
  }
  return out;
}

ModelResult<std::vector<Embedding>> DummyAdapter::encode_batch(ImageInputs images) const {
  // Only the number of images matters; their content is never read.
  return std::vector<Embedding>(images.size(),
                                Embedding(std::begin(dummy_default_vector), std::end(dummy_default_vector)));
}

ModelResult<std::vector<std::string>> DummyAdapter::perform_batch(std::span<const std::string_view> prompts,
                                                                  const InferenceConfig* config) const {
  // Plain completion refuses a config that asks for tools; the tool-calling overload below ignores
  // its config instead.
  if (auto refused = reject_tools("dummy", config); !refused)
    return std::unexpected(std::move(refused.error()));
  return std::vector<std::string>(prompts.size(), std::string(dummy_generated_text));
}

ModelResult<std::vector<std::vector<std::string>>> DummyAdapter::perform_ocr_batch(ImageInputs images) const {
  return std::vector<std::vector<std::string>>(images.size(), {std::string(dummy_ocr_text)});
}

ModelResult<std::vector<TooledResponse>> DummyAdapter::perform_batch(std::span<const TooledPrompt> prompts,
                                                                     const InferenceConfig*) const {
  std::vector<TooledResponse> out;
  out.reserve(prompts.size());
  for (std::size_t i = 0; i < prompts.size(); ++i) {
    // The counter runs on across batches and is never reset. With a script of two answers, prompts
    // 0, 1, 2 and 3 get answers 0, 1, 1 and 1: the last one repeats. An empty script gives the
    // fixed text.
    std::size_t n = calls_.fetch_add(1, std::memory_order_seq_cst);
    if (n < script_.size())
      out.push_back(script_[n]);
    else if (!script_.empty())
      out.push_back(script_.back());
    else
      out.push_back(TooledResponse{.response = std::string(dummy_generated_text)});
  }
  return out;
}

}  // namespace ovra::model
