// JSON and JSONB datums to and from JSON values. Values of any nesting depth are refused cleanly
// beyond json::max_depth instead of exhausting the stack.
#pragma once

#include "common/json/text.hpp"
#include "pg/guard.hpp"

#include <expected>

namespace ovra::pg {

std::expected<json::Value, json::Error> jsonb_to_value(Datum jsonb);
// A `json` datum (text); the last of duplicate keys wins.
std::expected<json::Value, json::Error> json_to_value(Datum json);
// A new JSONB datum in the current memory context.
Datum value_to_jsonb(const json::Value& value);
// A new JSONB datum read by the server from JSON text (its own errors raised as theirs).
Datum text_to_jsonb(const std::string& text);

}  // namespace ovra::pg
