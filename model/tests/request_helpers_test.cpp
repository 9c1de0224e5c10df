// Remote request helpers (messages, truncation, Retry-After, Authorization) and embedding maths.
#include "common/json/text.hpp"
#include "common/text/unicode.hpp"
#include "model/embedding/math.hpp"
#include "model/remote/auth_header.hpp"
#include "model/remote/messages.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace ovra;
using namespace ovra::model;

// The bound is 200 bytes, not characters, and the dots come on top of it: 200 bytes return
// unchanged, 201 become 200 plus three dots.
TEST(Truncate, CutsAtACharacterBoundary) {
  std::string a200(200, 'a');
  EXPECT_EQ(message::truncate(a200), a200);
  EXPECT_EQ(message::truncate(a200 + "b"), a200 + "...");
  EXPECT_EQ(message::truncate(""), "");
  // "é" is two bytes: at bytes 200-201 (index 199-200) it is cut whole; at 201-202 it stays outside.
  std::string split = std::string(199, 'a') + "\xc3\xa9" + "zz";
  EXPECT_EQ(message::truncate(split), std::string(199, 'a') + "...");
  std::string after = std::string(200, 'a') + "\xc3\xa9";
  EXPECT_EQ(message::truncate(after), a200 + "...");
  // A four-byte character across the boundary.
  std::string emoji = std::string(198, 'a') + "\xf0\x9f\x98\x80" + "b";
  // The character takes bytes 198 to 201, two of them inside the bound, so the cut moves back to
  // 198 and drops all four.
  EXPECT_EQ(message::truncate(emoji), std::string(198, 'a') + "...");
}

TEST(RequestError, ShowsContextDetailUrlAndTheCutCompactRequest) {
  json::Value request = {{"model", "m"}, {"input", {"a", "b"}}, {"input_type", "query"}};
  ModelError e = message::get_request_error("Embedding request failed with status 503", "https://e.example/v1/embeddings",
                                            request, "upstream busy");
  EXPECT_EQ(e.kind(), ModelError::Kind::Any);
  // The request's keys come out sorted, not in the order of the initializer above, which is what
  // makes an exact comparison possible.
  EXPECT_EQ(e.message(),
            "Embedding request failed with status 503: upstream busy\n URL: https://e.example/v1/embeddings\n"
            " Request: {\"input\":[\"a\",\"b\"],\"input_type\":\"query\",\"model\":\"m\"}");

  json::Value big = {{"input", std::string(300, 'x')}};
  // A query can carry a key, so neither the HTTP error's own text nor the URL line may show
  // anything from the question mark on.
  runtime::http::Error detail(runtime::http::Error::Kind::Request, "https://e.example/v1?key=k");
  std::string text = message::get_request_error("Request failed", "https://e.example/v1?key=SECRET", big, detail).message();
  // The request is cut at 200 bytes: its opening, up to the quote before the first x, takes 10 and
  // leaves room for 190 of the 300.
  EXPECT_EQ(text, "Request failed: error sending request for url (https://e.example/v1)\n URL: https://e.example/v1\n"
                  " Request: {\"input\":\"" + std::string(190, 'x') + "...");
}

TEST(ResponseError, ShowsTheWholeResponse) {
  json::Value request = {{"q", 1}};
  // Far over the 200 bytes allowed for a request, yet kept whole: a response is held to the larger
  // answer_length.
  std::string big(5000, 'r');
  EXPECT_EQ(message::get_response_error("Unexpected response", request, big).message(),
            "Unexpected response\n Request: {\"q\":1}\n Response: " + big);
  EXPECT_EQ(message::get_response_error("No data", request, json::Value{{"b", 2}, {"a", 1}}).message(),
            "No data\n Request: {\"q\":1}\n Response: {\"a\":1,\"b\":2}");
}

