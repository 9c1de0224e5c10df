// The text of every page of a PDF document, read with poppler behind a small reader interface so
// that tests can make single operations fail.
#pragma once

#include "common/error/component_errors.hpp"
#include "ovra/cpp_only.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <variant>

namespace ovra::extract {

// A page's text, or why it could not be read.
using PageResult = std::expected<std::string, PdfParseError>;
// Ascending page number (the first page is 1).
using PageResults = std::map<std::uint32_t, PageResult>;

// One loaded document of a reader.
class PdfDocument {
 public:
  virtual ~PdfDocument() = default;
  virtual std::uint32_t page_count() const = 0;
  // The text of page `index` (from 0).
  virtual PageResult page_text(std::uint32_t index) const = 0;
};

// Loads documents from bytes in memory.
class PdfReader {
 public:
  virtual ~PdfReader() = default;
  virtual std::expected<std::unique_ptr<PdfDocument>, PdfParseError> load(std::span<const std::uint8_t> bytes) const = 0;
};

// The reader on poppler-cpp. Its texts are poppler's own last message in the failing step, else
// "the document could not be loaded", "the document is encrypted" or "the page could not be loaded".
// A page's text has pdftotext's default layout.
const PdfReader& poppler_reader();

// Stops the page loop early when it answers true (checked before each page).
using StopFn = std::function<bool()>;

// The document's pages, each with its text or its failure; a failing page does not end the loop.
// Failing to load the document is the only error.
std::expected<PageResults, PdfParseError> structured_pdf_parse(std::span<const std::uint8_t> bytes,
                                                               const StopFn& stop = {});
std::expected<PageResults, PdfParseError> structured_pdf_parse(const PdfReader& reader,
                                                               std::span<const std::uint8_t> bytes,
                                                               const StopFn& stop = {});

}  // namespace ovra::extract
