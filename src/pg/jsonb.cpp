// JSONB goes through its text form: the server prints it without recursion, and the bounded JSON
// parser turns it into a value.
#include "pg/jsonb.hpp"

#include "pg/datum.hpp"

extern "C" {
#include "utils/jsonb.h"
}

namespace ovra::pg {

std::expected<json::Value, json::Error> jsonb_to_value(Datum datum) {
  char* text = call([datum] {
    Jsonb* jb = DatumGetJsonbP(datum);
    return JsonbToCString(nullptr, &jb->root, static_cast<int>(VARSIZE(jb)));
  });
  std::string_view view(text);
  auto value = json::parse(view);
  pfree(text);
  return value;
}

std::expected<json::Value, json::Error> json_to_value(Datum datum) { return json::parse(varlena_view(datum)); }

Datum value_to_jsonb(const json::Value& value) {
  return text_to_jsonb(value.dump(-1, ' ', false, json::Value::error_handler_t::replace));
}

Datum text_to_jsonb(const std::string& text) {
  const char* c = text.c_str();
  return call([c] { return DirectFunctionCall1(jsonb_in, CStringGetDatum(c)); });
}

}  // namespace ovra::pg
