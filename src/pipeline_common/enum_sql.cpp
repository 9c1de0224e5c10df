/*
 * Converts between enum datums and label text through the server's own enum_out and enum_in; for
 * the way back, the type's OID is first looked up in schema ovra by lower-cased name.
 */
#include "pipeline_common/enum_sql.hpp"

extern "C" {
#include "catalog/namespace.h"
#include "catalog/pg_type.h"
#include "utils/syscache.h"
}

#include <cctype>

namespace ovra::pg {

std::string enum_label(Datum value) {
  const char* label = call([value] { return DatumGetCString(DirectFunctionCall1(enum_out, value)); });
  std::string out(label);
  pfree(const_cast<char*>(label));
  return out;
}

Datum enum_value(std::string_view type, std::string_view label) {
  std::string folded(type);
  for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string text(label);
  const char* name = folded.c_str();
  const char* cstr = text.c_str();
  Oid type_oid = call([name] {
    // False makes a missing schema an error here; a missing type instead yields InvalidOid, which
    // the check after the lookup turns into an exception.
    Oid schema = get_namespace_oid("ovra", false);
    return GetSysCacheOid2(TYPENAMENSP, Anum_pg_type_oid, CStringGetDatum(name), ObjectIdGetDatum(schema));
  });
  if (!OidIsValid(type_oid)) throw std::runtime_error(std::format("type ovra.{} does not exist", folded));
  return call([cstr, type_oid] { return DirectFunctionCall2(enum_in, CStringGetDatum(cstr), ObjectIdGetDatum(type_oid)); });
}

}  // namespace ovra::pg
