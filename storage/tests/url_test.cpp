// URL parsing, writing and the joining of a location's URL with a volume's path.
#include "storage/url/url.hpp"

#include <gtest/gtest.h>

namespace ovra::storage {
namespace {

// Checks URL parsing and path joining with tables of inputs and expected text. The joined helper
// runs Url::parse and then join_storage_url, and turns failures into strings with different
// prefixes, so a row can expect a result or an error from either stage. A second table looks at
// the parsed parts directly, where an absent host and an empty one must differ.
std::string joined(std::string_view url, std::optional<std::string> path) {
  auto parsed = Url::parse(url);
  if (!parsed) return "parse error: " + parsed.error();
  auto out = join_storage_url(*parsed, path);
  return out ? *out : "error: " + out.error().message();
}

TEST(UrlTest, JoinsLocationsAndPaths) {
  struct Case {
    const char* url;
    std::optional<std::string> path;
    const char* expected;
  };
  // Volume paths are taken as raw text: "%" becomes %25, and ".." is dropped instead of resolved,
  // so "a/../b/" gives a/b/. "urn:x" with "/" succeeds because a path of slashes alone adds
  // nothing, and the base is then returned unchanged.
  const Case cases[] = {
      {"s3://bucket/base/", "vol/", "s3://bucket/base/vol/"},
      {"s3://bucket", "vol/", "s3://bucket/vol/"},
      {"s3://bucket", "a//b/", "s3://bucket/a/b/"},
      {"s3://bucket", "a/../b/", "s3://bucket/a/b/"},
      {"s3://bucket/base/", "/", "s3://bucket/base/"},
      {"s3://bucket/base/", "", "s3://bucket/base/"},
      {"s3://bucket/base/", std::nullopt, "s3://bucket/base/"},
      {"file:///data", "x", "file:///data/x"},
      {"file:///srv/data/", "vol/", "file:///srv/data/vol/"},
      {"memory:///", "vol/", "memory:///vol/"},
      {"s3://MyBucket/Base", "v", "s3://MyBucket/Base/v"},  // the host of a non-special scheme keeps its case
      {"HTTPS://Bucket.S3.Amazonaws.com/k", "v", "https://bucket.s3.amazonaws.com/k/v"},
      {"s3://bucket", "a b/100%/", "s3://bucket/a%20b/100%25/"},
      {"s3://bucket", "q?#x/", "s3://bucket/q%3F%23x/"},
      {"urn:x", "vol/", "error: storage location URL 'urn:x' cannot be a base (cannot append path segments)"},
      {"urn:x", "/", "urn:x"},
      {"mailto:a@b", std::nullopt, "mailto:a@b"},
      {"relative/path", "x", "parse error: relative URL without a base"},
      {"http://", "x", "parse error: empty host"},
  };
  for (const auto& c : cases) EXPECT_EQ(joined(c.url, c.path), c.expected) << c.url << " + " << c.path.value_or("(none)");
}

TEST(UrlTest, HostsAndPathsAsTheParserSeesThem) {
  struct Case {
    const char* url;
    const char* scheme;
    std::optional<std::string> host;
    const char* path;
  };
  const Case cases[] = {
      {"memory:///", "memory", "", "/"},
      {"file:///abs/dir/", "file", "", "/abs/dir/"},
      {"file://host/x", "file", "host", "/x"},
      {"s3:/nohost", "s3", std::nullopt, "/nohost"},
      {"ftp://h/x", "ftp", "h", "/x"},
      {"s3://b/./a/../c", "s3", "b", "/c"},
      {"http://[::1]:9000/x", "http", "[::1]", "/x"},
      {"https://[2001:db8::1]/", "https", "[2001:db8::1]", "/"},
  };
  for (const auto& c : cases) {
    auto u = Url::parse(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(u->scheme(), c.scheme) << c.url;
    EXPECT_EQ(u->host(), c.host) << c.url;
    EXPECT_EQ(u->path(), c.path) << c.url;
  }
  EXPECT_EQ(CannotBeABaseUrlError{"urn:x"}.debug(), "CannotBeABaseUrlError(\"urn:x\")");
}

}  // namespace
}  // namespace ovra::storage
