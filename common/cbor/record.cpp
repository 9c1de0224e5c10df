// Matching the keys of a record.
#include "common/cbor/record.hpp"

#include "common/json/record.hpp"
#include "common/text/utf8.hpp"

namespace ovra::cbor {

// Resolves record keys and extracts field values from heads that were already read. On success
// each function has consumed the rest of its item, so the caller can go straight on to the next
// one; a mismatch throws with the JSON reader's wording.
std::size_t field_index(Reader& r, const Head& key, const RecordSpec& spec) {
  const std::size_t n = spec.fields.size();
  // With 3 fields, key 3 or above gives 3, which read_record treats as unknown and skips.
  if (key.major == Major::Unsigned) return key.arg < n ? static_cast<std::size_t>(key.arg) : n;
  if (key.is_string()) {
    const std::string name = r.string(key);
    for (std::size_t i = 0; i < n; ++i)
      if (spec.fields[i].name == name) return i;
    return n;
  }
  fail(json::Error::invalid_type(r.describe(key), "field identifier"));
}

void wrong_type(Reader& r, const Head& h, std::string_view expected) {
  fail(json::Error::invalid_type(r.describe(h), expected));
}

std::string text_value(Reader& r, const Head& h) {
  if (!h.is_string()) wrong_type(r, h, "a string");
  std::string s = r.string(h);
  // string() checks UTF-8 for text strings only, so bytes are checked here.
  if (h.major == Major::Bytes && text::find_invalid_utf8(s))
    fail(json::Error::invalid_value("byte array", "a string"));
  return s;
}

std::uint64_t unsigned_value(Reader& r, const Head& h) {
  static const std::string kind = json::Codec<std::uint64_t>::expecting();
  if (h.major == Major::Unsigned) return h.arg;
  if (h.major == Major::Negative) fail(json::Error::invalid_value(integer_text(h), kind));
  wrong_type(r, h, kind);
}

}  // namespace ovra::cbor
