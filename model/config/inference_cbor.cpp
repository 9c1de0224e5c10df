// Reading and writing generation settings, tools, the tool choice and the token-limit format in
// CBOR.
#include "model/config/inference_cbor.hpp"

#include "common/cbor/json_value.hpp"
#include "common/cbor/record.hpp"
#include "common/text/utf8.hpp"

#include <array>
#include <cmath>
#include <format>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

namespace ovra::model::cbor_form {
namespace {

using cbor::fail;
using cbor::FieldSpec;
using cbor::Head;
using cbor::Major;
using cbor::Reader;
using cbor::RecordSpec;
using cbor::Writer;
using cbor::wrong_type;

// The settings' keys and positions are those of InferenceConfig's one declaration.
constexpr std::size_t settings_count = json::member_count<InferenceConfig>;
// Built once, on the first call, by walking the member list. A field's index in the spec is
// therefore its place in InferenceConfig::json_record, which settings_from relies on when it
// counts members again.
const RecordSpec& settings_spec() {
  static const auto fields = [] {
    std::array<FieldSpec, settings_count> out{};
    std::size_t i = 0;
    json::for_each_member<InferenceConfig>([&](const auto& m) { out[i++] = FieldSpec{m.key}; });
    return out;
  }();
  static const RecordSpec spec{"InferenceConfig", fields};
  return spec;
}
constexpr FieldSpec tool_fields[] = {{"type", true}, {"function", true}};
constexpr RecordSpec tool_spec{"ToolDef", tool_fields};
// `description` alone goes without the flag the other two carry, in step with the writer, which
// leaves out an unset description.
constexpr FieldSpec function_fields[] = {{"name", true}, {"description"}, {"parameters", true}};
constexpr RecordSpec function_spec{"ToolFunctionDef", function_fields};
// The object form of the tool choice is never positional; its function may be.
constexpr FieldSpec specific_fields[] = {{"type", true}, {"function", true}};
constexpr RecordSpec specific_spec{"Specific", specific_fields, false};
constexpr FieldSpec named_fields[] = {{"name", true}};
constexpr RecordSpec named_spec{"NamedFunction", named_fields};

// The variant names in declared order: a variant's position is its index in the binary form.
const std::vector<std::string_view>& format_names() {
  static const auto names = json::Codec<MaxTokensFormat>::names();
  return names;
}
// A finite number: the text form has no NaN or infinity (its writer puts null in their place), so
// neither is a setting's value.
double number_from(Reader& r, const Head& h, std::string_view expected) {
  if (h.is_float()) {
    const double x = Reader::float_value(h);
    if (!std::isfinite(x)) fail(json::Error::invalid_value(r.describe(h), expected));
    return x;
  }
  // Integers are taken for floating-point settings too, so a temperature sent as 1 reads as 1.0.
  // Magnitudes above 2^53 may be rounded to the nearest double.
  if (h.major == Major::Unsigned) return static_cast<double>(h.arg);
  // CBOR stores a negative integer as -1 minus its argument: argument 0 is -1 and argument 4 is
  // -5. Subtracting in double avoids the overflow a signed 64-bit result would meet for large
  // arguments.
  if (h.major == Major::Negative) return -1.0 - static_cast<double>(h.arg);
  wrong_type(r, h, expected);
}

bool bool_from(Reader& r, const Head& h) {
  // Simple value 21 is true in CBOR and 20 is false.
  if (h.is_bool()) return h.info == 21;
  wrong_type(r, h, "a boolean");
}

// Takes a format as a bare variant, as a one-entry map from variant to unit, or as a two-element
// array of variant and unit. The variant itself is a name or an index, so "both", 2, {"both":
// null} and ["both", null] give the same result.
MaxTokensFormat format_from(Reader& r, const Head& h) {
  auto variant = [&](const Head& v) -> MaxTokensFormat {
    if (v.is_string()) {
      const std::string name = r.string(v);
      const auto& names = format_names();
      // The position of the name is cast straight to the enum, which holds as long as json_enum
      // lists the variants in the order the enum declares them.
      for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return static_cast<MaxTokensFormat>(i);
      // The name may hold invalid UTF-8, so it is converted lossily before it goes into the
      // message.
      fail(json::Error::unknown_variant(text::utf8_lossy(name), names));
    }
    if (v.major == Major::Unsigned) {
      // The bound is checked before the cast: with three names, indexes 0 to 2 are accepted and 3
      // is an error.
      if (v.arg < format_names().size()) return static_cast<MaxTokensFormat>(v.arg);
      fail(json::Error::invalid_value(cbor::integer_text(v),
                                      std::format("variant index 0 <= i < {}", format_names().size())));
    }
    wrong_type(r, v, "variant identifier");
  };
  auto unit = [&](const Head& v) {
    if (!v.is_null() && !v.is_undefined()) wrong_type(r, v, "unit variant");
  };
  if (h.is_string() || h.major == Major::Unsigned) return variant(h);
  // The one-entry map form only with the single-byte head of such a map.
  if (h.major == Major::Map && h.info == 1) {
    auto level = r.enter(h);
    MaxTokensFormat f = r.item(variant);
    r.item(unit);
    return f;
  }
  if (h.major == Major::Array) {
    auto level = r.enter(h);
    // A definite length can be refused at once. An indefinite array states no length, so the
    // checks between the items catch one that ends after zero or one element or goes on to a
    // third. These errors carry the offset of the array's head, not of the element.
    if (!h.indefinite() && h.arg != 2) throw cbor::Error(cbor::Condition::WrongEnumArrayLength, h.offset);
    if (!r.more(h, 0)) throw cbor::Error(cbor::Condition::WrongEnumArrayLength, h.offset);
    MaxTokensFormat f = r.item(variant);
    if (!r.more(h, 1)) throw cbor::Error(cbor::Condition::WrongEnumArrayLength, h.offset);
    r.item(unit);
    if (r.more(h, 2)) throw cbor::Error(cbor::Condition::WrongEnumArrayLength, h.offset);
    return f;
  }
  wrong_type(r, h, "variant identifier");
}

ToolFunctionDef function_from(Reader& r, const Head& h) {
  ToolFunctionDef f;
  cbor::read_record(r, h, function_spec, [&](std::size_t i, const Head& v) {
    switch (i) {
      case 0:
        f.name = cbor::text_value(r, v);
        break;
      case 1:
        // A null description counts as an absent one and leaves the field unset; null for the name
        // goes to text_value like any other value.
        if (!v.is_null()) f.description = cbor::text_value(r, v);
        break;
      default:
        f.parameters = cbor::read_json_value(r, v);
    }
  });
  return f;
}

ToolDef tool_from(Reader& r, const Head& h) {
  ToolDef t;
  cbor::read_record(r, h, tool_spec, [&](std::size_t i, const Head& v) {
    if (i == 0)
      t.kind = cbor::text_value(r, v);
    else
      t.function = function_from(r, v);
  });
  return t;
}

std::vector<ToolDef> tools_from(Reader& r, const Head& h) {
  if (h.major != Major::Array) wrong_type(r, h, "a sequence");
  auto level = r.enter(h);
  std::vector<ToolDef> out;
  // The element count in the head is only the input's claim, so it is not passed to the vector
  // directly. The reader decides from it and the element size how many entries to allocate ahead,
  // and push_back covers the rest.
  auto room = r.reserve(h, sizeof(ToolDef));
  out.reserve(room.entries());
  for (std::uint64_t i = 0; r.more(h, i); ++i) out.push_back(read_tool_def(r));
  return out;
}

// The object form, tried on the choice's bytes alone; any failure only means "not this form".
ToolChoice::Specific specific_from(Reader& r, const Head& h) {
  // Null, numbers and arrays end here as a mismatch. The accepted shape is {"type": "function",
  // "function": {"name": "f"}}, where the inner record may also be positional, as in ["f"].
  if (h.major != Major::Map) throw cbor::Error(std::string(tool_choice_mismatch));
  ToolChoice::Specific s;
  cbor::read_record(r, h, specific_spec, [&](std::size_t i, const Head& v) {
    if (i == 0) {
      s.kind = cbor::text_value(r, v);
      return;
    }
    cbor::read_record(r, v, named_spec,
                      [&](std::size_t, const Head& n) { s.function.name = cbor::text_value(r, n); });
  });
  return s;
}

ToolChoice tool_choice_from(Reader& r, const Head& h) {
  // The whole item is read first, so that a document-level fault inside it is reported as such.
  const std::size_t start = h.offset;
  // Skipping stays outside the try block so that its errors reach the caller unchanged. It also
  // leaves `r` just past the choice, so the outer reader's position does not depend on how the
  // second reading goes.
  r.skip(h);
  // The slice runs from the choice's head to where the skip stopped: a head at offset 40 and a
  // stop at 52 give 12 bytes. The second reader works under the budget of the first.
  Reader choice(r.bytes().subspan(start, r.offset() - start), r.budget());
  // A cbor::Error from this second reading is dropped and replaced by the one mismatch message
  // below, so a missing name and a wrong key look the same to the caller. Exceptions of other
  // types still pass through.
  try {
    return choice.item([&](const Head& c) -> ToolChoice {
      if (c.is_string()) {
        std::string text = choice.string(c);
        // No list of modes is consulted, so valid UTF-8 text of whatever wording becomes a mode.
        // Text with invalid UTF-8 falls through to the mismatch.
        if (!text::find_invalid_utf8(text)) return ToolChoice::mode(std::move(text));
      } else {
        auto s = specific_from(choice, c);
        return ToolChoice::specific(std::move(s.kind), std::move(s.function.name));
      }
      throw cbor::Error(std::string(tool_choice_mismatch));
    });
  } catch (const cbor::Error&) {
  }
  throw cbor::Error(std::string(tool_choice_mismatch));
}

// One setting's value by its member's type.
template <class M>
M setting_from(Reader& r, const Head& v) {
  if constexpr (std::is_same_v<M, std::string>)
    return cbor::text_value(r, v);
  else if constexpr (std::is_floating_point_v<M>) {
    // number_from has already refused NaN and infinities, so the range test below sees a finite
    // value. For a double member that test cannot fail; for a float one, 1e39 is refused because
    // the largest float is about 3.4e38.
    const double x = number_from(r, v, json::Codec<M>::expecting());
    // A 32-bit setting beyond its range would become an infinity.
    if (std::fabs(x) > static_cast<double>(std::numeric_limits<M>::max()))
      fail(json::Error::invalid_value(r.describe(v), json::Codec<M>::expecting()));
    return static_cast<M>(x);
  }
  else if constexpr (std::is_same_v<M, std::uint64_t>)
    return cbor::unsigned_value(r, v);
  else if constexpr (std::is_same_v<M, bool>)
    return bool_from(r, v);
  else if constexpr (std::is_same_v<M, MaxTokensFormat>)
    return format_from(r, v);
  else if constexpr (std::is_same_v<M, json::Value>)
    return cbor::read_json_value(r, v);
  else if constexpr (std::is_same_v<M, std::vector<ToolDef>>)
    return tools_from(r, v);
  else {
    // A setting of a new type stops the build here until it gets a branch above. It needs a
    // matching write_setting overload as well.
    static_assert(std::is_same_v<M, ToolChoice>, "a setting whose type the binary form does not know");
    return tool_choice_from(r, v);
  }
}

// These overloads mirror the branches of setting_from: the member's type picks the encoding, so a
// type's reader and writer must change together.
void write_setting(Writer& w, const std::string& x) { w.text(x); }
void write_setting(Writer& w, double x) { w.float64(x); }
// Reading a float back through double loses nothing, since widening is exact and the narrowing
// cast returns the same value.
void write_setting(Writer& w, float x) { w.float32(x); }
void write_setting(Writer& w, std::uint64_t x) { w.unsigned_integer(x); }
void write_setting(Writer& w, bool x) { w.boolean(x); }
void write_setting(Writer& w, MaxTokensFormat x) { write_max_tokens_format(w, x); }
void write_setting(Writer& w, const json::Value& x) { cbor::write_json_value(w, x); }
void write_setting(Writer& w, const std::vector<ToolDef>& x) { write_tools(w, x); }
void write_setting(Writer& w, const ToolChoice& x) { write_tool_choice(w, x); }

// The members differ in type, so an index cannot select one directly. Instead the member list is
// walked for each value and the member whose count equals the index is filled. For index 2 the
// walk passes system_prompt and temperature, then reads max_tokens as an unsigned integer.
InferenceConfig settings_from(Reader& r, const Head& h) {
  InferenceConfig c;
  cbor::read_record(r, h, settings_spec(), [&](std::size_t index, const Head& v) {
    std::size_t i = 0;
    json::for_each_member<InferenceConfig>([&](const auto& m) {
      auto& slot = c.*m.member;
      // Null leaves a setting unset before the setting's own rule runs; undefined is not null.
      using M = typename std::remove_cvref_t<decltype(slot)>::value_type;
      if (i++ == index && !v.is_null()) slot = setting_from<M>(r, v);
    });
  });
  return c;
}

}  // namespace

InferenceConfig read_inference_config(Reader& r) {
  return r.item([&](const Head& h) { return settings_from(r, h); });
}

// For a caller already inside an item; going through r.item again would read the next item
// instead.
InferenceConfig read_inference_config(Reader& r, const Head& h) { return settings_from(r, h); }

// Null and an empty map differ: null gives no settings at all, an empty map gives settings with no
// field set.
std::optional<InferenceConfig> read_optional_inference_config(Reader& r) {
  return r.item([&](const Head& h) -> std::optional<InferenceConfig> {
    if (h.is_null()) return std::nullopt;
    return settings_from(r, h);
  });
}

std::vector<ToolDef> read_tools(Reader& r) {
  return r.item([&](const Head& h) { return tools_from(r, h); });
}

ToolDef read_tool_def(Reader& r) {
  return r.item([&](const Head& h) { return tool_from(r, h); });
}

ToolFunctionDef read_tool_function(Reader& r) {
  return r.item([&](const Head& h) { return function_from(r, h); });
}

// A null reaching this reader is reported as a mismatch, since it is neither text nor a map.
ToolChoice read_tool_choice(Reader& r) {
  return r.item([&](const Head& h) { return tool_choice_from(r, h); });
}

MaxTokensFormat read_max_tokens_format(Reader& r) {
  return r.item([&](const Head& h) { return format_from(r, h); });
}

void write_inference_config(Writer& w, const InferenceConfig& c) {
  // The map's length is counted from the set fields before any entry is written.
  std::size_t n = 0;
  // Adds one for each set field: a config with only temperature and seed gives 2. The loop below
  // must test the same condition, or the map's stated length would disagree with its entries.
  json::for_each_member<InferenceConfig>([&](const auto& m) { n += (c.*m.member).has_value(); });
  w.begin_map(n);
  json::for_each_member<InferenceConfig>([&](const auto& m) {
    if (const auto& value = c.*m.member) {
      w.text(m.key);
      write_setting(w, *value);
    }
  });
  w.end();
}

void write_tools(Writer& w, const std::vector<ToolDef>& tools) {
  w.begin_array(tools.size());
  for (const auto& t : tools) write_tool_def(w, t);
  w.end();
}

void write_tool_def(Writer& w, const ToolDef& t) {
  w.begin_map(2);
  w.text("type");
  w.text(t.kind);
  w.text("function");
  write_tool_function(w, t.function);
  w.end();
}

void write_tool_function(Writer& w, const ToolFunctionDef& f) {
  // The length has to agree with the branch below: three entries with a description, two without.
  w.begin_map(f.description ? 3 : 2);
  w.text("name");
  w.text(f.name);
  if (f.description) {
    w.text("description");
    w.text(*f.description);
  }
  // Written even when the value is null, because the reader's field list marks `parameters` like
  // `name`.
  w.text("parameters");
  cbor::write_json_value(w, f.parameters);
  w.end();
}

void write_tool_choice(Writer& w, const ToolChoice& c) {
  // A mode is a bare text item; the object form is a map holding a second map, the shape
  // specific_from reads back.
  if (c.is_mode()) return w.text(c.mode());
  w.begin_map(2);
  w.text("type");
  w.text(c.specific().kind);
  w.text("function");
  w.begin_map(1);
  w.text("name");
  w.text(c.specific().function.name);
  // Closes the inner map with the name; the next call closes the outer one.
  w.end();
  w.end();
}

void write_max_tokens_format(Writer& w, MaxTokensFormat f) {
  // The reverse of the name lookup in format_from, under the same agreement between enum values
  // and list order. The reader also takes an index, but the name is what gets written.
  w.text(format_names()[static_cast<std::size_t>(f)]);
}

}  // namespace ovra::model::cbor_form

namespace ovra::model {

// A failure while writing returns only the error; bytes already produced are discarded with the
// local vector.
std::expected<std::vector<std::uint8_t>, cbor::Error> encode_inference_config(const InferenceConfig& c) {
  std::vector<std::uint8_t> out;
  cbor::Writer w(out);
  try {
    cbor_form::write_inference_config(w, c);
  } catch (cbor::Error& e) {
    return std::unexpected(std::move(e));
  }
  return out;
}

std::expected<InferenceConfig, cbor::Error> decode_inference_config(std::span<const std::uint8_t> bytes) {
  cbor::Reader r(bytes);
  try {
    auto c = cbor_form::read_inference_config(r);
    // The settings must be the whole document. Bytes left after the first item turn the result
    // into an error, although the settings themselves were read.
    r.expect_end();
    return c;
  } catch (cbor::Error& e) {
    return std::unexpected(std::move(e));
  }
}

}  // namespace ovra::model