// A service's answer of tens of megabytes makes a message of tens of kilobytes, in either form.
TEST(ResponseError, AHugeAnswerIsCut) {
  json::Value request = {{"q", 1}};
  std::string huge(40 << 20, 'e');
  std::string cut = std::string(message::answer_length, 'e') + "...";
  EXPECT_EQ(message::get_response_error("Unexpected response", request, huge).message(),
            "Unexpected response\n Request: {\"q\":1}\n Response: " + cut);
  // Here the answer is the detail in front of the URL line, so cutting it must leave the URL and
  // the request after it intact.
  EXPECT_EQ(message::get_request_error("HTTP 500 Internal Server Error", "http://e.example/v1", request, huge).message(),
            "HTTP 500 Internal Server Error: " + cut + "\n URL: http://e.example/v1\n Request: {\"q\":1}");
}

// U+FFFD takes three bytes in UTF-8, so the result is 3 * count bytes long; that is why n / 3 of
// them fit a bound of n.
std::string replacements(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += "\xef\xbf\xbd";
  return out;
}

// Every quoted service text, whatever it holds: valid UTF-8 and at most answer_length bytes before
// the "..." of a cut, never a character split.
TEST(Quote, RepairsThenCuts) {
  const std::size_t n = message::answer_length;
  struct Case {
    std::string text, shown;
  };
  // Repair has to come before the cut: n bytes of \xff fit the bound as given but grow to 3n once
  // repaired. In the last case the leading \xff becomes three bytes, which leaves n - 3 for the
  // b's.
  const Case cases[] = {
      {"short \xff text", "short \xef\xbf\xbd text"},
      {std::string(n, 'a'), std::string(n, 'a')},
      {std::string(n + 1, 'a'), std::string(n, 'a') + "..."},
      // a character across the bound is left out whole
      {std::string(n - 1, 'a') + "\xc3\xa9", std::string(n - 1, 'a') + "..."},
      {std::string(n - 2, 'a') + "\xf0\x9f\x98\x80", std::string(n - 2, 'a') + "..."},
      // bytes that are no UTF-8 grow into U+FFFD: the bound holds for what is shown
      {std::string(n, '\xff'), replacements(n / 3) + "..."},
      {"\xff" + std::string(40 << 20, 'b') + "\xff", "\xef\xbf\xbd" + std::string(n - 3, 'b') + "..."},
  };
  for (const auto& c : cases) {
    std::string shown = message::quote(c.text);
    // Only the start of the input is printed on failure, as one case is 40 MiB long.
    EXPECT_EQ(shown, c.shown) << c.text.substr(0, 40);
    EXPECT_TRUE(text::is_valid_utf8(shown));
    EXPECT_LE(shown.size(), n + 3);
  }
  // The JSON reader's words about an unclosed string of megabytes: cut, the position kept.
  auto reader = json::parse("\"" + std::string(1 << 20, 'c'));
  ASSERT_FALSE(reader);
  std::string quoted = message::quote(reader.error());
  // The slack of 100 bytes leaves room for the dots and the position that follows the cut.
  EXPECT_LT(quoted.size(), n + 100);
  EXPECT_NE(quoted.find("ccc... at line 1 column "), std::string::npos) << quoted.substr(quoted.size() - 60);
}

TEST(RetryAfter, Forms) {
  struct Case {
    std::optional<std::string> value;
    int seconds;
  };
  // Whole seconds, with or without a plus, are taken and capped at 30. Whatever does not parse
  // gives 5: dates, fractions, units, a minus, a leading space. A number too long to read also
  // gives 5, not the cap.
  const Case cases[] = {
      {"7", 7},  {"+7", 7},   {"120", 30}, {"0", 0},    {"30", 30},   {"31", 30},
      {"7s", 5}, {"7.5", 5},  {"-1", 5},   {" 7", 5},   {"", 5},      {"+", 5},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 5}, {"99999999999999999999999", 5}, {"\x80", 5}, {std::nullopt, 5},
  };
  for (const auto& c : cases) {
    runtime::http::Headers h;
    h.add("Content-Type", "application/json");
    if (c.value) h.add("retry-after", *c.value);
    EXPECT_EQ(message::parse_retry_after_header(h), std::chrono::seconds(c.seconds)) << c.value.value_or("<missing>");
  }
  runtime::http::Headers twice;
  twice.add("Retry-After", "2");
  twice.add("RETRY-AFTER", "9");
  // Header names compare without regard to case, so both lines are the same header, and the first
  // one added wins.
  EXPECT_EQ(message::parse_retry_after_header(twice), std::chrono::seconds(2));
}

