// Pure pieces of the extension frame: worker names and waits, the download log level, text helpers.
#include "common/settings/download_log_level.hpp"
#include "common/text/unicode.hpp"
#include "common/bgworker/wait.hpp"
#include "common/bgworker/worker_name.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace {

using ovra::make_worker_name;
using ovra::MAX_WORKER_NAME_BYTES;

// A count of zero or less gives an empty string.
std::string repeat(const std::string& part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

// The expected names show the order of work: "ovra " goes in front, each byte outside printable
// ASCII becomes a four-character \xHH escape, and only then is the text cut to 95 bytes. The cut
// takes bytes off the front, so the id and db_oid at the end survive.
TEST(WorkerName, Table) {
  const std::string e_acute = "\xC3\xA9";  // 'é': two bytes, written \xC3\xA9
  struct Case {
    const char* what;
    std::string stem;
    std::string name;
    bool truncated;
  };
  // A cut that lands inside an escaped character moves on to that character's end, so a cut name
  // can be shorter than the limit. With 'é' and 92 b's the text has 5 + 8 + 92 = 105 bytes;
  // dropping 10 lands in the second escape, and only the b's remain. With 87 b's dropping 5 lands
  // right before the character, which stays whole.
  const Case cases[] = {
      {"the root", "root bgworker", "ovra root bgworker", false},
      {"95 bytes are kept", std::string(90, 's'), "ovra " + std::string(90, 's'), false},
      {"96 bytes lose the first", std::string(91, 's'), "vra " + std::string(91, 's'), true},
      {"the end survives", "bgworker " + std::string(120, 'p') + "(42) db_oid(16384)",
       std::string(77, 'p') + "(42) db_oid(16384)", true},
      {"non-ASCII is escaped", "donn" + e_acute + "es", "ovra donn\\xC3\\xA9es", false},
      {"control bytes too", "a\tb\x7F", "ovra a\\x09b\\x7F", false},
      {"an escape is never split", e_acute + std::string(92, 'b'), std::string(92, 'b'), true},
      {"a cut inside a character moves forward", e_acute + std::string(89, 'b'), std::string(89, 'b'), true},
      {"a whole character is kept", e_acute + std::string(87, 'b'), "\\xC3\\xA9" + std::string(87, 'b'), true},
      {"escaped, then cut keeping the end", "bgworker " + repeat(e_acute, 30) + "(3) db_oid(4294967295)",
       repeat("\\xC3\\xA9", 9) + "(3) db_oid(4294967295)", true},
  };
  for (const auto& c : cases) {
    auto name = make_worker_name(c.stem);
    EXPECT_EQ(name.name, c.name) << c.what;
    EXPECT_EQ(name.truncated, c.truncated) << c.what;
    EXPECT_LE(name.name.size(), MAX_WORKER_NAME_BYTES) << c.what;
    // The full name is escaped but not cut, so the short one must be its tail.
    EXPECT_EQ(name.full.ends_with(name.name), true) << c.what;
  }
}

TEST(WorkerName, EveryNameIsPrintableAscii) {
  std::string stem;
  // The first byte is NUL, so the stem is passed on as a string_view with a length, not as a C
  // string.
  for (int c = 0; c < 256; ++c) stem += static_cast<char>(c);
  // Ten control bytes grow to 40 characters and still fit; the longer prefixes overflow once
  // escaped and are cut, so both paths are covered.
  for (std::size_t len : {0u, 10u, 90u, 91u, 256u}) {
    auto name = make_worker_name(std::string_view(stem).substr(0, len));
    for (unsigned char c : name.name) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << len;
    EXPECT_LE(name.name.size(), MAX_WORKER_NAME_BYTES) << len;
  }
}

// A cap of 0 means no cap; otherwise the smaller of interval and cap wins. Fractions of a
// millisecond are dropped: 1000500 us is 1000.5 ms and waits 1000 ms.
TEST(EffectiveWait, Table) {
  using namespace std::chrono_literals;
  struct Case {
    std::chrono::nanoseconds interval;
    std::int32_t cap_ms;
    std::chrono::milliseconds wait;
  };
  const Case cases[] = {
      {120s, 0, 120s},  {30s, 0, 30s},       {15s, 0, 15s},         {120s, 1, 1ms},    {15s, 1, 1ms},
      {120s, 20000, 20s}, {30s, 20000, 20s}, {15s, 20000, 15s},     {30s, 30000, 30s}, {45s, 40000, 40s},
      {45s, 50000, 45s}, {120s, 86400000, 120s}, {1000500us, 0, 1000ms}, {1000500us, 5000, 1000ms},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ovra::effective_wait(c.interval, c.cap_ms), c.wait)
        << c.interval.count() << " ns under " << c.cap_ms << " ms";
}

// Whitespace around the value, Unicode spaces included, and letter case do not matter. An unset,
// empty or unknown value falls back to Notice, as does one with a space or a stray byte inside.
TEST(DownloadLogLevel, Routing) {
  using ovra::model_log::DownloadLogLevel;
  using ovra::model_log::resolve;
  struct Case {
    std::optional<std::string_view> value;
    DownloadLogLevel level;
  };
  const Case cases[] = {
      {std::nullopt, DownloadLogLevel::Notice},
      {"", DownloadLogLevel::Notice},
      {"notice", DownloadLogLevel::Notice},
      {"verbose", DownloadLogLevel::Notice},
      {" LOG ", DownloadLogLevel::Log},
      {"Log", DownloadLogLevel::Log},
      {"\u00A0log\u3000", DownloadLogLevel::Log},
      {"OFF", DownloadLogLevel::Off},
      {"off\n", DownloadLogLevel::Off},
      {"lo g", DownloadLogLevel::Notice},
      {"\xFF"
       "off",
       DownloadLogLevel::Notice},
      {"\xC4\xB0og", DownloadLogLevel::Notice},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve(c.value), c.level) << (c.value ? std::string(*c.value) : "unset");
}

TEST(Text, TrimAndRepair) {
  EXPECT_EQ(ovra::text::trim_unicode(" \t\u2003 a b \u00A0\n"), "a b");
  EXPECT_EQ(ovra::text::trim_unicode("\u3000"), "");
  // An invalid byte is not whitespace: trimming keeps it, and repairing is left to to_valid_utf8.
  EXPECT_EQ(ovra::text::trim_unicode(" \xFF "), "\xFF");
  // The literal is split because the 'b' would otherwise be read as another hex digit of the
  // escape. The lone lead byte at the end is replaced just like the byte that can start no
  // character.
  EXPECT_EQ(ovra::text::to_valid_utf8("a\xFF"
                                      "b\xC3"),
            "a\uFFFDb\uFFFD");
  EXPECT_EQ(ovra::text::to_valid_utf8("\u00E9"), "\u00E9");
}

}  // namespace
