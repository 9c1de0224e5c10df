// The object-store client's error: the kinds the system meets, each with a display text and a
// diagnostic form, neither of which carries a URL's query string or user-info.
#pragma once

#include "ovra/cpp_only.hpp"

#include <string>
#include <string_view>

namespace ovra::storage {

class ObjectStoreError {
 public:
  enum class Kind { Generic, NotFound, EmptySegment, BadSegment, NotSupported };

  // "Generic {store} error: {source}"
  static ObjectStoreError generic(std::string_view store, std::string_view source);
  // "Object at location {path} not found: {source}"
  static ObjectStoreError not_found(std::string_view path, std::string_view source);
  // 'Path "{path}" contained empty path segment'
  static ObjectStoreError empty_segment(std::string_view path);
  // 'Error parsing Path "{path}": Encountered illegal character sequence "{sequence}" whilst
  // parsing path segment "{segment}"'
  static ObjectStoreError bad_segment(std::string_view path, std::string_view sequence, std::string_view segment);
  // "Operation not supported: {source}"
  static ObjectStoreError not_supported(std::string_view source);

  Kind kind() const noexcept { return kind_; }
  // What users read.
  std::string to_string() const;
  // The debugging form: the kind and its fields, quoted.
  std::string diagnostic() const;
  // The label of a generic error, the path of the path and not-found errors.
  const std::string& subject() const noexcept { return subject_; }
  const std::string& source_text() const noexcept { return source_; }

 private:
  ObjectStoreError(Kind kind, std::string subject, std::string source, std::string extra = {});
  Kind kind_;
  std::string subject_;
  std::string source_;
  std::string extra_;  // the offending segment of a bad segment
};

// `text` with every URL's user-info and query string taken out, so that a credential carried by a
// URL never reaches a message.
std::string redact_urls(std::string_view text);

}  // namespace ovra::storage
