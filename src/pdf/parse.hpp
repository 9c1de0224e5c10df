// PdfParseConfig, the options of PDF text extraction, and the fold of page results into the texts
// or the error of parse_pdf_impl.
#pragma once

#include "common/json/record.hpp"
#include "error.hpp"
#include "extract/pdf/pdf_parse.hpp"

#include <expected>
#include <span>
#include <string>
#include <vector>

namespace ovra {

// Tagged by "method", whose one value is "Structured"; `{}` is the default.
struct PdfParseConfig {
  bool allow_partial_parsing = true;

  // Both keys, also when the value is the default's.
  json::Value to_json() const;

  bool operator==(const PdfParseConfig&) const = default;
};

// The texts of the pages that were read, in page order; with partial parsing off, any failed page
// makes the result SomeUnparsablePages, grouped by error text in byte order.
std::expected<std::vector<std::string>, PdfParsingError> collect_page_texts(extract::PageResults results,
                                                                            const PdfParseConfig& config);

// Reads the document in the sandbox process, a large one's pages side by side over as many threads
// as the CPU budget gives, while the calling (backend) thread waits. A cancel kills that process:
// the caller must then raise it (pg::check_for_interrupts) instead of using the error.
std::expected<std::vector<std::string>, PdfParsingError> parse_pdf_impl(std::span<const std::uint8_t> bytes,
                                                                        const PdfParseConfig& config);

}  // namespace ovra

namespace ovra::json {

template <>
struct Codec<PdfParseConfig> {
  static PdfParseConfig read(const Value& v, Reader& r);
  static void write(const PdfParseConfig& c, Value& out);
  static std::string expecting() { return "internally tagged enum PdfParseConfig"; }
};

}  // namespace ovra::json
