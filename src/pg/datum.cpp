// Datum conversions.
#include "pg/datum.hpp"

extern "C" {
#include "mb/pg_wchar.h"
}

namespace ovra::pg {

std::string_view varlena_view(Datum datum) {
  auto* value = call([datum] { return reinterpret_cast<varlena*>(PG_DETOAST_DATUM_PACKED(datum)); });
  return {VARDATA_ANY(value), VARSIZE_ANY_EXHDR(value)};
}

Datum text_datum(std::string_view value) {
  return call([value] { return PointerGetDatum(cstring_to_text_with_len(value.data(), static_cast<int>(value.size()))); });
}

Datum text_result(std::string_view utf8) {
  return call([utf8] {
    const int length = static_cast<int>(utf8.size());
    char* server = pg_any_to_server(utf8.data(), length, PG_UTF8);
    if (server == utf8.data()) return PointerGetDatum(cstring_to_text_with_len(server, length));
    text* converted = cstring_to_text(server);
    pfree(server);
    return PointerGetDatum(converted);
  });
}

}  // namespace ovra::pg
