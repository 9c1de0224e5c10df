// Records in CBOR: a map keyed by field names (text or byte strings) or positions (unsigned
// integers), or the positional array form. Unknown keys are read whole and dropped; a key met twice,
// a missing required field or a short array fails with the JSON reader's message.
#pragma once

#include "common/cbor/reader.hpp"
#include "common/json/error.hpp"
#include "ovra/cpp_only.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ovra::cbor {

struct FieldSpec {
  std::string_view name;
  bool required = false;
};

struct RecordSpec {
  std::string_view name;              // the expectation is "struct " + name
  std::span<const FieldSpec> fields;  // in position order; at most 64
  bool positional = true;             // whether the array form is accepted

  std::string expecting() const { return "struct " + std::string(name); }
};

// The field a key names, or fields.size() for an unknown key.
std::size_t field_index(Reader& r, const Head& key, const RecordSpec& spec);

// Field values whose head was read; a value of another kind fails with the JSON reader's message.
[[noreturn]] void wrong_type(Reader& r, const Head& h, std::string_view expected);
// A text string, or a byte string that holds UTF-8.
std::string text_value(Reader& r, const Head& h);
// An unsigned integer; a negative one is an invalid u64 value.
std::uint64_t unsigned_value(Reader& r, const Head& h);

// Reads a record whose head was read. on_field(index, head) is called with each present field's
// value head, null included (whether null means unset is the field's rule), and must read it.
template <class F>
void read_record(Reader& r, const Head& h, const RecordSpec& spec, F&& on_field) {
  const std::size_t n = spec.fields.size();
  if (h.major == Major::Map) {
    auto level = r.enter(h);
    std::uint64_t seen = 0;
    for (std::uint64_t i = 0; r.more(h, i); ++i) {
      const std::size_t index = r.item([&](const Head& k) { return field_index(r, k, spec); });
      if (index == n) {
        r.skip_item();
        continue;
      }
      if (seen & (std::uint64_t{1} << index)) fail(json::Error::duplicate_field(spec.fields[index].name));
      seen |= std::uint64_t{1} << index;
      r.item([&](const Head& v) { on_field(index, v); });
    }
    for (std::size_t i = 0; i < n; ++i)
      if (spec.fields[i].required && !(seen & (std::uint64_t{1} << i)))
        fail(json::Error::missing_field(spec.fields[i].name));
    return;
  }
  if (h.major == Major::Array && spec.positional) {
    auto level = r.enter(h);
    for (std::size_t i = 0; i < n; ++i) {
      if (!r.more(h, i))
        fail(json::Error::invalid_length(i, spec.expecting() + " with " + std::to_string(n) + " elements"));
      r.item([&](const Head& v) { on_field(i, v); });
    }
    if (r.more(h, n)) throw Error(Condition::TrailingData, r.offset());
    return;
  }
  fail(json::Error::invalid_type(r.describe(h), spec.expecting()));
}

}  // namespace ovra::cbor
