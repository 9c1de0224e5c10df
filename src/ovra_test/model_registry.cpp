// Test-build entry point over the registry reader: what it hands to the model layer, as one row.
#include "model_registry/reader.hpp"

#include "pg/datum.hpp"
#include "pg/jsonb.hpp"
#include "pg/srf.hpp"

OVRA_SQL_FUNCTION(ovra_test_read_registry_model) {
  auto read = ovra::model_registry::get_model(ovra::pg::text_arg(fcinfo, 0));
  if (!read) return std::unexpected(ovra::pg::ErrorValue(read.error()));
  ovra::pg::Tuplestore out(fcinfo);
  Datum values[] = {ovra::pg::text_datum(read->model.name), ovra::pg::text_datum(read->model.provider),
                    ObjectIdGetDatum(read->oid), ovra::pg::text_datum(read->credentials),
                    ovra::pg::value_to_jsonb(read->model.options)};
  bool nulls[] = {false, false, false, false, false};
  out.put(values, nulls);
  return ovra::pg::Tuplestore::done();
}
