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
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace ovra::extract {

// A page's text, or why it could not be read.
using PageResult = std::expected<std::string, PdfParseError>;
// Ascending page number (the first page is 1).
using PageResults = std::map<std::uint32_t, PageResult>;

// Stops the page loop early when it answers true (checked before each page, and now and then
// within a page that runs long).
using StopFn = std::function<bool()>;

// One loaded document of a reader.
class PdfDocument {
 public:
  virtual ~PdfDocument() = default;
  virtual std::uint32_t page_count() const = 0;
  // The text of page `index` (from 0). Pages are asked for in ascending order, though a document
  // read side by side with others is asked for only some of them; its answers must be those it
  // would give had it been asked for every page before.
  virtual PageResult page_text(std::uint32_t index) const = 0;
  // As page_text, asking `stop` now and then while a page that runs long is read: none once it
  // answered true. By default the page is read whole.
  virtual std::optional<PageResult> page_text_unless(std::uint32_t index, const StopFn& stop) const {
    (void)stop;
    return page_text(index);
  }
  // Whether reading has changed what this document gives for the pages after (as when it had to
  // rebuild its table of objects midway): the pages read side by side are then read again in turn.
  virtual bool changed_while_reading() const { return false; }
};

// Loads documents from bytes in memory.
class PdfReader {
 public:
  virtual ~PdfReader() = default;
  virtual std::expected<std::unique_ptr<PdfDocument>, PdfParseError> load(std::span<const std::uint8_t> bytes) const = 0;
};

// The reader on poppler. Its texts are poppler's own last message in the failing step, else
// "the document could not be loaded", "the document is encrypted" or "the page could not be loaded".
// A page's text is what pdftotext writes for it with its default layout.
const PdfReader& poppler_reader();

// Pages read side by side: `run` runs every task it is given, some at the same time, and returns
// once all have returned; each task reads with a document of its own, since a poppler document
// must not be used from two threads. With `count` below 2 or no `run`, the caller's thread reads
// every page in turn, as it does for a small document (under 256 KiB) or one of small pages (under
// 2 KiB a page on average). A document of very many pages gets fewer workers, each document costing
// memory by its page count. With workers, the stop function is called from their threads.
struct PageWorkers {
  std::size_t count = 1;
  std::function<void(const std::vector<std::function<void()>>&)> run;
};

// The document's pages, each with its text or its failure; a failing page does not end the loop.
// Failing to load the document is the only error. A stop leaves the pages before the first one
// not read.
std::expected<PageResults, PdfParseError> structured_pdf_parse(std::span<const std::uint8_t> bytes,
                                                               const StopFn& stop = {},
                                                               const PageWorkers& workers = {});
std::expected<PageResults, PdfParseError> structured_pdf_parse(const PdfReader& reader,
                                                               std::span<const std::uint8_t> bytes,
                                                               const StopFn& stop = {},
                                                               const PageWorkers& workers = {});

}  // namespace ovra::extract
