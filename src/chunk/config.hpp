// ChunkTextConfig, the options of text chunking: the checking constructors, the strict JSON reader
// (through json::Codec), the JSON writer and the lenient CBOR reader of stored summarize states.
#pragma once

#include "common/cbor/reader.hpp"
#include "common/json/record.hpp"
#include "error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ovra {

enum class SplitStrategy { ByChars, ByWords };

// "chars" or "words": the text form, also what summarization writes into its prompt.
std::string_view to_string(SplitStrategy s) noexcept;

class ChunkTextConfig {
 public:
  std::uint64_t desired_length = 1000;
  std::optional<std::uint64_t> max_length;
  std::optional<std::uint64_t> overlap_length;
  std::optional<SplitStrategy> strategy;

  // The only way to a configuration: desired_length above 0, max_length not below it and
  // overlap_length below it, checked in that order.
  static std::expected<ChunkTextConfig, OVRAError> new_with_strategy(std::uint64_t desired_length,
                                                                     std::optional<std::uint64_t> max_length,
                                                                     std::optional<std::uint64_t> overlap_length,
                                                                     std::optional<SplitStrategy> strategy);
  static std::expected<ChunkTextConfig, OVRAError> create(std::uint64_t desired_length,
                                                          std::optional<std::uint64_t> max_length) {
    return new_with_strategy(desired_length, max_length, std::nullopt, std::nullopt);
  }
  static std::expected<ChunkTextConfig, OVRAError> new_with_overlap(std::uint64_t desired_length,
                                                                    std::optional<std::uint64_t> max_length,
                                                                    std::optional<std::uint64_t> overlap_length) {
    return new_with_strategy(desired_length, max_length, overlap_length, std::nullopt);
  }

  // "desired_length" always; the other keys only when set; the strategy in lower case.
  json::Value to_json() const;

  // The fields and their values, for the DEBUG1 line of chunk_text.
  std::string debug() const;

  bool operator==(const ChunkTextConfig&) const = default;

 private:
  ChunkTextConfig() = default;
};

// The CBOR form inside a stored summarize state, read leniently: a map (keys as text, bytes or
// positions 0-3, other keys skipped) or an array, definite or indefinite, tags passed over. Failures
// are cbor::Error with the JSON reader's message.
ChunkTextConfig read_chunk_text_config(cbor::Reader& r);
// The same, for an item whose tags and head were read.
ChunkTextConfig read_chunk_text_config(cbor::Reader& r, const cbor::Head& h);
std::expected<ChunkTextConfig, cbor::Error> chunk_text_config_from_cbor(std::span<const std::uint8_t> bytes);

// The JSON text form of the same state: keys other than the four are skipped, a repeated key is
// "duplicate field".
std::expected<ChunkTextConfig, OVRAError> chunk_text_config_from_json_text(std::string_view text);

}  // namespace ovra

namespace ovra::json {

// "Words" and "CHARS" are read too; written in lower case.
template <>
struct Codec<SplitStrategy> {
  static SplitStrategy read(const Value& v, Reader& r);
  static void write(SplitStrategy s, Value& out) { out = std::string(to_string(s)); }
  static std::string expecting() { return "enum SplitStrategy"; }
};

// An object or an array of at most four values; every reading ends in new_with_strategy, whose
// failure is the reader's error, before any unknown key is reported.
template <>
struct Codec<ChunkTextConfig> {
  static ChunkTextConfig read(const Value& v, Reader& r);
  static void write(const ChunkTextConfig& c, Value& out);
  static std::string expecting() { return "struct ChunkTextConfig"; }
};

}  // namespace ovra::json