TEST(AuthHeader, BearerBasicAndForbiddenBytes) {
  EXPECT_EQ(auth::get_auth_header(auth::Scheme::Bearer, "sk-123").value(), "Bearer sk-123");
  // An empty key is no error: the scheme and its trailing space remain, and a default Auth below
  // gives the same.
  EXPECT_EQ(auth::get_auth_header(auth::Scheme::Bearer, "").value(), "Bearer ");
  EXPECT_EQ(auth::get_auth_header(auth::Scheme::Basic, "dXNlcjpwdw==").value(), "Basic dXNlcjpwdw==");
  // Basic credentials go in as given, without being encoded here; a tab and bytes above 0x7f are
  // allowed.
  EXPECT_EQ(auth::get_auth_header(auth::Scheme::Basic, "user:pw\tü").value(), "Basic user:pw\tü");
  EXPECT_EQ(auth::get_auth_header(Auth::api_key("sk-1")).value(), "Bearer sk-1");
  EXPECT_EQ(auth::get_auth_header(Auth()).value(), "Bearer ");
  EXPECT_EQ(auth::get_auth_header(Auth::basic_auth("dXNlcjpwdw==")).value(), "Basic dXNlcjpwdw==");
  EXPECT_FALSE(auth::get_auth_header(Auth::api_key("sk-1\n")).has_value());
  // The explicit length of 4 keeps the NUL byte, where a plain C string would end after "sk".
  for (const std::string& bad : {std::string("sk-secret\n"), std::string("sk\0x", 4), std::string("sk\x7f"), std::string("a\rb")}) {
    auto r = auth::get_auth_header(auth::Scheme::Bearer, bad);
    ASSERT_FALSE(r);
    // The refusal must give its reason without repeating the start of the key.
    EXPECT_EQ(r.error().message().find("sk"), std::string::npos);
    EXPECT_NE(r.error().message().find("not allowed in an HTTP header"), std::string::npos);
  }
}

