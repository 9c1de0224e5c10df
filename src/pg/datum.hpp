// Conversions between datums and C++ values. Each may raise in the server (detoasting, palloc), so
// each runs through the boundary guard.
#pragma once

#include "pg/guard.hpp"

#include <string>
#include <string_view>

namespace ovra::pg {

// The bytes of a text or bytea datum, detoasted into the current memory context if needed.
std::string_view varlena_view(Datum datum);

inline std::string_view text_arg(FunctionCallInfo fcinfo, int n) { return varlena_view(PG_GETARG_DATUM(n)); }

// A new text (or bytea) datum in the current memory context, the bytes as they are.
Datum text_datum(std::string_view value);

// A new text datum from UTF-8 this system made or was given from outside the server (a model's
// answer, a document's text, a service's listing): checked and converted to the database's
// encoding as the server does with text from a client, so a zero byte or a broken sequence is
// refused with the server's own message instead of being stored and later read cut short.
Datum text_result(std::string_view utf8);

}  // namespace ovra::pg
