// Texts of the wrapped component errors.
#include "common/error/component_errors.hpp"

#include <format>

namespace ovra {

// Builds the display texts of the HTML renderer's and the PDF parser's failures, and the cause of
// the latter. The renderer's text depends on the kind alone, so an I/O cause is reachable only
// through source(). For PDF failures, both message() and source() branch on which form the variant
// holds.
std::string HtmlRenderError::message() const {
  switch (kind) {
    case Kind::TooNarrow:
      return "Output width not wide enough.";
    case Kind::Io:
      return "I/O error";
    case Kind::InvalidCss:
      return "Invalid CSS";
    case Kind::TooLarge:
      return "the rendered text exceeds 1 GB";
    case Kind::TooManyNodes:
      return "the document's tree would hold more nodes than the document has bytes";
    case Kind::TooManyAttributes:
      return "an element of the document has more than 1024 attributes";
    case Kind::Unknown:
      break;
  }
  return "Unknown failure";
}

std::string PdfParsingError::message() const {
  if (const auto* one = std::get_if<PdfParseError>(&what)) return one->message();
  std::string out = "Some pages could not be parsed:\n";
  for (const auto& failure : std::get<std::vector<PageFailure>>(what)) {
    std::string pages;
    // The separator goes before each page but the first, so pages 2 and 5 give "2, 5".
    for (std::size_t i = 0; i < failure.pages.size(); ++i) pages += std::format("{}{}", i ? ", " : "", failure.pages[i]);
    out += std::format("- '{}' on pages: [{}]\n", failure.error, pages);
  }
  return out;
}

std::shared_ptr<const AnyError> PdfParsingError::source() const {
  // The cause is a new object built from the text, so it stays valid after this error is gone.
  if (const auto* one = std::get_if<PdfParseError>(&what)) return std::make_shared<const AnyError>(one->message());
  return nullptr;
}

}  // namespace ovra
