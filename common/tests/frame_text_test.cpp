// Pure pieces of the extension frame: worker names, the download log level, text helpers.
#include "common/settings/download_log_level.hpp"
#include "common/text/unicode.hpp"
#include "common/bgworker/worker_name.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using ovra::make_worker_name;
using ovra::MAX_WORKER_NAME_BYTES;

TEST(WorkerName, ShortNamesAreKept) {
  auto root = make_worker_name("root bgworker");
  EXPECT_EQ(root.name, "ovra root bgworker");
  EXPECT_FALSE(root.truncated);

  auto fits = make_worker_name(std::string(90, 's'));  // 5 + 90 = 95 bytes
  EXPECT_EQ(fits.name.size(), MAX_WORKER_NAME_BYTES);
  EXPECT_FALSE(fits.truncated);
}

TEST(WorkerName, LongNamesKeepTheirEnd) {
  auto one_over = make_worker_name(std::string(91, 's'));
  EXPECT_TRUE(one_over.truncated);
  EXPECT_EQ(one_over.full, "ovra " + std::string(91, 's'));
  EXPECT_EQ(one_over.name, "vra " + std::string(91, 's'));  // the first byte, the letter o, is gone

  std::string stem = "bgworker " + std::string(120, 'p') + "(42) db_oid(16384)";
  auto long_name = make_worker_name(stem);
  EXPECT_EQ(long_name.name, stem.substr(stem.size() - MAX_WORKER_NAME_BYTES));
}

TEST(WorkerName, CutMovesForwardToACharacterStart) {
  // 'é' is two bytes; place one so that the plain cut would fall on its second byte.
  std::string stem = "\xC3\xA9" + std::string(94, 'b');  // name: 5 + 96 = 101 bytes, cut at byte 6
  auto name = make_worker_name(stem);
  ASSERT_TRUE(name.truncated);
  EXPECT_EQ(name.name, std::string(94, 'b'));
  EXPECT_TRUE(ovra::text::is_valid_utf8(name.name));

  std::string four = "\xF0\x9F\x98\x80" + std::string(92, 'c');  // 5 + 96 = 101
  auto emoji = make_worker_name(four);
  EXPECT_EQ(emoji.name, std::string(92, 'c'));
  EXPECT_LE(emoji.name.size(), MAX_WORKER_NAME_BYTES);
}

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
  EXPECT_EQ(ovra::text::trim_unicode(" \xFF "), "\xFF");
  EXPECT_EQ(ovra::text::to_valid_utf8("a\xFF"
                                      "b\xC3"),
            "a\uFFFDb\uFFFD");
  EXPECT_EQ(ovra::text::to_valid_utf8("\u00E9"), "\u00E9");
}

}  // namespace
