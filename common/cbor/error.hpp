// Failures of reading and writing CBOR: a condition and the byte offset where it was found. A
// failure of the records inside a document (a wrong type, a missing field) is a message with
// offset 0.
#pragma once

#include "ovra/cpp_only.hpp"

#include <cstddef>
#include <exception>
#include <string>

namespace ovra::cbor {

enum class Condition {
  Message,                 // a record-level failure; the text is the whole condition
  EofWhileParsingValue,    // input ends inside an item
  EofWhileParsingArray,    // input ends inside an indefinite array
  EofWhileParsingMap,      // input ends inside an indefinite map
  InvalidUtf8,             // a text string that is not UTF-8
  UnassignedCode,          // an initial byte or simple value with no meaning
  UnexpectedCode,          // a break code where an item must start, or a wrong chunk in a string
  TrailingData,            // more items than a record or the document holds
  WrongEnumArrayLength,    // an enumeration's array form without exactly two elements
  RecursionLimitExceeded,  // nesting deeper than the reader's budget
};

class Error : public std::exception {
 public:
  Error(Condition c, std::size_t offset) : condition_(c), offset_(offset), what_(render()) {}
  explicit Error(std::string message)
      : condition_(Condition::Message), text_(std::move(message)), what_(text_) {}

  Condition condition() const noexcept { return condition_; }
  std::size_t offset() const noexcept { return offset_; }
  // The record-level message, or the condition and its offset ("EOF while parsing a value at offset 9").
  const std::string& message() const noexcept { return what_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  std::string render() const;
  Condition condition_;
  std::size_t offset_ = 0;
  std::string text_;
  std::string what_;
};

}  // namespace ovra::cbor
