// Checking, reading and writing ChunkTextConfig.
#include "chunk/config.hpp"

#include "common/cbor/record.hpp"
#include "common/json/text.hpp"
#include "common/text/unicode.hpp"

#include <array>
#include <format>

namespace ovra {
namespace {

// Reads chunking options from JSON or CBOR into a plain ChunkTextFields, then passes them through
// new_with_strategy, so both formats obey the same range checks. A failed check travels as a JSON
// error, which the CBOR side rethrows as its own kind. Writing goes back through ChunkTextFields,
// so one field table serves both JSON directions. The strategy names, the record fields and the
// CBOR table are all matched by position, so their orders must stay in step with the code that
// indexes them.
constexpr std::array<std::string_view, 2> strategy_names = {"chars", "words"};

std::optional<SplitStrategy> strategy_named(std::string_view given) {
  const std::string lower = text::ascii_lower(given);
  // The index becomes the enumerator, so the names must follow the order of SplitStrategy: "Words"
  // is lowered to "words", found at 1 and read as ByWords.
  for (std::size_t i = 0; i < strategy_names.size(); ++i)
    if (lower == strategy_names[i]) return static_cast<SplitStrategy>(i);
  return std::nullopt;
}

// The four values as read, before the checks.
struct ChunkTextFields {
  // Stays in force when the input leaves the key out, or when an array is empty.
  std::uint64_t desired_length = 1000;
  std::optional<std::uint64_t> max_length;
  std::optional<std::uint64_t> overlap_length;
  std::optional<SplitStrategy> strategy;

  static auto json_record() {
    // The order here also gives the positions in the array form.
    return json::record("ChunkTextConfig", json::field("desired_length", &ChunkTextFields::desired_length),
                        json::field("max_length", &ChunkTextFields::max_length),
                        json::field("overlap_length", &ChunkTextFields::overlap_length),
                        json::field("strategy", &ChunkTextFields::strategy))
        .allow_short_array();
  }

