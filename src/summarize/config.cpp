// Reading and writing SummarizeTextConfig in JSON and CBOR.
#include "summarize/config.hpp"

#include "common/cbor/json_value.hpp"
#include "common/cbor/record.hpp"
#include "common/text/unicode.hpp"
#include "model/config/inference_cbor.hpp"

#include <array>
#include <format>
#include <type_traits>

namespace ovra {
namespace {

// A name's position is its enumerator's value: strategy_named casts the position to the enum and
// to_string casts it back, so this order must match the values of SummarizeTextStrategy. A
// mismatch would compile and silently swap the two strategies.
constexpr std::array<std::string_view, 2> strategy_names = {"append", "reduce"};
// The order of the unknown-variant message.
constexpr std::array<std::string_view, 2> strategy_expected = {"reduce", "append"};

// Ignores ASCII case: "Reduce" is lowered to "reduce", matches at position 1 and becomes the
// enumerator with value 1. An unknown name gives nullopt, and the CBOR and JSON readers each turn
// that into an error quoting the name as it was written.
std::optional<SummarizeTextStrategy> strategy_named(std::string_view given) {
  const std::string lower = text::ascii_lower(given);
  for (std::size_t i = 0; i < strategy_names.size(); ++i)
    if (lower == strategy_names[i]) return static_cast<SummarizeTextStrategy>(i);
  return std::nullopt;
}

// A field's position here is the index read_cbor_field switches on, so inserting or moving an
// entry means renumbering the cases there.
constexpr cbor::FieldSpec cbor_fields[] = {{"model", true}, {"chunk_config"},     {"prompt"},
                                           {"inference_config"}, {"strategy"}, {"reduction_factor"}};
constexpr cbor::RecordSpec cbor_spec{"SummarizeTextConfig", cbor_fields};
void read_cbor_field(cbor::Reader& r, std::size_t index, const cbor::Head& v, SummarizeTextConfig& out) {
  // Handled ahead of the null test below, so a null model goes to text_value instead of being
  // passed over like an empty optional.
  if (index == 0) {
    out.model = cbor::text_value(r, v);
    return;
  }
  // A null or undefined value leaves the optional unset, the same result as a missing key.
  if (v.is_null() || v.is_undefined()) return;
  switch (index) {
    case 1:
      out.chunk_config = read_chunk_text_config(r, v);
      break;
    case 2:
      out.prompt = cbor::text_value(r, v);
      break;
    case 3:
      out.inference_config = model::cbor_form::read_inference_config(r, v);
      break;
    case 4: {
      const std::string name = cbor::text_value(r, v);
      out.strategy = strategy_named(name);
      if (!out.strategy) cbor::fail(json::Error::unknown_variant(name, strategy_expected));
      break;
    }
    // Takes index 5, and would also take a field added to the table without a case of its own.
    default:
      out.reduction_factor = cbor::unsigned_value(r, v);
  }
}

// Compact JSON text of a value; strings keep their characters (only what JSON requires is escaped).
std::string dump(const json::Value& v) { return v.dump(-1, ' ', false, json::Value::error_handler_t::strict); }

// An object written key by key in the order given, so the text shows the fields as declared.
class OrderedObject {
 public:
  void add(std::string_view key, const json::Value& value) { add_text(key, dump(value)); }
  // `json_text` goes in unchecked and must already be valid JSON; only the key is escaped here.
  // Repeated keys are not detected.
  void add_text(std::string_view key, std::string_view json_text) {
    // A length of 1 means only the opening brace is there, so the first member gets no comma:
    // adding a = 1 and then b = 2 builds {"a":1,"b":2 until done() closes it.
    out_ += out_.size() == 1 ? "" : ",";
    out_ += dump(json::Value(std::string(key)));
    out_ += ':';
    out_ += json_text;
  }
  // Moves the buffer out, hence callable only on an rvalue; with nothing added the result is {}.
  std::string done() && { return std::move(out_) + '}'; }

