// The object stores' host check under the list its source gives at each call.
#include "runtime/egress/allowlist.hpp"

#include <gtest/gtest.h>

namespace ovra::runtime::egress {
namespace {

// Runs a table of hosts through `check_host` while one registered source hands out whatever this
// variable holds. The source is registered once, and each case changes the variable just before
// its check, so a verdict kept from an earlier call would show up as a failure.
std::optional<AllowlistSource> current;

TEST(StoreHostCheck, ListsFromTheSourceAtEachCall) {
  // Has to come before the registration below, as it covers the state without a source.
  EXPECT_TRUE(check_host("anything.example"));  // no source yet
  set_allowlist_source([] { return current; });
  // The denials below name the first source's setting, which shows that it stayed in place.
  set_allowlist_source([] { return std::optional<AllowlistSource>(AllowlistSource{"", "ovra.egress_allowlist"}); });  // ignored

  struct Case {
    std::optional<std::string> list;
    const char* host;
    std::optional<std::string> denial;  // none: allowed
  };
  const std::string mixed = " , .Files.EXAMPLE, 10.0.0.0/8, bad/cidr";
  // In `mixed` the blank item and `bad/cidr` drop out, leaving a suffix and a network:
  // `badfiles.example` ends in `files.example` but lacks the dot before it, so it is denied.
  // `bad/cidr` alone still makes a list, one that admits nothing, whereas blank text counts as
  // none.
  const Case cases[] = {
      {std::nullopt, "s3.amazonaws.com", std::nullopt},
      {"   ", "any.example", std::nullopt},
      {mixed, "files.example", std::nullopt},
      {mixed, "A.B.Files.Example", std::nullopt},
      {mixed, "10.1.2.3", std::nullopt},
      {mixed, "badfiles.example", "egress to host \"badfiles.example\" is not permitted by torvane.egress_allowlist"},
      {mixed, "192.168.0.1", "egress to host \"192.168.0.1\" is not permitted by torvane.egress_allowlist"},
      {"bad/cidr", "files.example", "egress to host \"files.example\" is not permitted by torvane.egress_allowlist"},
      {"::1, 127.0.0.1", "::1", std::nullopt},
      {"::1", "[::1]", "egress to host \"[::1]\" is not permitted by torvane.egress_allowlist"},
      {"10.0.0.0/8", "10.example", "egress to host \"10.example\" is not permitted by torvane.egress_allowlist"},
  };
  for (const auto& c : cases) {
    current = c.list ? std::optional<AllowlistSource>(AllowlistSource{*c.list, "torvane.egress_allowlist"}) : std::nullopt;
    auto result = check_host(c.host);
    if (!c.denial) {
      EXPECT_TRUE(result) << c.host << " under " << c.list.value_or("(none)");
    } else {
      // Stops here on an unexpected pass, since the next line reads the error.
      ASSERT_FALSE(result) << c.host;
      EXPECT_EQ(result.error().message(), *c.denial);
    }
  }
}

}  // namespace
}  // namespace ovra::runtime::egress
