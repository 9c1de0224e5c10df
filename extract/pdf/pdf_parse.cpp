// structured_pdf_parse and its reader on poppler's own text device, the one pdftotext writes with:
// one pass over a page gives its text in UTF-8, with nothing converted on the way.
#include "extract/pdf/pdf_parse.hpp"

#include "common/text/utf8.hpp"

#include <Catalog.h>
#include <ErrorCodes.h>
#include <GlobalParams.h>
#include <PDFDoc.h>
#include <Stream.h>
#include <TextOutputDev.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <format>
#include <optional>

namespace ovra::extract {
namespace {

// Poppler reports through one process-wide callback, from whichever thread is reading. Each
// thread keeps only the last message of the step it is in; nothing is logged, since poppler also
// reports the damage it repairs and the backend must not print from a pool thread. A message
// that poppler ties to a byte offset names it, as poppler-cpp's texts did before.
thread_local std::optional<std::string>* capture = nullptr;

void keep_message(ErrorCategory, Goffset pos, const char* text) {
  if (!capture) return;
  *capture = pos >= 0 ? std::format("error ({}): {}", pos, text) : std::string(text);
}

// Collects poppler's messages on this thread for the lifetime of one reader step.
class StepMessages {
 public:
  StepMessages() : outer_(capture) { capture = &last_; }
  StepMessages(const StepMessages&) = delete;
  StepMessages& operator=(const StepMessages&) = delete;
  ~StepMessages() { capture = outer_; }

  PdfParseError error(const char* fallback) const {
    return PdfParseError{last_ && !last_->empty() ? *last_ : std::string(fallback)};
  }

 private:
  std::optional<std::string> last_;
  std::optional<std::string>* outer_ = nullptr;
};

// Of poppler's offers to stop within a page, every this many asks the stop function: some ten
// thousand operators, a few milliseconds.
constexpr std::uint32_t stop_offers = 1000;

void append_text(void* out, const char* text, int length) {
  if (length > 0) static_cast<std::string*>(out)->append(text, static_cast<std::size_t>(length));
}

class PopplerDocument final : public PdfDocument {
 public:
  PopplerDocument(std::unique_ptr<PDFDoc> doc, std::shared_ptr<bool> rebuilt)
      : doc_(std::move(doc)), rebuilt_(std::move(rebuilt)) {}

  std::uint32_t page_count() const override {
    const int n = doc_->getNumPages();
    return n > 0 ? static_cast<std::uint32_t>(n) : 0;
  }

  PageResult page_text(std::uint32_t index) const override { return *page_text_unless(index, {}); }

  std::optional<PageResult> page_text_unless(std::uint32_t index, const StopFn& stop) const override {
    if (index > 0 && index < page_count()) {
      // Poppler walks the page tree only as far as asked and reports what it passes on the way: walk
      // it to the page before first, silently, so that this page's step reports what it would have
      // with every page before read.
      StepMessages unheard;
      doc_->getCatalog()->getPage(static_cast<int>(index));
    }
    StepMessages messages;
    if (index >= page_count() || !doc_->getCatalog()->getPage(static_cast<int>(index) + 1))
      return std::unexpected(messages.error("the page could not be loaded"));
    // A fresh device per page, so that nothing of one page's marked content reaches the next.
    std::string text;
    TextOutputDev device(append_text, &text, /*physLayoutA=*/false, /*fixedPitchA=*/0, /*rawOrderA=*/false);
    // Poppler offers to stop after every ten or so operators of a content stream, and a compressed
    // stream of a few megabytes can hold billions: without asking, a cancel would wait for them all.
    // A page of ordinary length is read whole once begun.
    struct Abort {
      const StopFn& stop;
      std::uint32_t offers = 0;
      bool stopped = false;
    } abort{stop};
    auto offered = [](void* data) {
      auto* a = static_cast<Abort*>(data);
      if (++a->offers % stop_offers == 0) a->stopped = a->stop();
      return a->stopped;
    };
    doc_->displayPage(&device, static_cast<int>(index) + 1, 72, 72, 0, /*useMediaBox=*/false, /*crop=*/true,
                      /*printing=*/false, stop ? +offered : nullptr, &abort);
    if (abort.stopped) return std::nullopt;
    // Poppler writes what a font's Unicode map says; the page's text must be UTF-8 whatever that is.
    if (text::find_invalid_utf8(text)) text = text::utf8_lossy(text);
    return text;
  }

  bool changed_while_reading() const override { return *rebuilt_; }

