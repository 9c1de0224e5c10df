// Test-build entry point over the pipeline executor: one envelope, given as JSON, run through a
// registered pipeline with run_and_persist.
#include "common/text/base64.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline_exec/envelope.hpp"
#include "pipeline_exec/executor.hpp"
#include "pg/datum.hpp"
#include "pg/guard.hpp"
#include "pg/jsonb.hpp"

#include <string>
#include <vector>

namespace {

namespace json = ovra::json;
namespace pg = ovra::pg;

}  // namespace

// Builds one envelope of a single kind from the JSON items and hands it to the executor in one
// call. All items are parsed and pushed first, so a malformed last item fails the call before any
// step of the pipeline runs.
OVRA_SQL_FUNCTION(ovra_test_pipeline_execute) {
  auto pipeline = ovra::Pipeline::get_by_name(std::string(pg::text_arg(fcinfo, 0)));
  if (!pipeline) return std::unexpected(pg::ErrorValue(pipeline.error()));
  std::string_view kind = pg::text_arg(fcinfo, 1);
  if (kind != "text" && kind != "bytes") return std::unexpected(pg::ErrorValue("kind is 'text' or 'bytes'"));
  auto items = pg::jsonb_to_value(PG_GETARG_DATUM(2));
  if (!items) return std::unexpected(pg::ErrorValue(items.error().message()));
  if (!items->is_array()) return std::unexpected(pg::ErrorValue("items is a JSON array"));
  ovra::Envelope envelope = kind == "text" ? ovra::Envelope::text() : ovra::Envelope::bytes();
  for (const auto& item : *items) {
    // Only the presence of the keys is tested here. An item with both "value" and "base64" passes,
    // and "value" is the one used.
    if (!item.is_object() || !item.contains("source_id") || !(item.contains("value") || item.contains("base64")))
      return std::unexpected(pg::ErrorValue("an item is {\"source_id\", \"part_ids\"?, \"value\" | \"base64\"}"));
    ovra::EnvelopeId id{item.at("source_id").get<std::string>(), {}};
    // Without the key the part ids stay an empty list.
    if (item.contains("part_ids")) id.part_ids = item.at("part_ids").get<std::vector<std::int64_t>>();
    std::string value;
    if (item.contains("value")) {
      value = item.at("value").get<std::string>();
    } else {
      // Base64 carries bytes that a jsonb string cannot hold: "AAE=" decodes to the two bytes 0
      // and 1.
      auto decoded = ovra::text::base64_decode(item.at("base64").get<std::string>());
      if (!decoded) return std::unexpected(pg::ErrorValue("\"base64\" is not Base64"));
      value = std::move(*decoded);
    }
    // The kind alone picks the push, so a text envelope also takes items written as "base64".
    auto pushed = kind == "text" ? envelope.push_text(std::move(id), std::move(value))
                                 : envelope.push_bytes(std::move(id), std::move(value));
    if (!pushed) return std::unexpected(pg::ErrorValue(pushed.error()));
  }
  // Two outcomes stay apart: an error becomes an SQL error, while a false from the executor is
  // returned as an ordinary boolean.
  auto done = ovra::PipelineExecutor(*pipeline).run_and_persist(envelope);
  if (!done) return std::unexpected(pg::ErrorValue(done.error()));
  return BoolGetDatum(*done);
}