TEST(EmbeddingMath, PoolingAndNormalisation) {
  // The shape is rows, positions, hidden size: one row holding (1,2) and (3,4). The divisor is the
  // caller's, not the position count, so the sum (4,6) gives (2,3) over 2 and (1,1.5) over 4.
  math::Tensor t{{1, 2, 2}, {1, 2, 3, 4}};
  auto by2 = math::mean_pooling(t, 2).value();
  EXPECT_EQ(by2.shape, (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(by2.data, (std::vector<float>{2, 3}));
  EXPECT_EQ(math::mean_pooling(t, 4).value().data, (std::vector<float>{1, 1.5}));

  auto unit = math::normalize_l2({{1, 2}, {3, 4}}).value();
  EXPECT_FLOAT_EQ(unit.data[0], 0.6f);
  EXPECT_FLOAT_EQ(unit.data[1], 0.8f);
  // Each row is normalised by itself: the zero row divides 0 by 0 into NaN, while the second still
  // gives 3/5. The single-vector l2_normalize returns zeros instead.
  auto zero = math::normalize_l2({{2, 2}, {0, 0, 3, 4}}).value();
  EXPECT_TRUE(std::isnan(zero.data[0]) && std::isnan(zero.data[1]));
  EXPECT_FLOAT_EQ(zero.data[2], 0.6f);

  // Identical token vectors: the unit vector whatever the divisor.
  math::Tensor same{{1, 3, 2}, {3, 4, 3, 4, 3, 4}};
  // The sum (9,12) over n has length 15/n, so n cancels out and 9/15 and 12/15 remain.
  for (double n : {1.0, 3.0, 512.0}) {
    auto v = math::normalize_embeddings(same, n).value();
    EXPECT_FLOAT_EQ(v.data[0], 0.6f);
    EXPECT_FLOAT_EQ(v.data[1], 0.8f);
  }
  // Both functions refuse a shape of one dimension, even though its size matches the data.
  EXPECT_FALSE(math::normalize_l2({{4}, {1, 2, 3, 4}}));
  EXPECT_FALSE(math::mean_pooling({{4}, {1, 2, 3, 4}}, 1));
}

// Over the mask: the padding of a batch takes no part, so a row pools as it would alone.
TEST(EmbeddingMath, PoolingOverTheMask) {
  // Two rows of three positions, hidden 2; the second row's last position is padding.
  math::Tensor t{{2, 3, 2}, {1, 2, 3, 4, 5, 6, 10, 20, 30, 40, 99, 99}};
  const std::vector<float> mask = {1, 1, 1, 1, 1, 0};
  auto pooled = math::mean_pooling(t, mask).value();
  EXPECT_EQ(pooled.shape, (std::vector<std::size_t>{2, 2}));
  // The first row is (9,12) over 3. The second is (40,60) over its 2 unmasked positions, so the
  // 99s enter neither the sum nor the divisor.
  EXPECT_EQ(pooled.data, (std::vector<float>{3, 4, 20, 30}));
  auto alone = math::mean_pooling({{1, 2, 2}, {10, 20, 30, 40}}, std::vector<float>{1, 1}).value();
  EXPECT_EQ(alone.data, (std::vector<float>{20, 30}));
  // Index 2 is the second row's first value; it is compared exactly, with no tolerance, to the
  // same row pooled without padding.
  EXPECT_EQ(
      math::normalize_embeddings(t, mask).value().data[2],
      math::normalize_embeddings({{1, 2, 2}, {10, 20, 30, 40}}, std::vector<float>{1, 1}).value().data[0]);
  // A row without any position pools to zeros; a mask of the wrong size is refused.
  EXPECT_EQ(math::mean_pooling({{1, 2, 1}, {5, 7}}, std::vector<float>{0, 0}).value().data,
            (std::vector<float>{0}));
  EXPECT_FALSE(math::mean_pooling(t, std::vector<float>{1, 1, 1}));
}

TEST(L2Normalize, Cases) {
  EXPECT_EQ(math::l2_normalize({3.0f, 4.0f}), (std::vector<float>{0.6f, 0.8f}));
  EXPECT_EQ(math::l2_normalize({0.0f, 0.0f}), (std::vector<float>{0.0f, 0.0f}));
  EXPECT_TRUE(math::l2_normalize({}).empty());
  // A NaN length leaves the vector undivided, as a zero length does, so the 1 beside the NaN stays
  // 1.
  auto nan = math::l2_normalize({NAN, 1.0f});
  EXPECT_TRUE(std::isnan(nan[0]));
  EXPECT_EQ(nan[1], 1.0f);
  // As floats, 0.6 and 0.8 do not have a length of exactly 1, so normalising again may move the
  // last bits.
  auto unit = math::l2_normalize({0.6f, 0.8f});
  EXPECT_NEAR(unit[0], 0.6f, 1e-7);
  EXPECT_NEAR(unit[1], 0.8f, 1e-7);
  // In place: the same storage comes back.
  std::vector<float> v(384, 1.0f);
  // Taken before the move, because v gives up its storage there; afterwards only the address is
  // compared.
  const float* data = v.data();
  auto out = math::l2_normalize(std::move(v));
  EXPECT_EQ(out.data(), data);
  EXPECT_FLOAT_EQ(out[0], 1.0f / std::sqrt(384.0f));
}

}  // namespace
