// Text forms of the reader's conditions.
#include "common/cbor/error.hpp"

#include <format>

namespace ovra::cbor {

// Builds the display text once, while the object is being constructed, so that what() and
// message() only hand out the stored string. The members it reads are declared before what_ and
// are therefore already set when its initializer calls this.
std::string Error::render() const {
  const char* what = "";
  switch (condition_) {
    case Condition::Message:
      return text_;
    case Condition::EofWhileParsingValue:
      what = "EOF while parsing a value";
      break;
    case Condition::EofWhileParsingArray:
      what = "EOF while parsing an array";
      break;
    case Condition::EofWhileParsingMap:
      what = "EOF while parsing a map";
      break;
    case Condition::InvalidUtf8:
      what = "invalid UTF-8";
      break;
    case Condition::UnassignedCode:
      what = "unassigned type";
      break;
    case Condition::UnexpectedCode:
      what = "unexpected code";
      break;
    case Condition::TrailingData:
      what = "trailing data";
      break;
    case Condition::WrongEnumArrayLength:
      what = "wrong number of elements in an enum array";
      break;
    case Condition::RecursionLimitExceeded:
      what = "recursion limit exceeded";
      break;
  }
  // Reached by the positional conditions; a record-level message has returned above without an
  // offset.
  return std::format("{} at offset {}", what, offset_);
}

}  // namespace ovra::cbor
