// The transition value of summarize_text_aggregate: what one group gathered so far, its JSON text
// form and its stored form, one CBOR item whose bytes may come from a client (binary input) or a
// forged value. Server-free: the SQL type's functions frame these bytes.
#pragma once

#include "common/cbor/error.hpp"
#include "summarize/config.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ovra {

struct SummarizeTextAggregateState {
  std::string accumulated_text;
  std::int32_t row_count = 0;
  std::optional<SummarizeTextConfig> options;

  static auto json_record() {
    using S = SummarizeTextAggregateState;
    return json::record("SummarizeTextAggregateState", json::required("accumulated_text", &S::accumulated_text),
                        json::required("row_count", &S::row_count), json::field("options", &S::options));
  }

  bool operator==(const SummarizeTextAggregateState&) const = default;
};

// The text form: compact JSON, the keys in declaration order, `options` null when absent.
std::string state_to_json_text(const SummarizeTextAggregateState& s);

// The text form read back: exactly one JSON value (an object, or the array of the three values),
// unknown keys skipped at every depth, a repeated key refused.
std::expected<SummarizeTextAggregateState, json::Error> state_from_json_text(std::string_view text);

// Why a state of `size` bytes is refused when at most `max_bytes` can be stored.
std::string state_too_large(std::size_t size, std::size_t max_bytes);

// The CBOR item of the state, or why it could not be read back: options nested deeper than the
// reader's budget, text that is not UTF-8, or more than `max_bytes` in all.
std::expected<std::vector<std::uint8_t>, cbor::Error> encode_state(const SummarizeTextAggregateState& s,
                                                                   std::size_t max_bytes);

// Exactly one CBOR item and nothing after it, read leniently (keys as names, bytes or positions,
// unknown keys skipped, tags passed over, definite or indefinite lengths).
std::expected<SummarizeTextAggregateState, cbor::Error> decode_state(std::span<const std::uint8_t> bytes);

}  // namespace ovra
