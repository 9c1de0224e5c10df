// Errors of components that the extension's error type wraps unchanged: object storage, the HTML
// renderer and parser, PDF text extraction.
#pragma once

#include "common/error/any_error.hpp"
#include "ovra/cpp_only.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace ovra {

// The object-store client's failure; its text is the client's own.
struct ObjectStoreError {
  std::string text;
  std::shared_ptr<const AnyError> cause;

  const std::string& message() const noexcept { return text; }
  std::shared_ptr<const AnyError> source() const { return cause; }
};

// A failure of the HTML-to-text renderer. TooLarge: the text would not fit in a text value.
struct HtmlRenderError {
  enum class Kind { TooNarrow, Unknown, Io, InvalidCss, TooLarge, TooManyNodes, TooManyAttributes };
  Kind kind = Kind::Unknown;
  std::shared_ptr<const AnyError> io_cause;  // only for Kind::Io

  std::string message() const;
  std::shared_ptr<const AnyError> source() const { return kind == Kind::Io ? io_cause : nullptr; }
};

// The HTML parsing engine's failure: the renderer's error, shown unchanged.
struct HtmlParseError {
  HtmlRenderError render;

  std::string message() const { return render.message(); }
  std::shared_ptr<const AnyError> source() const { return render.source(); }
};

// The PDF text extraction engine's failure: the PDF reader's own text behind a fixed prefix.
struct PdfParseError {
  std::string reader_text;

  std::string message() const { return "PDF reader (poppler) error: " + reader_text; }
  std::shared_ptr<const AnyError> source() const { return nullptr; }
};

// The failure of parsing a PDF: one engine error, or the distinct errors of failed pages.
struct PdfParsingError {
  struct PageFailure {
    std::string error;
    std::vector<std::uint32_t> pages;
  };
  std::variant<PdfParseError, std::vector<PageFailure>> what;

  std::string message() const;
  // The engine error in the first form; none for page failures.
  std::shared_ptr<const AnyError> source() const;
};

}  // namespace ovra
