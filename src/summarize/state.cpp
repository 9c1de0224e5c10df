// The text and CBOR forms of the summarize aggregate's state.
#include "summarize/state.hpp"

#include "common/cbor/record.hpp"
#include "common/json/text.hpp"
#include "common/json/write.hpp"

#include <format>
#include <limits>

namespace ovra {
namespace {

constexpr cbor::FieldSpec state_fields[] = {{"accumulated_text", true}, {"row_count", true}, {"options"}};
constexpr cbor::RecordSpec state_spec{"SummarizeTextAggregateState", state_fields};

[[noreturn]] void too_large(std::size_t size, std::size_t max_bytes) {
  throw cbor::Error(state_too_large(size, max_bytes));
}

std::int32_t row_count_from(cbor::Reader& r, const cbor::Head& h) {
  constexpr std::uint64_t max = std::numeric_limits<std::int32_t>::max();
  const std::string kind = json::Codec<std::int32_t>::expecting();
  if (h.major == cbor::Major::Unsigned) {
    if (h.arg > max) cbor::fail(json::Error::invalid_value(cbor::integer_text(h), kind));
    return static_cast<std::int32_t>(h.arg);
  }
  if (h.major == cbor::Major::Negative) {
    // -1 - arg, which reaches -2^31 at arg = 2^31 - 1.
    if (h.arg > max) cbor::fail(json::Error::invalid_value(cbor::integer_text(h), kind));
    return static_cast<std::int32_t>(-1 - static_cast<std::int64_t>(h.arg));
  }
  cbor::wrong_type(r, h, kind);
}

}  // namespace

std::string state_too_large(std::size_t size, std::size_t max_bytes) {
  return std::format("the state would take {} bytes, more than the {} bytes of the largest value the server stores",
                     size, max_bytes);
}

// Written in place: the text may be as large as the server stores, and is copied only once.
std::string state_to_json_text(const SummarizeTextAggregateState& s) {
  std::string out = R"({"accumulated_text":)";
  json::append_string(out, s.accumulated_text);
  out += std::format(R"(,"row_count":{},"options":{}}})", s.row_count,
                     s.options ? s.options->to_json_text() : "null");
  return out;
}

namespace {

// Whether JSON text spells U+0000 in a string: a backslash appears only inside strings, and each
// escape is passed over whole, so "\\u0000" (a backslash, then "u0000") is not one.
bool escapes_nul(std::string_view text) {
  for (std::size_t i = text.find('\\'); i != std::string_view::npos && i + 1 < text.size(); i = text.find('\\', i)) {
    if (text[i + 1] == 'u' && text.substr(i + 2, 4) == "0000") return true;
    i += 2;
  }
  return false;
}

}  // namespace

// The binary reader refuses U+0000 as well: a state holding it could be stored but never shown.
std::expected<SummarizeTextAggregateState, json::Error> state_from_json_text(std::string_view text) {
  if (escapes_nul(text)) return std::unexpected(json::Error("a string holds U+0000, which no text can"));
  return json::from_text<SummarizeTextAggregateState>(text);
}

std::expected<std::vector<std::uint8_t>, cbor::Error> encode_state(const SummarizeTextAggregateState& s,
                                                                   std::size_t max_bytes) {
  try {
    // The text alone may already be too large: refuse it before copying it once more.
    if (s.accumulated_text.size() > max_bytes) too_large(s.accumulated_text.size(), max_bytes);
    // What follows the text is written first, inside the state's map, so that the buffer is reserved
    // once at its full size: growing it would move the whole text again.
    std::vector<std::uint8_t> rest;
    cbor::Writer r(rest, 1);
    r.text("row_count");
    r.integer(s.row_count);
    r.text("options");
    if (s.options)
      write_summarize_text_config(r, *s.options);
    else
      r.null();
    std::vector<std::uint8_t> out;
    // The map's head, the first key and the text's head take at most 27 bytes.
    out.reserve(32 + s.accumulated_text.size() + rest.size());
    cbor::Writer w(out);
    w.begin_map(3);
    w.text("accumulated_text");
    w.text(s.accumulated_text);
    out.insert(out.end(), rest.begin(), rest.end());
    w.end();
    if (out.size() > max_bytes) too_large(out.size(), max_bytes);
    return out;
  } catch (cbor::Error& e) {
    return std::unexpected(std::move(e));
  }
}

std::expected<SummarizeTextAggregateState, cbor::Error> decode_state(std::span<const std::uint8_t> bytes) {
  try {
    cbor::Reader r(bytes);
    // Every string of the state ends up in a text value (the accumulated text, the model's name,
    // the prompt) or in the text form, which cannot hold U+0000.
    r.refuse_nul();
    SummarizeTextAggregateState s = r.item([&](const cbor::Head& h) {
      SummarizeTextAggregateState out;
      cbor::read_record(r, h, state_spec, [&](std::size_t index, const cbor::Head& v) {
        if (index == 0)
          out.accumulated_text = cbor::text_value(r, v);
        else if (index == 1)
          out.row_count = row_count_from(r, v);
        else if (!v.is_null() && !v.is_undefined())
          out.options = read_summarize_text_config(r, v);
      });
      return out;
    });
    r.expect_end();
    return s;
  } catch (cbor::Error& e) {
    return std::unexpected(std::move(e));
  }
}

}  // namespace ovra
