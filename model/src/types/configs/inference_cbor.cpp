// Reading and writing generation settings, tools, the tool choice and the token-limit format in
// CBOR.
#include "types/configs/inference_cbor.hpp"

#include "cbor/json_value.hpp"
#include "cbor/record.hpp"
#include "text/utf8.hpp"

#include <array>

namespace ovra::model::cbor_form {
namespace {

using cbor::fail;
using cbor::FieldSpec;
using cbor::Head;
using cbor::Major;
using cbor::Reader;
using cbor::RecordSpec;
using cbor::Writer;

// The position in this table is the index that settings_from switches on and that
// write_inference_config passes to `entry`. Inserting or moving a name means renumbering both, or
// values land under the wrong setting.
constexpr FieldSpec settings_fields[] = {
    {"system_prompt"}, {"temperature"},    {"max_tokens"},     {"max_tokens_format"}, {"top_p"},
    {"seed"},          {"repeat_penalty"}, {"repeat_last_n"},  {"thinking"},          {"extra_args"},
    {"tools"},         {"tool_choice"},    {"response_format"}};
constexpr RecordSpec settings_spec{"InferenceConfig", settings_fields};
constexpr FieldSpec tool_fields[] = {{"type", true}, {"function", true}};
constexpr RecordSpec tool_spec{"ToolDef", tool_fields};
// function_from switches on these positions: 0 is the name, 1 the description, and the rest falls
// to the parameters.
constexpr FieldSpec function_fields[] = {{"name", true}, {"description"}, {"parameters", true}};
constexpr RecordSpec function_spec{"ToolFunctionDef", function_fields};
// The object form of the tool choice is never positional; its function may be.
constexpr FieldSpec specific_fields[] = {{"type", true}, {"function", true}};
constexpr RecordSpec specific_spec{"Specific", specific_fields, false};
constexpr FieldSpec named_fields[] = {{"name", true}};
constexpr RecordSpec named_spec{"NamedFunction", named_fields};

// The order must equal the numeric values of MaxTokensFormat: the reader casts a position to the
// enum and the writer indexes with the enum. "default" and the integer 1 therefore read as the
// same value.
constexpr std::string_view format_names[] = {"legacy", "default", "both"};
constexpr std::string_view u64_kind = "u64";

// Being [[noreturn]], it can end a function that returns a value without a return statement after
// it.
[[noreturn]] void wrong_type(Reader& r, const Head& h, std::string_view expected) {
  fail(json::Error::invalid_type(r.describe(h), expected));
}

// Accepts a byte string as well as a text string. Bytes carry no promise of being text, so that
// branch checks for UTF-8 itself and refuses the value if the check fails.
std::string text_from(Reader& r, const Head& h) {
  if (h.major == Major::Text) return r.string(h);
  if (h.major == Major::Bytes) {
    std::string s = r.string(h);
    if (text::find_invalid_utf8(s)) fail(json::Error::invalid_value("byte array", "a string"));
    return s;
  }
  wrong_type(r, h, "a string");
}

// Integers are accepted where a float is expected, so a temperature of 1 needs no fraction.
// Integers beyond 2^53 may be rounded to the nearest double.
double number_from(Reader& r, const Head& h, std::string_view expected) {
  if (h.is_float()) return Reader::float_value(h);
  if (h.major == Major::Unsigned) return static_cast<double>(h.arg);
  // CBOR stores a negative integer n as the argument -1 - n, so an argument of 4 means -5.
  // Converting before subtracting avoids overflow, as the argument can use all 64 bits.
  if (h.major == Major::Negative) return -1.0 - static_cast<double>(h.arg);
  wrong_type(r, h, expected);
}

// A negative integer has the right kind but the wrong range, so it is reported as an invalid value
// with its number. Everything else is a type error, including a float with a whole value such as
// 3.0.
std::uint64_t unsigned_from(Reader& r, const Head& h) {
  if (h.major == Major::Unsigned) return h.arg;
  if (h.major == Major::Negative) fail(json::Error::invalid_value(cbor::integer_text(h), u64_kind));
  wrong_type(r, h, u64_kind);
}

bool bool_from(Reader& r, const Head& h) {
  // In CBOR the simple value 21 is true and 20 is false.
  if (h.is_bool()) return h.info == 21;
  wrong_type(r, h, "a boolean");
}

// Takes three shapes: the bare name or index, a one-entry map from the variant to null, and a
// two-element array of the variant and null. "both", 2, {"both": null} and ["both", null] all give
// the same format.
MaxTokensFormat format_from(Reader& r, const Head& h) {
  auto variant = [&](const Head& v) -> MaxTokensFormat {
    if (v.is_string()) {
      const std::string name = r.string(v);
      for (std::size_t i = 0; i < std::size(format_names); ++i)
        if (format_names[i] == name) return static_cast<MaxTokensFormat>(i);
      // The name is made valid UTF-8 first because it is quoted in the error.
      fail(json::Error::unknown_variant(text::utf8_lossy(name), format_names));
    }
    if (v.major == Major::Unsigned) {
      // The bound is checked before the cast, so no value outside the enum can come out. The text
      // of the error below repeats the table's size and has to follow it.
      if (v.arg < std::size(format_names)) return static_cast<MaxTokensFormat>(v.arg);
      fail(json::Error::invalid_value(cbor::integer_text(v), "variant index 0 <= i < 3"));
    }
    wrong_type(r, v, "variant identifier");
  };
  // The payload beside the variant carries no data; null and undefined are both accepted for it.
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
    // A declared length other than 2 is refused before an element is read. An array of indefinite
    // length has no count to test, so the `more` checks below find one that ends early or runs on.
    // These length errors point at the array's head, not at the element.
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
        f.name = text_from(r, v);
        break;
      case 1:
        // A null description is the same as a missing one. A null name gets no such treatment and
        // fails in text_from.
        if (!v.is_null()) f.description = text_from(r, v);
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
      t.kind = text_from(r, v);
    else
      t.function = function_from(r, v);
  });
  return t;
}

