// Matching the keys of a record.
#include "common/cbor/record.hpp"

namespace ovra::cbor {

std::size_t field_index(Reader& r, const Head& key, const RecordSpec& spec) {
  const std::size_t n = spec.fields.size();
  if (key.major == Major::Unsigned) return key.arg < n ? static_cast<std::size_t>(key.arg) : n;
  if (key.is_string()) {
    const std::string name = r.string(key);
    for (std::size_t i = 0; i < n; ++i)
      if (spec.fields[i].name == name) return i;
    return n;
  }
  fail(json::Error::invalid_type(r.describe(key), "field identifier"));
}

}  // namespace ovra::cbor
