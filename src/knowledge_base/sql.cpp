// SQL entry points of knowledge-base retrieval: retrieve_key (text and image queries) and
// kb_query_encode.
#include "knowledge_base/key_retrieval.hpp"
#include "knowledge_base/retriever.hpp"
#include "knowledge_base/search.hpp"

#include "model_accessors/arrays.hpp"
#include "pg/datum.hpp"
#include "pg/srf.hpp"
#include "pipeline_exec/sql_values.hpp"

namespace {

namespace kb = ovra::knowledge_base;

// Both retrieve_key functions end here; they differ only in how argument 1 becomes the query, so
// arguments 0, 2 and 3 must keep the same meaning in both SQL signatures. The tuplestore is opened
// only after retrieve_key has succeeded, so a failure returns its error with no rows started.
ovra::pg::Result key_rows(FunctionCallInfo fcinfo, kb::Query query) {
  std::string name(ovra::pg::text_arg(fcinfo, 0));
  const std::int32_t topk = PG_GETARG_INT32(2);
  const bool deduplicate = PG_GETARG_BOOL(3);
  auto rows = kb::retrieve_key(name, std::move(query), topk, deduplicate);
  if (!rows) return std::unexpected(ovra::pg::ErrorValue(rows.error()));
  ovra::pg::Tuplestore out(fcinfo);
  for (const auto& row : *rows) {
    // The order here is the column order of the SQL result.
    Datum values[] = {ovra::pg::text_datum(row.key), Float8GetDatum(row.distance),
                      ovra::pipeline_exec::int8_array(row.part_ids), ovra::pg::text_datum(row.pipeline_name)};
    const bool nulls[] = {false, false, false, false};
    out.put(values, nulls);
  }
  return ovra::pg::Tuplestore::done();
}

}  // namespace

OVRA_SQL_FUNCTION(retrieve_key_by_text_wrapper) {
  return key_rows(fcinfo, kb::TextQuery{std::string(ovra::pg::text_arg(fcinfo, 1))});
}

OVRA_SQL_FUNCTION(retrieve_key_by_image_wrapper) {
  // The image bytes are copied into a string, so the query owns them.
  return key_rows(fcinfo, kb::ImageQuery{std::string(ovra::pg::varlena_view(PG_GETARG_DATUM(1)))});
}

OVRA_SQL_FUNCTION(kb_query_encode_wrapper) {
  // The model name comes from the knowledge base, so the caller cannot pick another, and a failed
  // lookup returns before any encoding.
  auto found = kb::get_knowledge_base(std::string(ovra::pg::text_arg(fcinfo, 0)));
  if (!found) return std::unexpected(ovra::pg::ErrorValue(found.error()));
  auto vector = kb::encode_query_text(found->model_name, ovra::pg::text_arg(fcinfo, 1));
  if (!vector) return std::unexpected(ovra::pg::ErrorValue(vector.error()));
  return ovra::model_accessors::real_array_datum(*vector);
}