 private:
  std::unique_ptr<PDFDoc> doc_;
  // Set when poppler rebuilds the object table after loading: a damaged entry met on some page can
  // change which objects the pages after it read.
  std::shared_ptr<bool> rebuilt_;
};

class PopplerReader final : public PdfReader {
 public:
  std::expected<std::unique_ptr<PdfDocument>, PdfParseError> load(std::span<const std::uint8_t> bytes) const override {
    StepMessages messages;
    if (bytes.size() > static_cast<std::size_t>(INT_MAX))
      return std::unexpected(PdfParseError{"the document is larger than 2 GiB"});
    // Fewer bytes than "%PDF-1.0\n%" hold no document; poppler is not asked.
    if (bytes.size() < 10) return std::unexpected(PdfParseError{"the document could not be loaded"});
    auto rebuilt = std::make_shared<bool>(false);
    // Poppler reads the bytes in place; they outlive the document, which lives inside the parse.
    auto doc = std::make_unique<PDFDoc>(
        std::make_unique<MemStream>(reinterpret_cast<const char*>(bytes.data()), 0, static_cast<Goffset>(bytes.size()),
                                    Object::null()),
        std::nullopt, std::nullopt, [rebuilt] { *rebuilt = true; });
    if (doc->getErrorCode() == errEncrypted) return std::unexpected(PdfParseError{"the document is encrypted"});
    if (!doc->isOk()) return std::unexpected(messages.error("the document could not be loaded"));
    *rebuilt = false;  // a table rebuilt while loading is rebuilt alike by every load of the bytes
    return std::make_unique<PopplerDocument>(std::move(doc), std::move(rebuilt));
  }

 private:
  // Poppler's global settings (its font and encoding tables) take longer to build than a small
  // document takes to read: they are built with the reader, on the first document, and kept.
  GlobalParamsIniter params_{keep_message};
};

// A worker's document keeps an object for every page it has passed, as poppler caches the page tree
// while it walks it: a document of many small pages costs far more memory than its bytes, once per
// worker. Workers are added only while their documents hold at most this many pages in all.
constexpr std::size_t worker_pages = 100'000;
// Below this size a document is read in turn in a few milliseconds, less than starting workers and
// loading their documents takes.
constexpr std::size_t worker_bytes = 256 * 1024;
// Pages of fewer bytes than this on average are read about as fast as each worker's document walks
// the page tree to them: workers would only add time and memory.
constexpr std::size_t worker_page_bytes = 2 * 1024;

}  // namespace

const PdfReader& poppler_reader() {
  static const PopplerReader reader;
  return reader;
}

std::expected<PageResults, PdfParseError> structured_pdf_parse(std::span<const std::uint8_t> bytes,
                                                               const StopFn& stop, const PageWorkers& workers) {
  return structured_pdf_parse(poppler_reader(), bytes, stop, workers);
}

std::expected<PageResults, PdfParseError> structured_pdf_parse(const PdfReader& reader,
                                                               std::span<const std::uint8_t> bytes,
                                                               const StopFn& stop, const PageWorkers& workers) {
  auto doc = reader.load(bytes);
  if (!doc) return std::unexpected(std::move(doc.error()));
  const std::uint32_t n = (*doc)->page_count();
  const std::size_t width =
      workers.run && n > 0 && bytes.size() >= worker_bytes && bytes.size() / n >= worker_page_bytes
          ? std::min<std::size_t>({workers.count, n, 1 + worker_pages / n})
          : 1;

  // Each reader takes the next page not yet taken, so that slow pages do not hold the others up.
  std::vector<std::optional<PageResult>> pages(n);
  std::atomic<std::uint32_t> next{0};
  std::atomic<bool> stopped{false};
  std::atomic<bool> changed{false};
  auto read_with = [&](const PdfDocument& d) {
    while (!stopped.load(std::memory_order_relaxed)) {
      if (stop && stop()) {
        stopped = true;
        break;
      }
      const std::uint32_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) break;
      pages[i] = d.page_text_unless(i, stop);
      if (!pages[i]) {
        stopped = true;
        break;
      }
      // Alone, a document's change is what reading in turn gives.
      if (width > 1 && d.changed_while_reading()) {
        changed = true;
        stopped = true;
      }
    }
  };
  if (width < 2) {
    read_with(**doc);
  } else {
    std::vector<std::function<void()>> tasks;
    tasks.reserve(width);
    tasks.emplace_back([&] { read_with(**doc); });
    for (std::size_t t = 1; t < width; ++t)
      tasks.emplace_back([&] {
        // The first load succeeded on the same bytes; should another fail all the same, the other
        // tasks read its pages.
        if (auto own = reader.load(bytes)) read_with(**own);
      });
    workers.run(tasks);
    // The pages a document read after such a change may differ from those read in turn.
    if (changed) return structured_pdf_parse(reader, bytes, stop);
  }
  PageResults results;
  for (std::uint32_t i = 0; i < n && pages[i]; ++i) results.emplace(i + 1, std::move(*pages[i]));
  return results;
}

}  // namespace ovra::extract
