// PDF options (both records, strictly read from JSON text as the SQL functions read them), the fold
// of page results into texts or grouped page errors, the page size arithmetic and the JPEG limits.
#include "options.hpp"
#include "pdf/parse.hpp"
#include "pdf/render.hpp"

#include "common/json/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovra {
namespace {

// Boils each outcome down to one string, so a table row needs a single comparison: a record that
// was read gives its JSON text, a failure gives "!" plus the message, whether parsing or the
// strict reader refused the text. The flag picks the reader that also takes an empty object as the
// default record.
template <class T>
std::string read_options(std::string_view text, bool or_default) {
  std::vector<std::string> duplicates;
  // Repeated keys are collected in this list, which then goes to the strict reader along with the
  // value, so that the reader can answer with an error such as "duplicate field `dpi`".
  auto value = json::parse(text, duplicates);
  if (!value) return "!" + value.error().message();
  auto c = or_default ? strict_from_value_or_default<T>(*value, &duplicates) : strict_from_value<T>(*value, &duplicates);
  if (!c) return "!" + c.error().message();
  return c->to_json().dump();
}

TEST(PdfParseConfigTest, StrictReadingFromText) {
  const std::string on = R"({"allow_partial_parsing":true,"method":"Structured"})";
  const std::string off = R"({"allow_partial_parsing":false,"method":"Structured"})";
  struct Case {
    std::string_view options, expected;
  } cases[] = {
      {"{}", on},
      {R"({"method":"Structured"})", on},
      {R"({"method":"Structured","allow_partial_parsing":false})", off},
      {R"({"allow_partial_parsing":false})", "!missing field `method`"},
      {R"({"method":"structured"})", "!unknown variant `structured`, expected `Structured`"},
      {R"({"method":1})", "!invalid type: integer `1`, expected variant identifier"},
      {R"({"method":"Structured","method":"Structured"})", "!duplicate field `method`"},
      {R"({"method":"Structured","allow_partial_parsing":true,"allow_partial_parsing":false})",
       "!duplicate field `allow_partial_parsing`"},
      {R"({"method":"Structured","allow_partial_parsing":"no"})", "!invalid type: string \"no\", expected a boolean"},
      {R"({"method":"Structured","pages":2,"x":null})", "!Invalid parameters: unknown field(s) in JSON config: pages, x"},
      {R"("Structured")", "!invalid type: string \"Structured\", expected internally tagged enum PdfParseConfig"},
      {"null", "!invalid type: null, expected internally tagged enum PdfParseConfig"},
      {"[]", "!invalid type: sequence, expected internally tagged enum PdfParseConfig"},
  };
  // The empty object alone stands for the defaults. {"allow_partial_parsing":false} is not empty,
  // so method is required again and the row expects an error.
  for (const auto& c : cases) EXPECT_EQ(read_options<PdfParseConfig>(c.options, true), c.expected) << c.options;
}

TEST(Pdf2ImageConfigTest, StrictReadingFromText) {
  const std::string defaults =
      R"({"dpi":300,"first_page":null,"format":{"type":"png"},"last_page":null,"max_pages":null,"render_annotations":true})";
  struct Case {
    std::string_view options, expected;
  } cases[] = {
      {"{}", defaults},
      {R"({"first_page":null})", defaults},
      {R"({"dpi":150})",
       R"({"dpi":150,"first_page":null,"format":{"type":"png"},"last_page":null,"max_pages":null,"render_annotations":true})"},
      {R"([72, 3, 5, 2, false, {"type":"jpeg"}])",
       R"({"dpi":72,"first_page":3,"format":{"type":"jpeg"},"last_page":5,"max_pages":2,"render_annotations":false})"},
      {"[96]",
       R"({"dpi":96,"first_page":null,"format":{"type":"png"},"last_page":null,"max_pages":null,"render_annotations":true})"},
      {"[1, 2, 3, 4, true, {\"type\":\"png\"}, 7]", "!invalid length 7, expected fewer elements in array"},
      {R"({"dpi":70000})", "!invalid value: integer `70000`, expected u16"},
      {R"({"dpi":-1})", "!invalid value: integer `-1`, expected u16"},
      {R"({"dpi":150.5})", "!invalid type: floating point `150.5`, expected u16"},
      {R"({"dpi":null})", "!invalid type: null, expected u16"},
      {R"({"last_page":4294967296})", "!invalid value: integer `4294967296`, expected u32"},
      {R"({"dpi":1,"dpi":2})", "!duplicate field `dpi`"},
      {R"({"format":{"type":"png","type":"jpeg"}})", "!duplicate field `type`"},
      {R"({"format":"jpeg"})", "!invalid type: string \"jpeg\", expected internally tagged enum OutputFormat"},
      {R"({"format":{"type":"JPEG"}})", "!unknown variant `JPEG`, expected `png` or `jpeg`"},
      {R"({"format":{}})", "!missing field `type`"},
      {R"({"format":{"type":"jpeg","quality":90}})", "!Invalid parameters: unknown field(s) in JSON config: format.quality"},
      {R"({"pages":2})", "!Invalid parameters: unknown field(s) in JSON config: pages"},
      {"true", "!invalid type: boolean `true`, expected struct Pdf2ImageConfig"},
  };
  // The plain strict reader accepts {} here because each field has its own default. An array is
  // read by position (dpi, first_page, last_page, max_pages, render_annotations, format): [96]
  // sets the dpi and leaves the rest alone, while a seventh element is refused. 70000 exceeds the
  // u16 limit of 65535, and 4294967296 is one more than the largest u32. Null is accepted for
  // first_page but not for dpi.
  for (const auto& c : cases) EXPECT_EQ(read_options<Pdf2ImageConfig>(c.options, false), c.expected) << c.options;
  // The written form reads back as the same configuration.
  Pdf2ImageConfig c;
  c.dpi = 150;
  // Zero is a set limit and differs from an unset one, which is written as null, so the round trip
  // must keep the two apart.
  c.max_pages = 0;
  c.format = OutputFormat::Jpeg;
  EXPECT_EQ(strict_from_value<Pdf2ImageConfig>(c.to_json()), c);
}

// A reader whose pages fail with given texts.
class ScriptedDocument final : public extract::PdfDocument {
 public:
  explicit ScriptedDocument(std::vector<std::string> pages) : pages_(std::move(pages)) {}
  std::uint32_t page_count() const override { return static_cast<std::uint32_t>(pages_.size()); }
  // The index counts from zero and is not checked, so a caller has to stay below page_count(). A
  // text with a leading "!" comes back as an error holding the rest: "!bad" fails with "bad".
  extract::PageResult page_text(std::uint32_t index) const override {
    const std::string& p = pages_[index];
    if (p.starts_with("!")) return std::unexpected(PdfParseError{p.substr(1)});
    return p;
  }

