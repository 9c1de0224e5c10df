// Generation settings in CBOR, as they travel inside the summarize aggregate's stored state, whose
// bytes may come from a client. Each function reads or writes exactly one item. Readers throw
// cbor::Error (a record-level message with offset 0, or a document-level condition with its byte
// offset); writers throw cbor::Error when the result could not be read back.
#pragma once

#include "common/cbor/reader.hpp"
#include "common/cbor/writer.hpp"
#include "ovra/cpp_only.hpp"
#include "model/config/inference_config.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

namespace ovra::model::cbor_form {

InferenceConfig read_inference_config(cbor::Reader& r);
// The same, for an item whose tags and head were read.
InferenceConfig read_inference_config(cbor::Reader& r, const cbor::Head& h);
// Null (the state's key present with no settings) gives none.
std::optional<InferenceConfig> read_optional_inference_config(cbor::Reader& r);
std::vector<ToolDef> read_tools(cbor::Reader& r);
ToolDef read_tool_def(cbor::Reader& r);
ToolFunctionDef read_tool_function(cbor::Reader& r);
// Null is not a choice here: the optional member's reader takes null as unset before calling.
ToolChoice read_tool_choice(cbor::Reader& r);
MaxTokensFormat read_max_tokens_format(cbor::Reader& r);

// A map of the set fields only, keys as text, the format as its bare name.
void write_inference_config(cbor::Writer& w, const InferenceConfig& c);
void write_tools(cbor::Writer& w, const std::vector<ToolDef>& tools);
void write_tool_def(cbor::Writer& w, const ToolDef& t);
void write_tool_function(cbor::Writer& w, const ToolFunctionDef& f);
void write_tool_choice(cbor::Writer& w, const ToolChoice& c);
void write_max_tokens_format(cbor::Writer& w, MaxTokensFormat f);

}  // namespace ovra::model::cbor_form

namespace ovra::model {

// Settings encoded as a document of their own, and such a document read back whole.
std::expected<std::vector<std::uint8_t>, cbor::Error> encode_inference_config(const InferenceConfig& c);
std::expected<InferenceConfig, cbor::Error> decode_inference_config(std::span<const std::uint8_t> bytes);

}  // namespace ovra::model
