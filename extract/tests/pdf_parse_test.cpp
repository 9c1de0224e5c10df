// structured_pdf_parse on poppler: a failing page does not end the loop, the stop check ends it,
// and bytes poppler cannot load fail the whole document with poppler's text.
#include "extract/pdf/pdf_parse.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <format>
#include <memory>
#include <thread>
#include <utility>
#include <string>
#include <vector>

namespace ovra::extract {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Bytes enough for workers to be used; the fake readers below ignore them.
const std::string enough_bytes(256 * 1024, ' ');

// A document with a page for each text, in order; an empty text stands for a page-tree entry that
// is not a page. A stream that nothing refers to makes it large enough for workers.
std::string pages_pdf(const std::vector<std::string>& texts) {
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  auto obj = [&](std::string body) {
    offsets.push_back(out.size());
    out += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
  };
  std::string kids;
  for (std::size_t i = 0; i < texts.size(); ++i) kids += std::format("{} 0 R ", 4 + 2 * i);
  obj("<< /Type /Catalog /Pages 2 0 R >>");
  obj(std::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, texts.size()));
  obj("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i].empty()) {
      obj("7");
      obj("7");
      continue;
    }
    const std::string content = "BT /F1 12 Tf 20 100 Td (" + texts[i] + ") Tj ET";
    obj(std::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents {} 0 R "
                    "/Resources << /Font << /F1 3 0 R >> >> >>",
                    5 + 2 * i));
    obj("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
  }
  obj("<< /Length " + std::to_string(enough_bytes.size()) + " >>\nstream\n" + enough_bytes + "\nendstream");
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
  for (auto o : offsets) out += std::format("{:010} 00000 n \n", o);
  out += std::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", offsets.size() + 1, xref);
  return out;
}

// A two-page document whose second page-tree entry is not a page.
std::string two_pages_one_broken() { return pages_pdf({"Hello page", ""}); }

// Eleven pages, the fourth and the ninth not pages.
std::string eleven_pages_two_broken() {
  std::vector<std::string> texts;
  for (int i = 1; i <= 11; ++i) texts.push_back(i == 4 || i == 9 ? "" : std::format("Page number {}", i));
  return pages_pdf(texts);
}

// `pdf` with the cross-reference entry of object `damaged` pointing at object `at`, which poppler
// notices only when it reads that object.
std::string with_misplaced_object(std::string pdf, int damaged, int at) {
  const std::size_t table = pdf.find("0000000000 65535 f \n", pdf.rfind("\nxref\n"));
  auto entry = [&](int object) { return table + 20 * static_cast<std::size_t>(object); };
  pdf.replace(entry(damaged), 10, pdf.substr(entry(at), 10));
  return pdf;
}

// Runs each task on a thread of its own.
PageWorkers threads(std::size_t count) {
  return {count, [](const std::vector<std::function<void()>>& tasks) {
            std::vector<std::jthread> running;
            for (const auto& task : tasks) running.emplace_back(task);
          }};
}

// The page numbers and, for each, its text or "!" and its error text.
std::vector<std::pair<std::uint32_t, std::string>> flatten(const PageResults& results) {
  std::vector<std::pair<std::uint32_t, std::string>> out;
  for (const auto& [page, result] : results)
    out.emplace_back(page, result ? *result : "!" + result.error().message());
  return out;
}

// Fails every load after the first, as a worker's own load might.
class FirstLoadOnly final : public PdfReader {
 public:
  std::expected<std::unique_ptr<PdfDocument>, PdfParseError> load(std::span<const std::uint8_t> bytes) const override {
    if (loads_++ > 0) return std::unexpected(PdfParseError{"no second load"});
    return poppler_reader().load(bytes);
  }

 private:
  mutable std::atomic<int> loads_{0};
};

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

