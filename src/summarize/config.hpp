// SummarizeTextConfig, the options of summarization: the JSON reader (strict through
// strict_from_value, lenient inside a stored aggregate state), the JSON writer, the CBOR form of
// the stored state and the DEBUG1 rendering.
#pragma once

#include "chunk/config.hpp"
#include "common/cbor/reader.hpp"
#include "common/cbor/writer.hpp"
#include "common/json/record.hpp"
#include "error.hpp"
#include "model/config/inference_config.hpp"
#include "model/config/model.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ovra {

enum class SummarizeTextStrategy { Append, Reduce };

// "append" or "reduce".
std::string_view to_string(SummarizeTextStrategy s) noexcept;

struct SummarizeTextConfig {
  std::string model;
  std::optional<ChunkTextConfig> chunk_config;
  std::optional<std::string> prompt;
  std::optional<model::InferenceConfig> inference_config;
  std::optional<SummarizeTextStrategy> strategy;
  std::optional<std::uint64_t> reduction_factor;

  // The one list of the fields, in declaration order: the array form, the writers and the binary
  // form follow it.
  static auto json_record() {
    using C = SummarizeTextConfig;
    return json::record("SummarizeTextConfig", json::required("model", &C::model),
                        json::field("chunk_config", &C::chunk_config), json::field("prompt", &C::prompt),
                        json::field("inference_config", &C::inference_config),
                        json::field("strategy", &C::strategy),
                        json::field("reduction_factor", &C::reduction_factor));
  }

  // `model` and `chunk_config` always (the latter null when absent), the other keys when set.
  json::Value to_json() const;

  // The same object as compact JSON text with the keys in declaration order.
  std::string to_json_text() const;

  // The record's name and every field in declaration order, for the DEBUG1 line of summarize_text.
  std::string debug() const;

  // The named model read from the registry and assembled as a language adapter outside the model
  // cache, the adapter dropped at once. Takes no lock; defined with the engine (summarize.cpp).
  static std::expected<model::Model, OVRAError> validate_model(std::string_view name);

  bool operator==(const SummarizeTextConfig&) const = default;
};

// The binary form inside a stored aggregate state. Reading is lenient: a map keyed by names (text
// or bytes) or positions 0-5, unknown keys skipped, tags passed over, or the array of the six
// values. Failures are cbor::Error; the writer refuses what the reader could not read back.
SummarizeTextConfig read_summarize_text_config(cbor::Reader& r, const cbor::Head& h);
void write_summarize_text_config(cbor::Writer& w, const SummarizeTextConfig& c);

}  // namespace ovra

namespace ovra::json {

// "Reduce" and "APPEND" are read too; written in lower case.
template <>
struct Codec<SummarizeTextStrategy> {
  static SummarizeTextStrategy read(const Value& v, Reader& r);
  static void write(SummarizeTextStrategy s, Value& out) { out = std::string(to_string(s)); }
  static std::string expecting() { return "enum SummarizeTextStrategy"; }
};

}  // namespace ovra::json
