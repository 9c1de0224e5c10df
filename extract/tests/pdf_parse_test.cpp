// structured_pdf_parse on poppler: a failing page does not end the loop, the stop check ends it,
// and bytes poppler cannot load fail the whole document with poppler's text.
#include "extract/pdf/pdf_parse.hpp"

#include <gtest/gtest.h>

#include <format>
#include <string>
#include <vector>

namespace ovra::extract {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A two-page document whose second page-tree entry is not a page.
std::string two_pages_one_broken() {
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  auto obj = [&](std::string body) {
    offsets.push_back(out.size());
    out += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
  };
  const std::string content = "BT /F1 12 Tf 20 100 Td (Hello page) Tj ET";
  obj("<< /Type /Catalog /Pages 2 0 R >>");
  obj("<< /Type /Pages /Kids [3 0 R 6 0 R] /Count 2 >>");
  obj("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>");
  obj("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
  obj("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  obj("7");
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
  for (auto o : offsets) out += std::format("{:010} 00000 n \n", o);
  out += std::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", offsets.size() + 1, xref);
  return out;
}

TEST(StructuredPdfParseTest, AFailingPageLeavesTheOthers) {
  const std::string pdf = two_pages_one_broken();
  auto results = structured_pdf_parse(bytes_of(pdf));
  ASSERT_TRUE(results.has_value()) << results.error().message();
  ASSERT_EQ(results->size(), 2u);
  ASSERT_TRUE(results->at(1).has_value());
  EXPECT_NE(results->at(1)->find("Hello page"), std::string::npos);
  ASSERT_FALSE(results->at(2).has_value());
  EXPECT_FALSE(results->at(2).error().reader_text.empty());
}

TEST(StructuredPdfParseTest, StopEndsThePageLoop) {
  const std::string pdf = two_pages_one_broken();
  int asked = 0;
  auto results = structured_pdf_parse(bytes_of(pdf), [&] { return ++asked > 1; });
  ASSERT_TRUE(results.has_value());
  EXPECT_EQ(results->size(), 1u);
}

TEST(StructuredPdfParseTest, UnloadableBytesFailWithPopplersText) {
  for (std::string_view bytes : {std::string_view(""), std::string_view("not a pdf at all"),
                                 std::string_view("%PDF-1.4\n1 0 obj\n<< /Type /Catalog")}) {
    auto results = structured_pdf_parse(bytes_of(bytes));
    ASSERT_FALSE(results.has_value()) << bytes;
    EXPECT_TRUE(results.error().message().starts_with("PDF reader (poppler) error: ")) << results.error().message();
    EXPECT_FALSE(results.error().reader_text.starts_with("error: ")) << results.error().reader_text;
  }
}

}  // namespace
}  // namespace ovra::extract
