// Datum conversions.
#include "pg/datum.hpp"

namespace ovra::pg {

std::string_view varlena_view(Datum datum) {
  auto* value = call([datum] { return reinterpret_cast<varlena*>(PG_DETOAST_DATUM_PACKED(datum)); });
  return {VARDATA_ANY(value), VARSIZE_ANY_EXHDR(value)};
}

Datum text_datum(std::string_view value) {
  // A zero byte cannot stand in a text (an answer may carry one as \u0000): refused as the server
  // refuses it in any text it reads.
  if (value.find('\0') != std::string_view::npos)
    call([] {
      ereport(ERROR, (errcode(ERRCODE_CHARACTER_NOT_IN_REPERTOIRE), errmsg("invalid byte sequence for encoding \"UTF8\": 0x00")));
    });
  return call([value] { return PointerGetDatum(cstring_to_text_with_len(value.data(), static_cast<int>(value.size()))); });
}

}  // namespace ovra::pg
