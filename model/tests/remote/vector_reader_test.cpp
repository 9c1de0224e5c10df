// The quick reading of embedding answers against a full JSON reader: the same floats to the bit
// whenever it answers, never an answer for text that is not JSON, and an answer for the plain
// documents services send (or every call would take the slow way).
#include "model/remote/vector_reader.hpp"

#include "common/json/text.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <format>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace ovra::model::remote;
using Vectors = std::vector<std::vector<float>>;

const VectorPlaces openai{"data", "embedding"};
const VectorPlaces bare{};

// The reference: the document read whole, the vectors taken as the slow reading takes them, and
// refused as it refuses them (an empty vector, two widths, a number beyond the float range).
std::optional<Vectors> reference(const std::string& text, const VectorPlaces& places) {
  auto doc = ovra::json::parse(text);
  if (!doc) return std::nullopt;
  const ovra::json::Value* list = &*doc;
  if (places.list_member) {
    if (!doc->is_object() || !doc->contains(std::string(*places.list_member))) return std::nullopt;
    list = &doc->at(std::string(*places.list_member));
  }
  if (!list->is_array()) return std::nullopt;
  Vectors out;
  for (const auto& element : *list) {
    const ovra::json::Value* vec = &element;
    if (places.vector_member) {
      if (!element.is_object() || !element.contains(std::string(*places.vector_member))) return std::nullopt;
      vec = &element.at(std::string(*places.vector_member));
    }
    if (!vec->is_array()) return std::nullopt;
    std::vector<float> v;
    for (const auto& x : *vec) {
      if (!x.is_number()) return std::nullopt;
      v.push_back(static_cast<float>(x.get<double>()));
      if (std::isinf(v.back())) return std::nullopt;
    }
    if (v.empty() || (!out.empty() && v.size() != out.front().size())) return std::nullopt;
    out.push_back(std::move(v));
  }
  return out;
}

bool same_bits(const Vectors& a, const Vectors& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    for (std::size_t j = 0; j < a[i].size(); ++j) {
      float x = a[i][j], y = b[i][j];
      // "-0" is an integer to the full reader, so its zero carries no sign; both are zero.
      if (std::bit_cast<std::uint32_t>(x) != std::bit_cast<std::uint32_t>(y) && !(x == 0 && y == 0)) return false;
    }
  }
  return true;
}

TEST(VectorReader, Numbers) {
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  const Case cases[] = {
      {"0", 0.0},          {"-0.5", -0.5},      {"12345678", 12345678.0}, {"1.5e3", 1500.0},  {"1E-2", 0.01},
      {"2e+2", 200.0},     {"0.1", 0.1},        {"-0.0071289604", -0.0071289604},
      {"123456789012345678901234567890", 123456789012345678901234567890.0},  // beyond 19 digits
      {"9007199254740993", 9007199254740993.0},                                // beyond 2^53
      {"1e-30", 1e-30},    {"4.5e22", 4.5e22},  {"1e0000022", 1e22},         {" 7 ", 7.0},
      {"01", std::nullopt}, {"1.", std::nullopt}, {".5", std::nullopt},       {"+1", std::nullopt}, {"1e", std::nullopt},
      {"1e+", std::nullopt}, {"-", std::nullopt}, {"--1", std::nullopt},      {"1.e5", std::nullopt}, {"0x10", std::nullopt},
      {"NaN", std::nullopt}, {"Infinity", std::nullopt}, {"1 2", std::nullopt}, {"", std::nullopt},   {"1e400", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_number(c.text), c.value) << c.text;
}

// Every shape of decimal a service writes, to the bit of the library's correctly rounded reading.
TEST(VectorReader, NumbersAgreeWithTheLibraryToTheBit) {
  std::mt19937_64 rng(7);
  auto digits = [&](int n, bool lead) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>('0' + ((i == 0 && lead) ? 1 + rng() % 9 : rng() % 10));
    return s;
  };
  for (int i = 0; i < 300000; ++i) {
    std::string t = rng() % 2 ? "-" : "";
    int whole = static_cast<int>(rng() % 4);
    t += whole == 0 ? "0" : digits(whole * whole, true);
    if (rng() % 8 != 0) t += "." + digits(1 + static_cast<int>(rng() % 22), false);
    if (rng() % 4 == 0) t += std::format("e{}{}", rng() % 2 ? "-" : "", rng() % 330);
    double expected;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), expected);
    ASSERT_EQ(end, t.data() + t.size()) << t;
    auto got = read_number(t);
    if (ec != std::errc()) continue;  // out of a double's range: left to the full reader
    ASSERT_TRUE(got) << t;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(*got), std::bit_cast<std::uint64_t>(expected)) << t;
  }
}