std::vector<ToolDef> tools_from(Reader& r, const Head& h) {
  if (h.major != Major::Array) wrong_type(r, h, "a sequence");
  auto level = r.enter(h);
  std::vector<ToolDef> out;
  // The vector is sized by what the reader grants for this head, not by the declared count
  // directly.
  auto room = r.reserve(h, sizeof(ToolDef));
  out.reserve(room.entries());
  // `more` decides when the array ends, and each element goes through read_tool_def because it has
  // a head of its own.
  for (std::uint64_t i = 0; r.more(h, i); ++i) out.push_back(read_tool_def(r));
  return out;
}

// The object form, tried on the choice's bytes alone; any failure only means "not this form".
ToolChoice::Specific specific_from(Reader& r, const Head& h) {
  if (h.major != Major::Map) throw cbor::Error(std::string(tool_choice_mismatch));
  ToolChoice::Specific s;
  cbor::read_record(r, h, specific_spec, [&](std::size_t i, const Head& v) {
    if (i == 0) {
      s.kind = text_from(r, v);
      return;
    }
    // The inner record uses named_spec, which leaves the positional form open, so ["search"] is
    // read like {"name": "search"}.
    cbor::read_record(r, v, named_spec,
                      [&](std::size_t, const Head& n) { s.function.name = text_from(r, n); });
  });
  return s;
}

// Tells a mode from a specific tool by shape: a string such as "auto" becomes a mode, and a map
// with a type and a named function becomes the specific form. `r` ends up past the item whichever
// form it has.
ToolChoice tool_choice_from(Reader& r, const Head& h) {
  // The whole item is read first, so that a document-level fault inside it is reported as such.
  const std::size_t start = h.offset;
  r.skip(h);
  // The second reader sees exactly the bytes of this one item, so trying a form cannot run into
  // what follows. It is given the budget of `r`.
  Reader choice(r.bytes().subspan(start, r.offset() - start), r.budget());
  try {
    return choice.item([&](const Head& c) -> ToolChoice {
      if (c.is_string()) {
        std::string text = choice.string(c);
        // A string that is not valid UTF-8 is no mode; it falls through to the mismatch below.
        if (!text::find_invalid_utf8(text)) return ToolChoice::mode(std::move(text));
      } else {
        auto s = specific_from(choice, c);
        return ToolChoice::specific(std::move(s.kind), std::move(s.function.name));
      }
      throw cbor::Error(std::string(tool_choice_mismatch));
    });
  } catch (const cbor::Error&) {
  }
  // The reason from the failed attempt is dropped, and the caller gets this one fixed message
  // instead.
  throw cbor::Error(std::string(tool_choice_mismatch));
}

// Fields that do not occur stay unset in `c`. The indices below are positions in settings_fields.
InferenceConfig settings_from(Reader& r, const Head& h) {
  InferenceConfig c;
  // Null leaves a setting unset before the setting's own rule runs; undefined is not null.
  auto set = [](auto& slot, const Head& v, auto&& read) {
    if (!v.is_null()) slot = read();
  };
  cbor::read_record(r, h, settings_spec, [&](std::size_t i, const Head& v) {
    switch (i) {
      case 0:
        return set(c.system_prompt, v, [&] { return text_from(r, v); });
      case 1:
        return set(c.temperature, v, [&] { return number_from(r, v, "f64"); });
      case 2:
        return set(c.max_tokens, v, [&] { return unsigned_from(r, v); });
      case 3:
        return set(c.max_tokens_format, v, [&] { return format_from(r, v); });
      case 4:
        return set(c.top_p, v, [&] { return number_from(r, v, "f64"); });
      case 5:
        return set(c.seed, v, [&] { return unsigned_from(r, v); });
      case 6:
        // Read as a double and then narrowed, so the stored value is the nearest float: 1.1 does
        // not stay exactly the double 1.1.
        return set(c.repeat_penalty, v, [&] { return static_cast<float>(number_from(r, v, "f32")); });
      case 7:
        return set(c.repeat_last_n, v, [&] { return unsigned_from(r, v); });
      case 8:
        return set(c.thinking, v, [&] { return bool_from(r, v); });
      case 9:
        // `set` tests for null first, so a null here leaves the setting unset instead of storing a
        // JSON null. The response format behaves the same way.
        return set(c.extra_args, v, [&] { return cbor::read_json_value(r, v); });
      case 10:
        return set(c.tools, v, [&] { return tools_from(r, v); });
      case 11:
        return set(c.tool_choice, v, [&] { return tool_choice_from(r, v); });
      default:
        return set(c.response_format, v, [&] { return cbor::read_json_value(r, v); });
    }
  });
  return c;
}

}  // namespace

