// Free JSON values as native CBOR items (never as JSON text): objects as maps with text keys in
// byte order, numbers as integers or shortest exact floats.
#pragma once

#include "common/cbor/reader.hpp"
#include "common/cbor/writer.hpp"
#include "common/json/error.hpp"
#include "ovra/cpp_only.hpp"

namespace ovra::cbor {

// Null and undefined give null; non-finite floats give null; a map's keys must be text strings (a
// repeated key keeps its last value); a byte string or an integer below -2^63 is refused.
json::Value read_json_value(Reader& r, const Head& h);
json::Value read_json_value(Reader& r);

// Refuses what read_json_value could not read back: binary values, text that is not UTF-8,
// nesting beyond the reader's budget.
void write_json_value(Writer& w, const json::Value& v);

}  // namespace ovra::cbor
