// Test-build entry points over the options of pipeline steps, read from SQL as pipeline creation
// reads them: a step's options (the stored form, or the error as the step builder reports it), the
// options of a final KnowledgeBase step, a vector index option, the model check of KnowledgeBase
// steps, and the library's enum labels as SQL values.
#include "common/json/write.hpp"
#include "options.hpp"
#include "pipeline/knowledge_base_config.hpp"
#include "pipeline/step_config.hpp"
#include "pipeline/vector_index.hpp"

#include "model_accessors/arrays.hpp"
#include "pg/datum.hpp"
#include "pg/guard.hpp"
#include "pg/jsonb.hpp"
#include "pipeline/options_sql.hpp"
#include "pipeline_common/enum_sql.hpp"

#include <string>
#include <vector>

namespace {

using ovra::OVRAError;
namespace json = ovra::json;
namespace error = ovra::error;

Datum text_of(const std::expected<json::Value, OVRAError>& r) {
  return ovra::pg::text_result(r ? json::compact(*r) : r.error().message());
}

OVRAError in_step(std::int16_t step, const OVRAError& e) { return error::InvalidStepOptions{step, e.nested_message()}; }

std::int16_t step_arg(FunctionCallInfo fcinfo, int n) { return PG_ARGISNULL(n) ? 1 : PG_GETARG_INT16(n); }

std::expected<json::Value, OVRAError> step_options(FunctionCallInfo fcinfo) {
  auto operation = ovra::pg::enum_arg<ovra::PipelineStepOperation>(fcinfo, 0);
  const std::int16_t step = step_arg(fcinfo, 2);
  json::Value options = json::Value::object();
  if (!PG_ARGISNULL(1)) {
    auto read = ovra::read_step_options(PG_GETARG_DATUM(1), step);
    if (!read) return std::unexpected(std::move(read.error()));
    options = std::move(*read);
  }
  auto config = ovra::PipelineStepOperationConfig::from_json(operation, std::move(options));
  if (!config) return std::unexpected(in_step(step, config.error()));
  return config->get_config_json();
}

// The final step's options as create_pipeline resolves them before it builds the steps, without
// the `from_kb` lookup: {"full": the configuration read, "stored": the step's stored options}.
std::expected<json::Value, OVRAError> knowledge_base_options(FunctionCallInfo fcinfo) {
  const std::int16_t step = step_arg(fcinfo, 1);
  auto options = ovra::read_step_options(PG_GETARG_DATUM(0), step);
  if (!options) return std::unexpected(std::move(options.error()));
  if (options->is_object()) options->erase("intermediate_destination");
  auto full = ovra::strict_from_value<ovra::KnowledgeBaseFullConfig>(*options);
  if (!full) return std::unexpected(in_step(step, full.error()));
  full->resolve_legacy_index_type();
  if (full->vector_index)
    if (auto index = ovra::strict_from_value<ovra::VectorIndexConfig>(*full->vector_index); !index)
      return std::unexpected(in_step(step, index.error()));
  json::Value out{{"full", json::to_value(*full)}};
  if (full->from_kb) return out;
  auto embedding = full->to_embedding_config();
  if (!embedding) return std::unexpected(std::move(embedding.error()));
  out["stored"] = ovra::PipelineStepOperationConfig(std::move(*embedding)).get_config_json();
  return out;
}

std::expected<json::Value, OVRAError> vector_index_options(FunctionCallInfo fcinfo) {
  auto options = ovra::pg::jsonb_to_value(PG_GETARG_DATUM(0));
  if (!options) return std::unexpected(OVRAError(std::move(options.error())));
  auto index = PG_GETARG_BOOL(1) ? ovra::VectorConfigParser::parse_from_legacy_format(*options)
                                 : ovra::VectorConfigParser::parse_from_json_value(*options);
  if (!index) return std::unexpected(std::move(index.error()));
  return json::to_value(*index);
}

// Each value of E made an SQL value by its label, then read back by its OID.
template <ovra::LabelledEnum E>
std::vector<std::string> labels_through_sql() {
  std::vector<std::string> out;
  for (E e : ovra::all_values<E>()) {
    auto back = ovra::parse_label<E>(ovra::pg::enum_label(ovra::pg::enum_datum(e)));
    out.emplace_back(back ? ovra::to_string(*back) : "?");
  }
  return out;
}

}  // namespace

OVRA_SQL_FUNCTION(ovra_test_step_options) { return text_of(step_options(fcinfo)); }

OVRA_SQL_FUNCTION(ovra_test_knowledge_base_options) { return text_of(knowledge_base_options(fcinfo)); }

OVRA_SQL_FUNCTION(ovra_test_vector_index_options) { return text_of(vector_index_options(fcinfo)); }

OVRA_SQL_FUNCTION(ovra_test_validate_kb_model) {
  ovra::KnowledgeBaseEmbeddingConfig config{std::string(ovra::pg::text_arg(fcinfo, 0)),
                                            ovra::pg::enum_arg<ovra::PipelineDataFormat>(fcinfo, 1), std::nullopt};
  auto model = config.validate_model();
  if (!model) return std::unexpected(ovra::pg::ErrorValue(model.error()));
  return ovra::pg::text_datum(model->provider);
}

OVRA_SQL_FUNCTION(ovra_test_pipeline_enum_labels) {
  const std::string_view type = ovra::pg::text_arg(fcinfo, 0);
  std::vector<std::string> labels;
  if (type == "PipelineDataFormat") labels = labels_through_sql<ovra::PipelineDataFormat>();
  else if (type == "PipelineSourceType") labels = labels_through_sql<ovra::PipelineSourceType>();
  else if (type == "PipelineDestinationType") labels = labels_through_sql<ovra::PipelineDestinationType>();
  else if (type == "PipelineAutoProcessingMode") labels = labels_through_sql<ovra::PipelineAutoProcessingMode>();
  else if (type == "PipelineStepOperation") labels = labels_through_sql<ovra::PipelineStepOperation>();
  else if (type == "DistanceOperator") labels = labels_through_sql<ovra::DistanceOperator>();
  else return std::unexpected(ovra::pg::ErrorValue("no pipeline enum named " + std::string(type)));
  std::vector<std::string_view> views(labels.begin(), labels.end());
  return ovra::model_accessors::text_array_datum(views);
}