  ChunkTextConfig checked() const {
    auto c = ChunkTextConfig::new_with_strategy(desired_length, max_length, overlap_length, strategy);
    // Thrown rather than returned because the JSON codec reports failures by exception;
    // read_chunk_text_config catches it for CBOR.
    if (!c) throw std::move(c.error()).into_json_error();
    return *c;
  }
};

// read_cbor_field picks the member by index into this table, so reordering it would put values in
// the wrong fields.
constexpr cbor::FieldSpec cbor_fields[] = {{"desired_length"}, {"max_length"}, {"overlap_length"}, {"strategy"}};
constexpr cbor::RecordSpec cbor_spec{"ChunkTextConfig", cbor_fields, false};

bool is_null(const cbor::Head& h) { return h.is_null() || h.is_undefined(); }

void read_cbor_field(cbor::Reader& r, std::size_t index, const cbor::Head& v, ChunkTextFields& out) {
  // Handled before the null test: a null desired_length goes to unsigned_value and is not treated
  // as absent, unlike the three optional fields.
  if (index == 0) {
    out.desired_length = cbor::unsigned_value(r, v);
    return;
  }
  if (is_null(v)) return;
  if (index == 1) {
    out.max_length = cbor::unsigned_value(r, v);
  } else if (index == 2) {
    out.overlap_length = cbor::unsigned_value(r, v);
  } else {
    if (v.major != cbor::Major::Text) cbor::wrong_type(r, v, json::Codec<SplitStrategy>::expecting());
    const std::string name = r.string(v);
    out.strategy = strategy_named(name);
    if (!out.strategy) cbor::fail(json::Error::unknown_variant(name, strategy_names));
  }
}

}  // namespace

std::string_view to_string(SplitStrategy s) noexcept { return strategy_names[static_cast<std::size_t>(s)]; }

std::expected<ChunkTextConfig, OVRAError> ChunkTextConfig::new_with_strategy(
    std::uint64_t desired_length, std::optional<std::uint64_t> max_length,
    std::optional<std::uint64_t> overlap_length, std::optional<SplitStrategy> strategy) {
  if (desired_length == 0) return std::unexpected(error::InvalidParameters{"'desired_length' must be greater than 0"});
  // Equal lengths pass: 1000 with a maximum of 1000 is accepted, 999 is not.
  if (max_length && *max_length < desired_length)
    return std::unexpected(
        error::InvalidParameters{"'max_length' must be greater than or equal to 'desired_length'"});
  // Equality fails here: for a desired length of 1000 the largest overlap is 999, whatever
  // max_length is.
  if (overlap_length && *overlap_length >= desired_length)
    return std::unexpected(error::InvalidParameters{"'overlap_length' must be less than 'desired_length'"});
  ChunkTextConfig c;
  c.desired_length = desired_length;
  c.max_length = max_length;
  c.overlap_length = overlap_length;
  c.strategy = strategy;
  return c;
}

json::Value ChunkTextConfig::to_json() const { return json::to_value(*this); }

std::string ChunkTextConfig::debug() const {
  auto opt = [](const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : std::string("none"); };
  return std::format("ChunkTextConfig {{ desired_length: {}, max_length: {}, overlap_length: {}, strategy: {} }}",
                     desired_length, opt(max_length), opt(overlap_length),
                     strategy ? to_string(*strategy) : std::string_view("none"));
}

ChunkTextConfig read_chunk_text_config(cbor::Reader& r) {
  return r.item([&](const cbor::Head& h) { return read_chunk_text_config(r, h); });
}

ChunkTextConfig read_chunk_text_config(cbor::Reader& r, const cbor::Head& h) {
  ChunkTextFields fields;
  if (h.major == cbor::Major::Array) {
    auto level = r.enter(h);
    std::uint64_t i = 0;
    for (; r.more(h, i); ++i) {
      // Tested before the element is read: a fifth element arrives with i = 4 and is reported as
      // length 5. A shorter array leaves the remaining fields at their defaults.
      if (i == std::size(cbor_fields)) cbor::fail(json::Error::invalid_length(i + 1, "fewer elements in array"));
      r.item([&](const cbor::Head& v) { read_cbor_field(r, i, v, fields); });
    }
  } else {
    cbor::read_record(r, h, cbor_spec,
                      [&](std::size_t index, const cbor::Head& v) { read_cbor_field(r, index, v, fields); });
  }
  try {
    // The range checks raise json::Error, while callers of the CBOR reader expect cbor::Error,
    // hence the conversion.
    return fields.checked();
  } catch (const json::Error& e) {
    cbor::fail(e);
  }
}

std::expected<ChunkTextConfig, cbor::Error> chunk_text_config_from_cbor(std::span<const std::uint8_t> bytes) {
  try {
    cbor::Reader r(bytes);
    ChunkTextConfig c = read_chunk_text_config(r);
    // Belongs to this entry point alone, where the bytes hold just one configuration; the Reader
    // overloads may be called in the middle of a larger item.
    r.expect_end();
    return c;
  } catch (cbor::Error& e) {
    return std::unexpected(std::move(e));
  }
}

std::expected<ChunkTextConfig, OVRAError> chunk_text_config_from_json_text(std::string_view text) {
  auto c = json::from_text<ChunkTextConfig>(text);
  if (!c) return std::unexpected(OVRAError(std::move(c.error())));
  return *c;
}

}  // namespace ovra

namespace ovra::json {

SplitStrategy Codec<SplitStrategy>::read(const Value& v, Reader& r) {
  if (!v.is_string()) throw r.invalid_type(v, expecting());
  const auto& given = v.get_ref<const std::string&>();
  if (auto s = strategy_named(given)) return *s;
  throw Error::unknown_variant(given, strategy_names);
}

ChunkTextConfig Codec<ChunkTextConfig>::read(const Value& v, Reader& r) {
  // Turns away scalars and null under this type's own expecting text, before the ChunkTextFields
  // codec sees them.
  if (!v.is_object() && !v.is_array()) throw r.invalid_type(v, expecting());
  return Codec<ChunkTextFields>::read(v, r).checked();
}

void Codec<ChunkTextConfig>::write(const ChunkTextConfig& c, Value& out) {
  // Filled by position: max_length and overlap_length have the same type, so swapping them would
  // still compile.
  Codec<ChunkTextFields>::write(ChunkTextFields{c.desired_length, c.max_length, c.overlap_length, c.strategy}, out);
}

}  // namespace ovra::json
