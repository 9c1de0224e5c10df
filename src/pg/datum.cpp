// Datum conversions.
#include "pg/datum.hpp"

namespace ovra::pg {

std::string_view varlena_view(Datum datum) {
  auto* value = call([datum] { return reinterpret_cast<varlena*>(PG_DETOAST_DATUM_PACKED(datum)); });
  return {VARDATA_ANY(value), VARSIZE_ANY_EXHDR(value)};
}

Datum text_datum(std::string_view value) {
  return call([value] { return PointerGetDatum(cstring_to_text_with_len(value.data(), static_cast<int>(value.size()))); });
}

}  // namespace ovra::pg