 private:
  std::vector<std::string> pages_;
};

class ScriptedReader final : public extract::PdfReader {
 public:
  explicit ScriptedReader(std::vector<std::string> pages) : pages_(std::move(pages)) {}
  // The bytes are ignored, which lets fold pass an empty span. Each load copies the page list, so
  // the reader keeps its own.
  std::expected<std::unique_ptr<extract::PdfDocument>, PdfParseError> load(std::span<const std::uint8_t>) const override {
    return std::make_unique<ScriptedDocument>(pages_);
  }

 private:
  std::vector<std::string> pages_;
};

// Sends the pages through structured_pdf_parse and then collect_page_texts, which applies the
// partial flag. Each text gets a trailing "|", so the number of texts stays visible, and a refusal
// is marked by "!".
std::string fold(const std::vector<std::string>& pages, bool partial) {
  auto results = extract::structured_pdf_parse(ScriptedReader(pages), {});
  EXPECT_TRUE(results.has_value());
  auto texts = collect_page_texts(std::move(*results), PdfParseConfig{partial});
  if (!texts) return "!" + texts.error().message();
  std::string out;
  for (const auto& t : *texts) out += t + "|";
  return out;
}

// Reported page numbers start at 1: "bad" stands at indexes 1 and 4 and is reported for pages 2
// and 5. In strict mode one failed page is enough to lose the good texts as well.
TEST(CollectPageTextsTest, PartialParsingDropsFailedPagesAndStrictParsingGroupsThemByText) {
  // Byte order: "Zebra" (0x5A) sorts before "bad" (0x62), whatever the page order.
  const std::vector<std::string> pages = {"one", "!bad", "!Zebra", "four", "!bad", "six"};
  EXPECT_EQ(fold(pages, true), "one|four|six|");
  EXPECT_EQ(fold(pages, false),
            "!Some pages could not be parsed:\n"
            "- 'PDF reader (poppler) error: Zebra' on pages: [3]\n"
            "- 'PDF reader (poppler) error: bad' on pages: [2, 5]\n");
  // Partial parsing succeeds even if every page failed, and a document without pages is no error
  // in strict mode.
  EXPECT_EQ(fold({"!x", "!x"}, true), "");
  EXPECT_EQ(fold({}, false), "");
}

TEST(PagePixelsTest, SinglePrecisionRoundsHalvesAwayFromZero) {
  struct Case {
    float points;
    std::uint16_t dpi;
    std::int32_t expected;
  } cases[] = {
      {612, 300, 2550}, {792, 300, 3300},  // 3299.9998 in single precision: truncation would give 3299
      {792, 150, 1650}, {612, 72, 612},     {595.28f, 300, 2480}, {841.89f, 300, 3508},
      {1, 36, 1},  // 0.5 rounds up
      {612, 0, 0},      {1e9f, 65535, 2147483647},
  };
  // The scale is divided in single precision before the call, so its rounding is part of the test.
  // 841.89 points at 300 dpi come to about 3507.9 and give 3508; the product for 1e9 points is far
  // beyond 32 bits and is held at 2147483647.
  for (const auto& c : cases)
    EXPECT_EQ(page_pixels(c.points, static_cast<float>(c.dpi) / 72.0f), c.expected) << c.points << " at " << c.dpi;
}

TEST(EncodeTest, JpegRefusesSidesOutsideItsRange) {
  // Four bytes for each pixel of the widest image tried, 65536 by 1, so that even a call that read
  // all of it would stay inside the buffer.
  const std::vector<std::uint8_t> pixel(4 * 65536, 255);
  EXPECT_TRUE(encode_jpeg(pixel.data(), 1, 1).has_value());
  EXPECT_FALSE(encode_jpeg(pixel.data(), 0, 1).has_value());
  // JPEG stores each side in 16 bits, so 65535 is the largest and this is one more.
  EXPECT_FALSE(encode_jpeg(pixel.data(), 65536, 1).has_value());
  auto png = encode_png(pixel.data(), 2, 2);
  ASSERT_TRUE(png.has_value()) << png.error();
  EXPECT_TRUE(png->starts_with("\x89PNG"));
}

}  // namespace
}  // namespace ovra
