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

namespace {

// A text or bytea holds at most 1 GiB less its header; a longer size would wrap the int that
// builds it.
void check_size(std::size_t size) {
  if (size <= MaxAllocSize - VARHDRSZ) return;
  call([size] {
    ereport(ERROR, (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                    errmsg("a value of %zu bytes exceeds the largest text or bytea value (%zu bytes)", size,
                           static_cast<std::size_t>(MaxAllocSize - VARHDRSZ))));
  });
}

}  // namespace

Datum text_datum(std::string_view value) {
  check_size(value.size());
  return call([value] { return PointerGetDatum(cstring_to_text_with_len(value.data(), static_cast<int>(value.size()))); });
}

Datum text_result(std::string_view utf8) {
  check_size(utf8.size());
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