TEST(VectorReader, Documents) {
  struct Case {
    const char* text;
    const VectorPlaces& places;
    std::optional<Vectors> vectors;
  };
  const Case cases[] = {
      {R"({"data":[{"embedding":[1,2.5],"index":0},{"index":1,"embedding":[-3e-1,0]}],"model":"m"})", openai,
       Vectors{{1, 2.5f}, {-0.3f, 0}}},
      {" \n{ \"data\" : [ { \"embedding\" : [ 1 , 2 ] } ] } \t", openai, Vectors{{1, 2}}},
      {R"({"data":[]})", openai, Vectors{}},
      // what no caller takes is left to the full reader, which says why
      {R"({"data":[{"embedding":[]}]})", openai, std::nullopt},
      {R"([[1,2],[3]])", bare, std::nullopt},
      {R"([[1,2],[]])", bare, std::nullopt},
      {R"([[1e39]])", bare, std::nullopt},
      {R"([[1,-3.5e38]])", bare, std::nullopt},
      // the largest float, written as a service writes it, and a number just above it that is
      // nearer to it than to an infinity
      {R"([[3.4028235e38,-3.40282356e38]])", bare,
       Vectors{{std::numeric_limits<float>::max(), -std::numeric_limits<float>::max()}}},
      {R"([])", bare, Vectors{}},
      // halfway between 1 and the float above it as a double, but a little above halfway as written:
      // the float above, not the even one that rounding the double would give
      {R"([[1.0000000596046447753906250001,-1.0000000596046447753906250001,1.000000059604644775390625]])",
       bare, Vectors{{1.00000011920928955078125f, -1.00000011920928955078125f, 1.0f}}},
      // of a member named twice the last counts; the first must still be sound
      {R"({"data":[{"embedding":[9]}],"data":[{"embedding":[1],"embedding":[2]}]})", openai, Vectors{{2}}},
      {R"({"usage":{"a":[true,false,null,{"b":"c"}],"n":-1.5e3},"data":[{"embedding":[4],"object":"e"}]})",
       openai, Vectors{{4}}},
      {R"({"data":[{"embedding":[1]}],"model":"caf\u00e9"})", openai,
       std::nullopt},  // an escape: the full reader decides
      {R"({"data":[{"embedding":[1]}]} x)", openai, std::nullopt},
      {R"({"data":[{"embedding":[1]}],})", openai, std::nullopt},
      {R"({"data":[{"embedding":[1,]}]})", openai, std::nullopt},
      {R"({"data":[{"embedding":[1]}]})"
       "\n]",
       openai, std::nullopt},
      {R"({"data":[{"vector":[1]}]})", openai, std::nullopt},
      {R"({"data":[{"embedding":[1,"x"]}]})", openai, std::nullopt},
      {R"({"data":[{"embedding":[1,null]}]})", openai, std::nullopt},
      {R"({"data":{"embedding":[1]}})", openai, std::nullopt},
      {R"({"object":"list"})", openai, std::nullopt},
      {R"([[1],2])", bare, std::nullopt},
      {"{\"data\":[{\"embedding\":[1]}],\"model\":\"\xff\"}", openai, std::nullopt},  // not UTF-8
      {"{\"data\":[{\"embedding\":[1]}],\"model\":\"a\nb\"}", openai,
       std::nullopt},  // a raw line feed in a string
      {R"({"data":[{"embedding":[1]}],"x":tru})", openai, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = read_vectors(c.text, c.places);
    ASSERT_EQ(got.has_value(), c.vectors.has_value()) << c.text;
    if (got) {
      EXPECT_TRUE(same_bits(*got, *c.vectors)) << c.text;
    }
  }
  std::string deep = R"({"data":[{"embedding":[1]}],"x":)" + std::string(70, '[') + std::string(70, ']') + "}";
  EXPECT_FALSE(read_vectors(deep, openai));  // valid, but for the full reader
  std::string inside = R"({"data":[{"embedding":[1]}],"x":)" + std::string(60, '[') + std::string(60, ']') + "}";
  EXPECT_TRUE(read_vectors(inside, openai));
}

// Random answers, sound and broken: never an answer the full reader would not give.
TEST(VectorReader, AgreesWithAFullReaderOnRandomAnswers) {
  std::mt19937_64 rng(11);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const char* numbers[] = {"0", "-0.25", "1e-7", "0.0071289604", "-12.5E+2", "3", "0.123456789012345678901", "1e400"};
  const char* others[] = {R"("embedding")", R"("s")", "true", "null", R"({"k":[1,{"z":false}]})", "[]", "{}", R"("caf\u00e9")"};
  // Mostly of the document's width, now and then of another (or none).
  auto vector = [&](std::size_t width) {
    std::string v = "[";
    if (pick(12) == 0) width = pick(5);
    for (std::size_t i = 0; i < width; ++i)
      v += (i ? "," : "") + std::string(numbers[pick(std::size(numbers))]);
    return v + "]";
  };
  int answered = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string doc = R"({"object":"list","data":[)";
    const std::size_t width = 1 + pick(4);
    for (std::size_t i = 0, n = pick(4); i < n; ++i) {
      doc += i ? "," : "";
      doc += pick(6) == 0
                 ? std::format(R"({{"index":{},"other":{}}})", i, others[pick(std::size(others))])
                 : std::format(R"({{"index":{},"embedding":{},"object":"embedding"}})", i, vector(width));
    }
    doc += R"(],"usage":{"total_tokens":3}})";
    // Now and then a byte dropped, doubled or changed.
    if (pick(3) == 0) {
      std::size_t at = pick(doc.size());
      switch (pick(3)) {
        case 0: doc.erase(at, 1); break;
        case 1: doc.insert(at, 1, doc[at]); break;
        default: doc[at] = "{}[],:\" -1e.x"[pick(13)];
      }
    }
    auto expected = reference(doc, openai);
    auto got = read_vectors(doc, openai);
    if (got) {
      ++answered;
      ASSERT_TRUE(expected) << doc;
      ASSERT_TRUE(same_bits(*got, *expected)) << doc;
    } else if (expected && doc.find('\\') == std::string::npos && doc.find("1e400") == std::string::npos) {
      FAIL() << "a plain answer left to the full reader: " << doc;
    }
  }
  EXPECT_GT(answered, 5000);
}

// A document cut anywhere is never read.
TEST(VectorReader, EveryCutIsRefused) {
  std::string doc =
      R"({"data":[{"embedding":[0.5,-1.25e-3,7],"index":0},{"embedding":[2,0,1],"index":1}],"usage":{"n":[1,true]}})";
  ASSERT_TRUE(read_vectors(doc, openai));
  for (std::size_t n = 0; n < doc.size(); ++n) EXPECT_FALSE(read_vectors(doc.substr(0, n), openai)) << n;
}

}  // namespace
