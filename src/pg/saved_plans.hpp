// Plans kept for the life of the process, for statements that run once per written row (live
// dispatch and the writers it calls): parsed and planned once per statement text, re-planned by
// the server itself when a relation they name changes or the search_path differs.
#pragma once

#include "pg/spi.hpp"

#include <cstddef>
#include <span>
#include <string_view>

namespace ovra::pg {

// Runs `sql` on the open connection `spi` with $1.. bound to `params`, through a plan kept for this
// text and these parameter types. Returns the SPI result code; a server error is thrown as
// ServerError, and a plan that failed to prepare is not kept.
int execute_saved(Spi& spi, std::string_view sql, std::span<const SpiParam> params, bool read_only = false,
                  long limit = 0);

// How many plans the process keeps; the least recently used goes first beyond `saved_plan_limit`.
std::size_t saved_plan_count();
inline constexpr std::size_t saved_plan_limit = 256;

}  // namespace ovra::pg
