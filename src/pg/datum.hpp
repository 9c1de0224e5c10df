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

// A new text datum in the current memory context.
Datum text_datum(std::string_view value);

}  // namespace ovra::pg