TEST(StructuredPdfParseTest, AStopEndsAPageThatRunsLongMidway) {
  // Two pages of 100,000 operators each between their two words.
  std::string moves;
  for (int i = 0; i < 100'000; ++i) moves += "0 0 Td ";
  const std::string long_page = "x) Tj " + moves + "(y";
  const std::string pdf = pages_pdf({long_page, long_page});
  auto whole = structured_pdf_parse(bytes_of(pdf));
  ASSERT_TRUE(whole.has_value());
  ASSERT_EQ(whole->size(), 2u);
  EXPECT_NE(whole->at(2)->find('y'), std::string::npos);
  for (std::size_t count : {1u, 2u}) {
    // False before the first page, true from the first time it is asked within it.
    std::atomic<int> asked = 0;
    auto results = structured_pdf_parse(bytes_of(pdf), [&] { return ++asked > 1; }, threads(count));
    ASSERT_TRUE(results.has_value());
    EXPECT_TRUE(results->empty()) << count << " workers";
  }
}

TEST(StructuredPdfParseTest, UnloadableBytesFailWithPopplersText) {
  struct Case {
    std::string_view bytes;
    std::string_view text;  // empty: any of poppler's
  };
  for (const Case& c : {Case{"", "the document could not be loaded"}, Case{"not a pdf", "the document could not be loaded"},
                        Case{"not a pdf at all", "Couldn't read xref table"},
                        Case{"%PDF-1.4\n1 0 obj\n<< /Type /Catalog", ""}}) {
    auto results = structured_pdf_parse(bytes_of(c.bytes));
    ASSERT_FALSE(results.has_value()) << c.bytes;
    EXPECT_TRUE(results.error().message().starts_with("PDF reader (poppler) error: ")) << results.error().message();
    EXPECT_FALSE(results.error().reader_text.starts_with("error: ")) << results.error().reader_text;
    if (!c.text.empty()) {
      EXPECT_EQ(results.error().reader_text, c.text) << c.bytes;
    }
  }
}

TEST(StructuredPdfParseTest, PagesReadSideBySideAreThoseReadInTurn) {
  const std::string pdf = eleven_pages_two_broken();
  auto in_turn = structured_pdf_parse(bytes_of(pdf));
  ASSERT_TRUE(in_turn.has_value());
  const auto expected = flatten(*in_turn);
  ASSERT_EQ(expected.size(), 11u);
  // Poppler skips the entries that are not pages: the last two pages are the ones it cannot create.
  EXPECT_NE(expected[3].second.find("Page number 5"), std::string::npos) << expected[3].second;
  EXPECT_NE(expected[8].second.find("Page number 11"), std::string::npos) << expected[8].second;
  for (std::size_t i : {9u, 10u}) EXPECT_EQ(expected[i].second, "!PDF reader (poppler) error: the page could not be loaded");
  // Error texts come from each worker's own thread; more workers than pages leaves some idle; a
  // worker whose own load fails leaves its share to the others.
  for (std::size_t count : {2u, 3u, 16u}) {
    auto side_by_side = structured_pdf_parse(bytes_of(pdf), {}, threads(count));
    ASSERT_TRUE(side_by_side.has_value());
    EXPECT_EQ(flatten(*side_by_side), expected) << count << " workers";
    auto one_document = structured_pdf_parse(FirstLoadOnly(), bytes_of(pdf), {}, threads(count));
    ASSERT_TRUE(one_document.has_value());
    EXPECT_EQ(flatten(*one_document), expected) << count << " workers, one document";
  }
}

TEST(StructuredPdfParseTest, AStopWithWorkersLeavesTheFirstPagesOnly) {
  const std::string pdf = eleven_pages_two_broken();
  for (int allowed : {0, 1, 5}) {
    std::atomic<int> asked = 0;
    auto results = structured_pdf_parse(bytes_of(pdf), [&] { return ++asked > allowed; }, threads(3));
    ASSERT_TRUE(results.has_value());
    EXPECT_EQ(results->size(), static_cast<std::size_t>(allowed)) << allowed;
    std::uint32_t expected_page = 1;
    for (const auto& [page, result] : *results) EXPECT_EQ(page, expected_page++) << allowed;
  }
}

// `pages` pages whose texts are their numbers; once a document has read page `damage` (0: none), it
// says so and the pages it reads after that carry " after".
class NumberedReader final : public PdfReader {
  class Document final : public PdfDocument {
   public:
    Document(std::uint32_t pages, std::uint32_t damage) : pages_(pages), damage_(damage) {}
    std::uint32_t page_count() const override { return pages_; }
    PageResult page_text(std::uint32_t index) const override {
      std::string text = std::to_string(index + 1) + (changed_ ? " after" : "");
      if (index + 1 == damage_) changed_ = true;
      return text;
    }
    bool changed_while_reading() const override { return changed_; }

   private:
    std::uint32_t pages_;
    std::uint32_t damage_;
    mutable bool changed_ = false;
  };

 public:
  explicit NumberedReader(std::uint32_t pages, std::uint32_t damage = 0) : pages_(pages), damage_(damage) {}
  std::expected<std::unique_ptr<PdfDocument>, PdfParseError> load(std::span<const std::uint8_t>) const override {
    return std::make_unique<Document>(pages_, damage_);
  }

 private:
  std::uint32_t pages_;
  std::uint32_t damage_;
};

TEST(StructuredPdfParseTest, ADocumentChangedByReadingIsReadAgainInTurn) {
  for (std::uint32_t damage : {1u, 5u, 11u}) {
    auto in_turn = structured_pdf_parse(NumberedReader(11, damage), bytes_of(enough_bytes));
    ASSERT_TRUE(in_turn.has_value());
    EXPECT_EQ(*in_turn->at(11), damage == 11 ? "11" : "11 after");
    auto side_by_side = structured_pdf_parse(NumberedReader(11, damage), bytes_of(enough_bytes), {}, threads(4));
    ASSERT_TRUE(side_by_side.has_value());
    EXPECT_EQ(flatten(*side_by_side), flatten(*in_turn)) << "damage on page " << damage;
  }
}

TEST(StructuredPdfParseTest, PopplerSaysWhenADamagedObjectRebuiltItsTableMidway) {
  // Page 2's contents (object 7) are listed where page 1's contents (object 5) are.
  const std::string damaged = with_misplaced_object(pages_pdf({"Page one", "Page two", "Page three"}), 7, 5);
  auto doc = poppler_reader().load(bytes_of(damaged));
  ASSERT_TRUE(doc.has_value());
  ASSERT_TRUE((*doc)->page_text(0).has_value());
  EXPECT_FALSE((*doc)->changed_while_reading());
  auto second = (*doc)->page_text(1);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->find("Page two"), std::string::npos);
  EXPECT_TRUE((*doc)->changed_while_reading());

  auto in_turn = structured_pdf_parse(bytes_of(damaged));
  auto side_by_side = structured_pdf_parse(bytes_of(damaged), {}, threads(3));
  ASSERT_TRUE(in_turn.has_value() && side_by_side.has_value());
  EXPECT_EQ(flatten(*side_by_side), flatten(*in_turn));
}

