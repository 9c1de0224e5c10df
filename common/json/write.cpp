/*
 * Turns values into compact JSON text and writes single strings with the same escapes without
 * building a value, except when their bytes are not UTF-8: those go through the value's own dump.
 */
#include "common/json/write.hpp"

#include "common/json/error.hpp"
#include "common/text/utf8.hpp"

namespace ovra::json {

namespace {

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

}  // namespace

std::string compact(const Value& value) { return value.dump(-1, ' ', false, Value::error_handler_t::replace); }

void append_string(std::string& out, std::string_view text) {
  if (text::find_invalid_utf8(text)) {  // rare: the library's own replacement
    out += compact(Value(std::string(text)));
    return;
  }
  static constexpr char hex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t plain = 0;  // start of the run not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (!needs_escape(c)) continue;
    // Copies the plain run before the escaped byte: for a"b, one byte is copied at i = 1 and the
    // next run starts at 2.
    out.append(text, plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
    }
  }
  out.append(text, plain);
  out += '"';
}

}  // namespace ovra::json
