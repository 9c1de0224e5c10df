// Free JSON values in CBOR.
#include "common/cbor/json_value.hpp"

#include <cmath>
#include <limits>

namespace ovra::cbor {

// Converts between JSON values and CBOR items by recursion. Reading lets item() take the tags and
// head, picks a JSON form from the major type, and calls back in here for each element of an array
// or map. Writing mirrors this from the JSON type. Both directions bound their depth, through
// enter() when reading and the writer's open count when writing, and report failure by throwing
// Error.
json::Value read_json_value(Reader& r) {
  return r.item([&](const Head& h) { return read_json_value(r, h); });
}

json::Value read_json_value(Reader& r, const Head& h) {
  switch (h.major) {
    case Major::Unsigned:
      return json::Value(h.arg);
    case Major::Negative:
      // The encoded value is -1 - arg, so arg = 2^63 - 1 gives -2^63, the lowest int64. Anything
      // larger would not survive the cast below.
      if (h.arg > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw Error("JSON number out of range");
      return json::Value(-1 - static_cast<std::int64_t>(h.arg));
    case Major::Bytes:
      fail(json::Error::invalid_type("byte array", "any valid JSON value"));
    case Major::Text:
      return json::Value(r.string(h));
    case Major::Array: {
      auto level = r.enter(h);
      json::Value out = json::Value::array();
      // A huge declared length allocates little, because the reservation is capped; elements
      // beyond it make the vector grow as usual.
      auto room = r.reserve(h, sizeof(json::Value));
      out.get_ref<json::Value::array_t&>().reserve(room.entries());
      for (std::uint64_t i = 0; r.more(h, i); ++i) out.push_back(read_json_value(r));
      return out;
    }
    case Major::Map: {
      auto level = r.enter(h);
      json::Value out = json::Value::object();
      for (std::uint64_t i = 0; r.more(h, i); ++i) {
        // Keys go through item() too, so a tagged key is accepted and an item that is not text
        // fails before its value is read.
        std::string key = r.item([&](const Head& k) {
          if (k.major != Major::Text) fail(json::Error::invalid_type(r.describe(k), "a string key"));
          return r.string(k);
        });
        out[std::move(key)] = read_json_value(r);
      }
      return out;
    }
    case Major::Tag:
      break;  // tags are skipped by item()
    case Major::Simple:
      if (h.is_bool()) return json::Value(h.info == 21);
      if (h.is_float()) {
        double v = Reader::float_value(h);
        return std::isfinite(v) ? json::Value(v) : json::Value();
      }
      return json::Value();
  }
  return json::Value();
}

void write_json_value(Writer& w, const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null:
    case json::Value::value_t::discarded:
      w.null();
      return;
    case json::Value::value_t::boolean:
      w.boolean(v.get<bool>());
      return;
    case json::Value::value_t::number_unsigned:
      w.unsigned_integer(v.get<std::uint64_t>());
      return;
    case json::Value::value_t::number_integer:
      w.integer(v.get<std::int64_t>());
      return;
    case json::Value::value_t::number_float:
      // A non-finite number has no JSON form: it is written as null, as the JSON writer does.
      if (std::isfinite(v.get<double>()))
        w.float64(v.get<double>());
      else
        w.null();
      return;
    case json::Value::value_t::string:
      w.text(v.get_ref<const std::string&>());
      return;
    case json::Value::value_t::array:
      // The head states the element count up front, so exactly v.size() items must follow. end()
      // writes no byte; it only lowers the open count.
      w.begin_array(v.size());
      for (const auto& e : v) write_json_value(w, e);
      w.end();
      return;
    case json::Value::value_t::object:
      w.begin_map(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.text(it.key());
        write_json_value(w, it.value());
      }
      w.end();
      return;
    case json::Value::value_t::binary:
      throw Error("a binary value has no JSON form and cannot be stored");
  }
}

}  // namespace ovra::cbor