TEST(StructuredPdfParseTest, SmallDocumentsSmallPagesAndManyPagesGetFewerWorkers) {
  struct Case {
    std::uint32_t pages;
    std::size_t bytes;
    std::size_t asked;
    std::size_t tasks;  // 0: read in turn, no task run
  };
  constexpr std::size_t kib = 1024;
  // The fake reader never reads the bytes: they need not be written, nor take memory.
  const std::size_t most = 100'001 * 2 * kib;
  const auto untouched = std::make_unique_for_overwrite<std::uint8_t[]>(most);
  for (const Case& c : {Case{0, 1024 * kib, 8, 0}, Case{1, 1024 * kib, 8, 0}, Case{5, 1024 * kib, 8, 5},
                        Case{200, 1024 * kib, 8, 8}, Case{200, 1024 * kib, 1, 0}, Case{100, 256 * kib - 1, 8, 0},
                        Case{100, 256 * kib, 8, 8}, Case{200, 400 * kib - 1, 8, 0}, Case{200, 400 * kib, 8, 8},
                        Case{25'000, 25'000 * 2 * kib, 8, 5}, Case{50'000, 50'000 * 2 * kib, 8, 3},
                        Case{100'000, 100'000 * 2 * kib, 8, 2}, Case{100'001, most, 8, 0}}) {
    std::size_t tasks = 0;
    PageWorkers workers{c.asked, [&](const std::vector<std::function<void()>>& run) {
                          tasks = run.size();
                          threads(run.size()).run(run);
                        }};
    auto results = structured_pdf_parse(NumberedReader(c.pages), {untouched.get(), c.bytes}, {}, workers);
    ASSERT_TRUE(results.has_value());
    EXPECT_EQ(tasks, c.tasks) << c.pages << " pages of " << c.bytes << " bytes";
    ASSERT_EQ(results->size(), c.pages);
    if (c.pages > 0) {
      EXPECT_EQ(*results->rbegin()->second, std::to_string(c.pages));
    }
  }
}

}  // namespace
}  // namespace ovra::extract
