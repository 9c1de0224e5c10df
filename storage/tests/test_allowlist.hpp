// The allow-list that the stores' host checks read in these tests: one source for the whole test
// binary (the process keeps the first source it is given), its value set per test.
#pragma once

#include "runtime/egress/allowlist.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace ovra::testing {

inline std::optional<runtime::egress::AllowlistSource> g_store_list;

inline void use_list(std::optional<std::string> value, std::string_view guc = "ovra.egress_allowlist") {
  runtime::egress::set_allowlist_source([] { return g_store_list; });
  g_store_list = value ? std::optional(runtime::egress::AllowlistSource{*value, guc}) : std::nullopt;
}

}  // namespace ovra::testing
