// Object paths, key segments, error texts, the memory store, the prefix wrapper and the paged listing.
#include "storage/object_store/memory.hpp"
#include "storage/object_store/paged_list.hpp"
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

TEST(PagedListStreamTest, PagesUntilTheLastAndEndsALoopingService) {
  // Each page lists its own name; `next` maps a token to the next page's token.
  auto listing = [](std::map<std::string, std::optional<std::string>> next, int& fetches) {
    return PagedListStream(
        [next, &fetches](const std::optional<std::string>& token, std::deque<ListItem>& out)
            -> std::expected<std::optional<std::string>, ObjectStoreError> {
          // A listing that would never end stops here, so that a broken stream fails rather than hangs.
          if (++fetches > 10) return std::unexpected(ObjectStoreError::generic("test", "endless"));
          const std::string page = token.value_or("first");
          out.push_back(listing_item(page, {}, "1", ""));
          return next.at(page);
        },
        ObjectStoreError::generic("S3", "looping"));
  };
  auto keys_of = [](PagedListStream& stream) {
    std::vector<std::string> keys;
    while (auto item = stream.next()) keys.push_back(*item ? (*item)->location.as_string() : "error: " + item->error().to_string());
    return keys;
  };
  int fetches = 0;
  auto stream = listing({{"first", "b"}, {"b", "c"}, {"c", std::nullopt}}, fetches);
  EXPECT_EQ(keys_of(stream), (std::vector<std::string>{"first", "b", "c"}));
  EXPECT_EQ(fetches, 3);

  // A page naming its own token as the next ends the listing, the repeated page left out.
  fetches = 0;
  auto looping = listing({{"first", "b"}, {"b", "b"}}, fetches);
  EXPECT_EQ(keys_of(looping), (std::vector<std::string>{"first", "error: Generic S3 error: looping"}));
  EXPECT_EQ(fetches, 2);
}

}  // namespace
}  // namespace ovra::storage
