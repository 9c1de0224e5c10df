// Object paths, key segments, error texts, the memory store and the prefix wrapper.
#include "storage/object_store/memory.hpp"
#include "storage/object_store/prefix.hpp"

#include <gtest/gtest.h>

#include <set>

namespace ovra::storage {
namespace {

TEST(PathTest, ParsesAndRefusesWithTheClientsTexts) {
  struct Case {
    std::string input;
    std::string parsed;  // empty with an error expected
    std::string error;
  };
  const Case cases[] = {
      {"", "", ""},
      {"/", "", ""},
      {"/a/b.txt/", "a/b.txt", ""},
      {"a b/%20/ü", "a b/%20/ü", ""},
      {"a//b.txt", "", "Path \"a//b.txt\" contained empty path segment"},
      {"//a", "", "Path \"//a\" contained empty path segment"},
      {"a/../b", "", "Error parsing Path \"a/../b\": Encountered illegal character sequence \"..\" whilst parsing path segment \"..\""},
      {"./b", "", "Error parsing Path \"./b\": Encountered illegal character sequence \".\" whilst parsing path segment \".\""},
      {"a/x\ny", "", "Error parsing Path \"a/x\ny\": Encountered illegal character sequence \"\n\" whilst parsing path segment \"x\ny\""},
  };
  for (const auto& c : cases) {
    auto p = Path::parse(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(p) << c.input << ": " << p.error().to_string();
      EXPECT_EQ(p->as_string(), c.parsed) << c.input;
    } else {
      ASSERT_FALSE(p) << c.input;
      EXPECT_EQ(p.error().to_string(), c.error);
    }
  }
}

TEST(PathTest, KeySegmentsEncodeWhatAKeyCannotHold) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain-name_1.txt", "plain-name_1.txt"},
      {"%20", "%2520"},
      {"a b", "a b"},
      {"q?x#y", "q%3Fx%23y"},
      {"\"*<>[\\]^`{|}~", "%22%2A%3C%3E%5B%5C%5D%5E%60%7B%7C%7D%7E"},
      {"é", "%C3%A9"},
      {"tab\t", "tab%09"},
      {"..", "%2E%2E"},
      {"a/b", "a%2Fb"},
  };
  for (const auto& [piece, key] : cases) EXPECT_EQ(Path::encode_segment(piece), key) << piece;
  EXPECT_EQ(Path::from_pieces({"base", "", "a%20b"}).as_string(), "base/a%2520b");
  // Every encoded segment is a valid one.
  for (const auto& [piece, key] : cases) EXPECT_TRUE(Path::parse(key)) << key;
}

TEST(PathTest, StripPrefixMatchesWholeSegments) {
  auto p = *Path::parse("data/vol/f.txt");
  EXPECT_EQ(p.strip_prefix(*Path::parse("data"))->as_string(), "vol/f.txt");
  EXPECT_FALSE(p.strip_prefix(*Path::parse("dat")));
  EXPECT_EQ(p.strip_prefix(p)->as_string(), "");
}

TEST(ObjectStoreErrorTest, TextsAndDiagnosticsCarryNoCredentials) {
  struct Case {
    ObjectStoreError error;
    std::string text;
    std::string diagnostic;
  };
  const Case cases[] = {
      {ObjectStoreError::generic("URL", "Unable to recognise URL \"ftp://user:pw@host/x?sig=abc\""),
       "Generic URL error: Unable to recognise URL \"ftp://host/x\"",
       "Generic { store: \"URL\", source: \"Unable to recognise URL \\\"ftp://host/x\\\"\" }"},
      {ObjectStoreError::not_found("a/b", "gone"), "Object at location a/b not found: gone",
       "NotFound { path: \"a/b\", source: \"gone\" }"},
      {ObjectStoreError::not_supported("No such file or directory (os error 2)"),
       "Operation not supported: No such file or directory (os error 2)",
       "NotSupported { source: \"No such file or directory (os error 2)\" }"},
      {ObjectStoreError::generic("S3", "https://k:s@b.example/p#frag and s3://b/k?X-Amz-Signature=1"),
       "Generic S3 error: https://b.example/p and s3://b/k", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    if (!c.diagnostic.empty()) {
      EXPECT_EQ(c.error.diagnostic(), c.diagnostic);
    }
    EXPECT_EQ(c.error.diagnostic().find("sig"), std::string::npos);
    EXPECT_EQ(c.error.diagnostic().find("pw@"), std::string::npos);
  }
}

std::set<std::string> listed(ObjectStore& store, const std::optional<Path>& prefix = std::nullopt) {
  std::set<std::string> out;
  auto stream = store.list(prefix);
  while (auto item = stream->next()) {
    EXPECT_TRUE(*item) << item->error().to_string();
    if (*item) out.insert((*item)->location.as_string());
  }
  return out;
}

TEST(MemoryStoreTest, PutGetListDelete) {
  MemoryStore store;
  ASSERT_TRUE(store.put(*Path::parse("a/b.txt"), "one"));
  ASSERT_TRUE(store.put(*Path::parse("ab.txt"), "two"));
  EXPECT_EQ(*store.get(*Path::parse("a/b.txt")), "one");
  EXPECT_EQ(listed(store, *Path::parse("a")), (std::set<std::string>{"a/b.txt"}));
  ASSERT_TRUE(store.remove(*Path::parse("a/b.txt")));
  auto missing = store.get(*Path::parse("a/b.txt"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ObjectStoreError::Kind::NotFound);
}

TEST(PrefixStoreTest, AddsThePrefixAndTakesItAwayOnListing) {
  auto inner = std::make_shared<MemoryStore>();
  ASSERT_TRUE(inner->put(*Path::parse("base/volume/x.txt"), "in"));
  ASSERT_TRUE(inner->put(*Path::parse("base/vol/y.txt"), "in"));
  ASSERT_TRUE(inner->put(*Path::parse("other.txt"), "out"));
  PrefixStore scoped(inner, *Path::parse("base/vol"));
  ASSERT_TRUE(scoped.put(*Path::parse("sub/z.txt"), "new"));
  EXPECT_EQ(*inner->get(*Path::parse("base/vol/sub/z.txt")), "new");
  EXPECT_EQ(listed(scoped), (std::set<std::string>{"y.txt", "sub/z.txt"}));
  EXPECT_EQ(listed(scoped, *Path::parse("sub")), (std::set<std::string>{"sub/z.txt"}));
  EXPECT_FALSE(scoped.get(*Path::parse("x.txt")));
}

}  // namespace
}  // namespace ovra::storage
