// The egress allow-list: parsing of the setting's text and matching of URL hosts.
#include "runtime/egress/allowlist.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace {

using namespace ovra::runtime::egress;

constexpr std::string_view OVRA = "ovra.egress_allowlist";

// "" when `url` may be reached under `list`, else the error's message.
std::string verdict(std::string_view list_text, std::string_view url) {
  auto list = parse_allowlist(list_text, OVRA);
  auto r = check_url_against(url, list.get());
  return r ? "" : r.error().message();
}

TEST(Allowlist, ParsesEveryKindOfItem) {
  auto list = parse_allowlist(
      " Api.Example.COM , .Corp.Example ,, 10.1.2.3/8, ::1, 192.0.2.7, ., 10.0.0.0/33, a/b ", OVRA);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->guc, OVRA);
  ASSERT_EQ(list->entries.size(), 5u);
  EXPECT_EQ(list->entries[0], Entry(Exact{"api.example.com"}));
  EXPECT_EQ(list->entries[1], Entry(Suffix{"corp.example"}));
  ASSERT_TRUE(std::holds_alternative<Net>(list->entries[2]));
  EXPECT_EQ(std::get<Net>(list->entries[2]).prefix, 8u);
  EXPECT_TRUE(std::get<Net>(list->entries[3]).v6);
  EXPECT_EQ(std::get<Net>(list->entries[3]).prefix, 128u);
  EXPECT_EQ(std::get<Net>(list->entries[4]).prefix, 32u);
}

TEST(Allowlist, BlankMeansNoList) {
  for (std::string_view blank : {"", "   ", "\t\u00A0\n"}) EXPECT_EQ(parse_allowlist(blank, OVRA), nullptr);
  // Set but without a usable item: a list that admits nothing.
  for (std::string_view unusable : {",", " , ", "10.0.0.0/33", ".", "::1/129, 1.2.3.4/x"}) {
    auto list = parse_allowlist(unusable, OVRA);
    ASSERT_TRUE(list) << unusable;
    EXPECT_TRUE(list->entries.empty()) << unusable;
  }
}

TEST(Allowlist, MatchingTable) {
  struct Case {
    std::string_view list, url, error;
  };
  const Case cases[] = {
      // exact names: case and port play no part; a name below is not the name
      {"Api.Example.com, .Corp.Example", "https://API.EXAMPLE.COM:8443/v1?x=1", ""},
      {"api.example.com", "https://eu.api.example.com/",
       R"(egress to host "eu.api.example.com" is not permitted by ovra.egress_allowlist)"},
      // leading-dot suffixes: the domain itself and names below, not look-alikes
      {".corp.example", "http://corp.example/", ""},
      {".corp.example", "http://a.b.corp.example/", ""},
      {".corp.example", "http://evilcorp.example/",
       R"(egress to host "evilcorp.example" is not permitted by ovra.egress_allowlist)"},
      {".example", "https://models.example/", ""},
      // networks: host bits in the entry are ignored; families never mix
      {"10.1.2.3/8, ::1", "http://10.200.3.4:9000/", ""},
      {"10.0.0.0/8, ::1", "http://[::1]:8080/", ""},
      {"10.0.0.0/8", "http://[::ffff:10.0.0.1]/",
       R"(egress to host "::ffff:10.0.0.1" is not permitted by ovra.egress_allowlist)"},
      {"10.0.0.0/8", "http://11.0.0.1/",
       R"(egress to host "11.0.0.1" is not permitted by ovra.egress_allowlist)"},
      {"2001:db8::/32", "https://[2001:DB8:0:0::1]/", ""},
      {"2001:db8::/32", "https://[2001:db9::1]/",
       R"(egress to host "2001:db9::1" is not permitted by ovra.egress_allowlist)"},
      {"127.0.0.1", "http://127.0.0.1/", ""},
      // names never match addresses, and addresses never match names
      {"127.0.0.1", "http://localhost/",
       R"(egress to host "localhost" is not permitted by ovra.egress_allowlist)"},
      {"localhost", "http://127.0.0.1/",
       R"(egress to host "127.0.0.1" is not permitted by ovra.egress_allowlist)"},
      // kept as names that never equal a host
      {"api.example.com:443, *.example.com, https://example.com", "https://api.example.com/",
       R"(egress to host "api.example.com" is not permitted by ovra.egress_allowlist)"},
      // a list without usable items admits nothing; no list admits everything
      {"10.0.0.0/33", "http://10.0.0.1/",
       R"(egress to host "10.0.0.1" is not permitted by ovra.egress_allowlist)"},
      {"   ", "http://anything.example/", ""},
      // a URL without a host passes; text that is no URL does not
      {"example.com", "file:///etc/hosts", ""},
      {"example.com", "not a url", "invalid url: Malformed input to a URL function"},
      // blanks and controls around the text, tabs and line breaks inside it, are not part of the URL
      {"api.example.com", " https://api.example.com/v1\n", ""},
      {"api.example.com", "https://api.exam\tple.com/v\r\n1", ""},
      {"b.example", "\t https://A.example/ ",
       R"(egress to host "a.example" is not permitted by ovra.egress_allowlist)"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.list, c.url), c.error) << c.list << " / " << c.url;
}

