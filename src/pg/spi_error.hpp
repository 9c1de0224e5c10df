// The failures of the SPI helpers, as values.
#pragma once

#include <string>

namespace ovra::pg {

// Carries one failure of the SPI helpers as a kind plus the details its text needs. The static
// functions are the way to make one from outside, pairing each kind with its fields, and `message`
// later builds the text from them. That `message` also lets the error convert to the ErrorValue of
// guard.hpp, which accepts types offering one.
class SpiError {
 public:
  enum class Kind { SpiResult, Datum, ArgumentCountMismatch, CursorNotFound, InvalidPosition, NoTupleTable };

  // A failing SPI result code, by its name ("SPI_ERROR_NOATTRIBUTE").
  static SpiError result(std::string code_name) { return {Kind::SpiResult, std::move(code_name)}; }
  // A value that does not convert to the requested type.
  static SpiError datum(std::string detail) { return {Kind::Datum, std::move(detail)}; }
  static SpiError argument_count(int expected, int got) { return {Kind::ArgumentCountMismatch, {}, expected, got}; }
  static SpiError cursor_not_found(std::string name) { return {Kind::CursorNotFound, std::move(name)}; }
  static SpiError invalid_position() { return {Kind::InvalidPosition}; }
  static SpiError no_tuple_table() { return {Kind::NoTupleTable}; }

  Kind kind() const noexcept { return kind_; }
  std::string message() const;

 private:
  // Not explicit, since the factories return braced lists; fields a kind does not use stay empty
  // or 0.
  SpiError(Kind k, std::string text = {}, int expected = 0, int got = 0)
      : kind_(k), text_(std::move(text)), expected_(expected), got_(got) {}
  Kind kind_;
  std::string text_;
  int expected_, got_;
};

inline std::string SpiError::message() const {
  switch (kind_) {
    case Kind::SpiResult:
      return "SPI error: " + text_;
    case Kind::Datum:
      return "Datum error: " + text_;
    case Kind::ArgumentCountMismatch:
      // For example, `argument_count(2, 3)` reads "Argument count mismatch (expected 2, got 3)".
      return "Argument count mismatch (expected " + std::to_string(expected_) + ", got " + std::to_string(got_) + ")";
    case Kind::CursorNotFound:
      return "Cursor named " + text_ + " not found";
    case Kind::InvalidPosition:
      return "SpiTupleTable positioned before the start or after the end";
    case Kind::NoTupleTable:
      // Leaves the switch for the return below it, which also gives the function a value on the
      // path after the switch.
      break;
  }
  return "The active `SPI_tuptable` is NULL";
}

}  // namespace ovra::pg
