// structured_pdf_parse and its reader on poppler-cpp.
#include "extract/pdf/pdf_parse.hpp"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <climits>
#include <mutex>
#include <optional>

namespace ovra::extract {
namespace {

// Poppler reports through one process-wide callback, from whichever thread is reading. Each
// thread keeps only the last message of the step it is in; nothing is logged, since poppler also
// reports the damage it repairs and the backend must not print from a pool thread.
thread_local std::optional<std::string>* capture = nullptr;

// poppler-cpp puts "error: " before each message, which the error's own prefix already says.
void keep_message(const std::string& text, void*) {
  constexpr std::string_view lead = "error: ";
  if (capture) *capture = text.starts_with(lead) ? text.substr(lead.size()) : text;
}

// Collects poppler's messages on this thread for the lifetime of one reader step.
class StepMessages {
 public:
  StepMessages() {
    static std::once_flag once;
    std::call_once(once, [] { poppler::set_debug_error_function(keep_message, nullptr); });
    outer_ = capture;
    capture = &last_;
  }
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

std::string to_utf8(const poppler::ustring& text) {
  const poppler::byte_array bytes = text.to_utf8();
  return std::string(bytes.begin(), bytes.end());
}

class PopplerDocument final : public PdfDocument {
 public:
  explicit PopplerDocument(std::unique_ptr<poppler::document> doc) : doc_(std::move(doc)) {}

  std::uint32_t page_count() const override {
    const int n = doc_->pages();
    return n > 0 ? static_cast<std::uint32_t>(n) : 0;
  }

  PageResult page_text(std::uint32_t index) const override {
    StepMessages messages;
    if (index > static_cast<std::uint32_t>(INT_MAX)) return std::unexpected(messages.error("the page could not be loaded"));
    std::unique_ptr<poppler::page> page(doc_->create_page(static_cast<int>(index)));
    if (!page) return std::unexpected(messages.error("the page could not be loaded"));
    return to_utf8(page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout));
  }

 private:
  std::unique_ptr<poppler::document> doc_;
};

class PopplerReader final : public PdfReader {
 public:
  std::expected<std::unique_ptr<PdfDocument>, PdfParseError> load(std::span<const std::uint8_t> bytes) const override {
    StepMessages messages;
    if (bytes.size() > static_cast<std::size_t>(INT_MAX))
      return std::unexpected(PdfParseError{"the document is larger than 2 GiB"});
    // Poppler reads the bytes in place; they outlive the document, which lives inside the parse.
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_raw_data(
        reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size())));
    if (!doc) return std::unexpected(messages.error("the document could not be loaded"));
    if (doc->is_locked()) return std::unexpected(PdfParseError{"the document is encrypted"});
    return std::make_unique<PopplerDocument>(std::move(doc));
  }
};

}  // namespace

const PdfReader& poppler_reader() {
  static const PopplerReader reader;
  return reader;
}

std::expected<PageResults, PdfParseError> structured_pdf_parse(std::span<const std::uint8_t> bytes,
                                                               const StopFn& stop) {
  return structured_pdf_parse(poppler_reader(), bytes, stop);
}

std::expected<PageResults, PdfParseError> structured_pdf_parse(const PdfReader& reader,
                                                               std::span<const std::uint8_t> bytes,
                                                               const StopFn& stop) {
  auto doc = reader.load(bytes);
  if (!doc) return std::unexpected(std::move(doc.error()));
  PageResults results;
  const std::uint32_t n = (*doc)->page_count();
  for (std::uint32_t i = 0; i < n; ++i) {
    if (stop && stop()) break;
    results.emplace(i + 1, (*doc)->page_text(i));
  }
  return results;
}

}  // namespace ovra::extract