TEST(Allowlist, ShortenedNumericHostsAreAddresses) {
  EXPECT_EQ(verdict("127.0.0.0/8", "http://0x7f.1/"), "");
  EXPECT_EQ(verdict("127.0.0.0/8", "http://2130706433/"), "");
}

// libcurl would read a host name beyond ASCII in the character set of LC_CTYPE, which a server
// process takes from its database; the result must not depend on it.
TEST(Allowlist, InternationalHostNamesDoNotDependOnTheLocale) {
  std::string before = std::setlocale(LC_CTYPE, nullptr);
  for (const char* locale : {"C", "C.UTF-8"}) {
    ASSERT_NE(std::setlocale(LC_CTYPE, locale), nullptr) << locale;
    EXPECT_EQ(verdict("xn--bcher-kva.example", "http://BÜCHER.example/"), "") << locale;
    EXPECT_EQ(verdict(".example", "https://bücher.example/"), "") << locale;
    EXPECT_EQ(verdict("127.0.0.1", "https://bücher.example/"),
              R"(egress to host "xn--bcher-kva.example" is not permitted by ovra.egress_allowlist)")
        << locale;
    // Not UTF-8: no host name at all.
    EXPECT_EQ(verdict("127.0.0.1", "https://b\xFC" "cher.example/"), "invalid url: Bad hostname") << locale;
    // What the clients send: the same URL with the host in ASCII form.
    auto url = parse_request_url(" http://Bücher.example:8080/p?q=ü\n");
    ASSERT_TRUE(url) << locale;
    EXPECT_EQ(url->text, "http://xn--bcher-kva.example:8080/p?q=ü") << locale;
    EXPECT_EQ(url->scheme, "http");
  }
  std::setlocale(LC_CTYPE, before.c_str());
}

TEST(Allowlist, InstalledListAndSnapshots) {
  install_active(AllowlistSource{"a.example", "torvane.egress_allowlist"});
  auto before = snapshot_active();
  ASSERT_TRUE(before);
  install_active(AllowlistSource{"b.example", OVRA});

  // The old snapshot keeps its list and its setting's name.
  auto old = check_url_against("https://b.example/", before.get());
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().message(),
            R"(egress to host "b.example" is not permitted by torvane.egress_allowlist)");
  EXPECT_EQ(old.error().debug(), R"(Denied { host: "b.example", guc: "torvane.egress_allowlist" })");
  EXPECT_TRUE(check_url("https://b.example/"));
  EXPECT_FALSE(check_url("https://a.example/"));

  install_active(AllowlistSource{" ", OVRA});
  EXPECT_EQ(snapshot_active(), nullptr);
  install_active(std::nullopt);
  EXPECT_TRUE(check_url("https://a.example/"));
}

TEST(Allowlist, TheServersOwnNetworks) {
  struct Case {
    const char* address;
    bool local;
  };
  for (const Case& c : {Case{"127.0.0.1", true}, Case{"127.255.0.9", true}, Case{"0.0.0.0", true}, Case{"10.20.30.40", true},
                        Case{"172.16.0.1", true}, Case{"172.31.255.255", true}, Case{"172.15.255.255", false},
                        Case{"172.32.0.0", false}, Case{"192.168.1.1", true}, Case{"192.169.0.1", false},
                        Case{"169.254.169.254", true}, Case{"100.64.0.1", false}, Case{"8.8.8.8", false},
                        Case{"::", true}, Case{"::1", true}, Case{"::2", false}, Case{"fe80::1", true}, Case{"febf::1", true},
                        Case{"fec0::1", false}, Case{"fc00::1", true}, Case{"fdff::1", true}, Case{"2001:db8::1", false},
                        Case{"::ffff:127.0.0.1", true}, Case{"::ffff:10.0.0.1", true}, Case{"::ffff:8.8.8.8", false}}) {
    SCOPED_TRACE(c.address);
    auto host = url_host(std::string("http://") + (std::string(c.address).find(':') != std::string::npos ? "[" : "") +
                         c.address + (std::string(c.address).find(':') != std::string::npos ? "]" : "") + "/");
    ASSERT_TRUE(host && *host);
    EXPECT_EQ(is_local_address((*host)->kind == UrlHost::Kind::Ipv6, (*host)->address), c.local);
  }
}

TEST(Allowlist, ARefusingScopeStandsInForNoList) {
  install_active(std::nullopt);
  EXPECT_EQ(snapshot_active(), nullptr);
  {
    LocalAddressScope scope(true);
    auto refusing = snapshot_active();
    ASSERT_TRUE(refusing);
    EXPECT_TRUE(refusing->local_addresses_refused);
    // Names pass the list itself: the address connected is what is judged.
    EXPECT_TRUE(check_url_against("http://127.0.0.1/", refusing.get()));
    {
      LocalAddressScope inner(false);
      EXPECT_EQ(snapshot_active(), nullptr);
    }
    EXPECT_TRUE(snapshot_active());
    // An installed list decides as it always has.
    install_active(AllowlistSource{"a.example", OVRA});
    EXPECT_FALSE(snapshot_active()->local_addresses_refused);
    install_active(std::nullopt);
  }
  EXPECT_EQ(snapshot_active(), nullptr);
}

}  // namespace