 private:
  std::string out_ = "{";
};

std::string inference_config_text(const model::InferenceConfig& c) {
  OrderedObject o;
  json::for_each_member<model::InferenceConfig>([&](const auto& m) {
    // Unset members are left out rather than written as null.
    if (const auto& value = c.*m.member) {
      json::Value v;
      json::Codec<std::remove_cvref_t<decltype(*value)>>::write(*value, v);
      o.add(m.key, v);
    }
  });
  return std::move(o).done();
}

}  // namespace

std::string_view to_string(SummarizeTextStrategy s) noexcept { return strategy_names[static_cast<std::size_t>(s)]; }

json::Value SummarizeTextConfig::to_json() const {
  json::Value out = json::to_value(*this);
  // An unset chunk_config still appears, as an explicit null; to_json_text and the CBOR writer
  // keep the same rule.
  if (!chunk_config) out["chunk_config"] = nullptr;
  return out;
}

std::string SummarizeTextConfig::to_json_text() const {
  OrderedObject o;
  o.add("model", model);
  // Only the outer keys follow the declared order; the nested object is dumped in whatever order
  // json::Value holds its keys.
  o.add_text("chunk_config", chunk_config ? dump(chunk_config->to_json()) : "null");
  if (prompt) o.add("prompt", *prompt);
  if (inference_config) o.add_text("inference_config", inference_config_text(*inference_config));
  if (strategy) o.add("strategy", std::string(to_string(*strategy)));
  if (reduction_factor) o.add("reduction_factor", *reduction_factor);
  return std::move(o).done();
}

// With only the model "m" set, this gives SummarizeTextConfig { model: "m", chunk_config: None,
// prompt: None, ... }. Strategies show capitalised here, unlike the lower-case names to_string
// gives.
std::string SummarizeTextConfig::debug() const {
  auto opt = [](const auto& v, auto&& show) { return v ? std::format("Some({})", show(*v)) : std::string("None"); };
  auto quoted = [](const std::string& s) { return dump(json::Value(s)); };
  return std::format(
      "SummarizeTextConfig {{ model: {}, chunk_config: {}, prompt: {}, inference_config: {}, strategy: {}, "
      "reduction_factor: {} }}",
      quoted(model), opt(chunk_config, [](const ChunkTextConfig& c) { return c.debug(); }), opt(prompt, quoted),
      opt(inference_config, [](const model::InferenceConfig& c) { return inference_config_text(c); }),
      opt(strategy,
          [](SummarizeTextStrategy s) { return std::string(s == SummarizeTextStrategy::Append ? "Append" : "Reduce"); }),
      opt(reduction_factor, [](std::uint64_t f) { return std::to_string(f); }));
}

SummarizeTextConfig read_summarize_text_config(cbor::Reader& r, const cbor::Head& h) {
  SummarizeTextConfig out;
  cbor::read_record(r, h, cbor_spec,
                    [&](std::size_t index, const cbor::Head& v) { read_cbor_field(r, index, v, out); });
  return out;
}

void write_summarize_text_config(cbor::Writer& w, const SummarizeTextConfig& c) {
  // The count must equal the pairs written below: two for model and chunk_config, which are
  // unconditional, plus one for each optional that is set. With prompt and strategy set it is 4. A
  // new field has to be added both here and below.
  w.begin_map(2 + c.prompt.has_value() + c.inference_config.has_value() + c.strategy.has_value() +
              c.reduction_factor.has_value());
  w.text("model");
  w.text(c.model);
  w.text("chunk_config");
  if (c.chunk_config)
    cbor::write_json_value(w, c.chunk_config->to_json());
  else
    w.null();
  if (c.prompt) {
    w.text("prompt");
    w.text(*c.prompt);
  }
  if (c.inference_config) {
    w.text("inference_config");
    model::cbor_form::write_inference_config(w, *c.inference_config);
  }
  if (c.strategy) {
    w.text("strategy");
    w.text(to_string(*c.strategy));
  }
  if (c.reduction_factor) {
    w.text("reduction_factor");
    w.unsigned_integer(*c.reduction_factor);
  }
  w.end();
}

}  // namespace ovra

namespace ovra::json {

SummarizeTextStrategy Codec<SummarizeTextStrategy>::read(const Value& v, Reader& r) {
  // Tested first because get_ref needs the value to hold a string.
  if (!v.is_string()) throw r.invalid_type(v, expecting());
  const auto& given = v.get_ref<const std::string&>();
  if (auto s = strategy_named(given)) return *s;
  throw Error::unknown_variant(given, strategy_expected);
}

}  // namespace ovra::json
