// Registration of a new pipeline's knowledge base: a new one at a new destination, or the checks
// that let a pipeline join the one already there.
#include "pipeline/kb_registration.hpp"

#include "model_accessors/accessors.hpp"
#include "pg/report.hpp"
#include "pipeline/catalog_sql.hpp"
#include "pipeline/kb_registry.hpp"
#include "pipeline/vector_index_ddl.hpp"
#include "pipeline/vector_index_statements.hpp"

#include <format>

namespace ovra {
namespace {

using namespace catalog_sql;

// Fixed, so that every backend takes the same lock for one destination.
constexpr std::int64_t destination_lock_seed = 0x6f7672615f6b62;  // "ovra_kb"

std::unexpected<OVRAError> mismatch(std::string text) {
  return std::unexpected(OVRAError(error::InvalidParameters{std::move(text)}));
}

// A vector index as a mismatch message shows it; an option of megabytes is cut, so the message
// stays readable and the log small.
std::string shown(const json::Value& index) {
  constexpr std::size_t limit = 1024;
  std::string text = vector_index_display(index);
  if (text.size() <= limit) return text;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text + "...";
}

// Creators of pipelines at one destination wait for each other until their transactions end.
void lock_destination(const std::string& schema, const std::string& table) {
  const std::string key = quote_qualified(schema, table);
  pg::Spi spi;
  const pg::SpiParam params[] = {text_param(key), {INT8OID, Int64GetDatum(destination_lock_seed)}};
  spi.execute("SELECT pg_catalog.pg_advisory_xact_lock(pg_catalog.hashtextextended($1, $2))", params, false);
}

std::expected<bool, OVRAError> join_existing(const Pipeline& pipeline, const KnowledgeBaseFullConfig& config,
                                             const std::string& schema, const std::string& table,
                                             const ExistingKbInfo& kb) {
  const std::string model = config.model.value_or("");
  if (!config.from_kb) {
    if (model != kb.model_name)
      return mismatch(
          std::format("Model mismatch: existing KB uses '{}' but pipeline specifies '{}'", kb.model_name, model));
    if (config.distance_operator && *config.distance_operator != kb.distance_operator)
      return mismatch(std::format("Distance operator mismatch: existing KB uses '{}' but pipeline specifies '{}'",
                                  to_string(kb.distance_operator), to_string(*config.distance_operator)));
  }
  auto column = get_vector_column_dimensions(schema, table, "value");
  if (!column) return std::unexpected(std::move(column.error()));
  auto produced = model_accessors::get_adapter_embedding_dimensions(model, config.data_format);
  if (!produced) return std::unexpected(std::move(produced.error()));
  if (*column != *produced)
    return mismatch(std::format(
        "Embedding dimension mismatch: existing KB vector column has {} dimensions but model '{}' produces {}", *column,
        model, *produced));
  if (!config.from_kb && config.vector_index && !(config.vector_index->is_object() && config.vector_index->empty()) &&
      !vector_index_json_equal(kb.vector_index, *config.vector_index))
    return mismatch(std::format("Vector index mismatch: existing KB has '{}' but pipeline specifies '{}'",
                                shown(kb.vector_index), shown(*config.vector_index)));
  if (auto ok = attach_pipeline_to_kb(kb.id, pipeline.id); !ok) return std::unexpected(std::move(ok.error()));
  pg::report(INFO, ERRCODE_SUCCESSFUL_COMPLETION,
             std::format("Attached pipeline \"{}\" to existing knowledge base \"{}.{}\"", pipeline.name, schema, table));
  return false;
}

}  // namespace

std::expected<bool, OVRAError> register_knowledge_base_if_needed(const Pipeline& pipeline, PipelineStepOperation kind,
                                                                 const KnowledgeBaseFullConfig& config) {
  if (kind != PipelineStepOperation::KnowledgeBase) return false;
  const auto* destination = std::get_if<PipelineDestinationTable>(&pipeline.destination);
  if (!destination) return std::unexpected(OVRAError(error::MissingValue{"destination schema"}));
  const std::string& schema = destination->schema;
  const std::string& table = destination->table;

  lock_destination(schema, table);
  auto existing = find_existing_kb_by_destination(schema, table);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (*existing) return join_existing(pipeline, config, schema, table, **existing);

  auto registered = register_new_kb(schema, table, config.model.value_or(""),
                                    config.distance_operator.value_or(DistanceOperator::L2), config.vector_index,
                                    pipeline.id);
  if (!registered) return std::unexpected(std::move(registered.error()));
  if (!registered->inserted) {
    // A row written past the lock (by hand, say) stands: this pipeline has to fit it like any other.
    // register_new_kb linked it already; the checks decide whether that link may stay.
    auto found = find_existing_kb_by_destination(schema, table);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) return join_existing(pipeline, config, schema, table, **found);
  }
  pg::report(INFO, ERRCODE_SUCCESSFUL_COMPLETION,
             std::format("Created knowledge base \"{}.{}\" for pipeline \"{}\"", schema, table, pipeline.name));
  return true;
}

}  // namespace ovra