InferenceConfig read_inference_config(Reader& r) {
  return r.item([&](const Head& h) { return settings_from(r, h); });
}

// Null gives no config at all, while a record whose settings are all null gives a config with
// nothing set. Callers can tell the two apart.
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

ToolChoice read_tool_choice(Reader& r) {
  return r.item([&](const Head& h) { return tool_choice_from(r, h); });
}

MaxTokensFormat read_max_tokens_format(Reader& r) {
  return r.item([&](const Head& h) { return format_from(r, h); });
}

void write_inference_config(Writer& w, const InferenceConfig& c) {
  // The map's length is counted from the set fields before any entry is written.
  const std::size_t n = c.system_prompt.has_value() + c.temperature.has_value() + c.max_tokens.has_value() +
                        c.max_tokens_format.has_value() + c.top_p.has_value() + c.seed.has_value() +
                        c.repeat_penalty.has_value() + c.repeat_last_n.has_value() + c.thinking.has_value() +
                        c.extra_args.has_value() + c.tools.has_value() + c.tool_choice.has_value() +
                        c.response_format.has_value();
  // The announced count must equal the number of entries written below, so a new setting needs a
  // term in `n` as well as its own `entry` line. With just temperature and seed set, `n` is 2.
  w.begin_map(n);
  // Takes the key from the table that the reader uses, which keeps written and accepted names the
  // same.
  auto entry = [&](std::size_t i, auto&& value) {
    w.text(settings_fields[i].name);
    value();
  };
  if (c.system_prompt) entry(0, [&] { w.text(*c.system_prompt); });
  if (c.temperature) entry(1, [&] { w.float64(*c.temperature); });
  if (c.max_tokens) entry(2, [&] { w.unsigned_integer(*c.max_tokens); });
  if (c.max_tokens_format) entry(3, [&] { write_max_tokens_format(w, *c.max_tokens_format); });
  if (c.top_p) entry(4, [&] { w.float64(*c.top_p); });
  if (c.seed) entry(5, [&] { w.unsigned_integer(*c.seed); });
  if (c.repeat_penalty) entry(6, [&] { w.float32(*c.repeat_penalty); });
  if (c.repeat_last_n) entry(7, [&] { w.unsigned_integer(*c.repeat_last_n); });
  if (c.thinking) entry(8, [&] { w.boolean(*c.thinking); });
  if (c.extra_args) entry(9, [&] { cbor::write_json_value(w, *c.extra_args); });
  // An empty list is still written, as an empty array, and so stays distinct from an unset one.
  if (c.tools) entry(10, [&] { write_tools(w, *c.tools); });
  if (c.tool_choice) entry(11, [&] { write_tool_choice(w, *c.tool_choice); });
  if (c.response_format) entry(12, [&] { cbor::write_json_value(w, *c.response_format); });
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
  // The count depends on the description and must agree with the condition that writes it below.
  w.begin_map(f.description ? 3 : 2);
  w.text("name");
  w.text(f.name);
  if (f.description) {
    w.text("description");
    w.text(*f.description);
  }
  w.text("parameters");
  cbor::write_json_value(w, f.parameters);
  w.end();
}

// A mode is written as a bare string and a specific tool as nested maps. The outer level has to be
// a map, since specific_from refuses every other shape.
void write_tool_choice(Writer& w, const ToolChoice& c) {
  if (c.is_mode()) return w.text(c.mode());
  w.begin_map(2);
  w.text("type");
  w.text(c.specific().kind);
  w.text("function");
  w.begin_map(1);
  w.text("name");
  w.text(c.specific().function.name);
  w.end();
  w.end();
}

// Writes the name, not the index. `f` must be one of the three named values, because the lookup is
// not bounds-checked.
void write_max_tokens_format(Writer& w, MaxTokensFormat f) {
  w.text(format_names[static_cast<std::size_t>(f)]);
}

}  // namespace ovra::model::cbor_form

namespace ovra::model {

// A cbor::Error becomes the unexpected result and the bytes written so far are discarded. Other
// exceptions, such as std::bad_alloc, pass through.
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
    // Must come after the read: it is the check that the input holds nothing beyond the one
    // config.
    r.expect_end();
    return c;
  } catch (cbor::Error& e) {
    return std::unexpected(std::move(e));
  }
}

}  // namespace ovra::model
