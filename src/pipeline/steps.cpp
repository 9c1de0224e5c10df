// The step builder of create_pipeline and the step rows it stores.
#include "pipeline/steps.hpp"

#include "options.hpp"
#include "pg/datum.hpp"
#include "pg/jsonb.hpp"
#include "pg/report.hpp"
#include "pg/spi.hpp"
#include "pipeline/destination.hpp"
#include "pipeline_common/enum_sql.hpp"
#include "summarize/config.hpp"

#include <format>

extern "C" {
#include "catalog/pg_type_d.h"
}

namespace ovra {
namespace {

// This key sits among a step's options but belongs to the pipeline, so it is taken out before the
// options are read as the operation's record.
constexpr const char* INTERMEDIATE_KEY = "intermediate_destination";

// Null is not told apart from an object: both end at the last return. The caller has already dealt
// with those two, so only the four kinds named above it reach this function.
std::string_view json_kind(const json::Value& value) {
  if (value.is_boolean()) return "a boolean";
  if (value.is_number()) return "a number";
  if (value.is_string()) return "a string";
  if (value.is_array()) return "an array";
  return "an object";
}

// Gives each failure of a step the same error type, carrying the step's number from 1.
OVRAError in_step(std::int16_t step, std::string text) { return error::InvalidStepOptions{step, std::move(text)}; }

// The model a step names must exist and serve the step; a KnowledgeBase step's encoder and a
// summarizer are assembled and dropped, an OCR adapter stays in the model cache.
std::expected<void, OVRAError> check_model(std::int16_t step, const PipelineStepOperationConfig& config) {
  // The variant's alternative decides which check runs; an operation with no branch here passes.
  // The first failure is returned with the step's number attached.
  const auto& v = config.variant();
  if (const auto* kb = std::get_if<KnowledgeBaseEmbeddingConfig>(&v)) {
    if (auto ok = kb->validate_model(); !ok) return std::unexpected(in_step(step, ok.error().nested_message()));
  } else if (const auto* ocr = std::get_if<PerformOcrConfig>(&v)) {
    if (auto ok = ocr->validate_model(); !ok) return std::unexpected(in_step(step, ok.error().message()));
  } else if (const auto* summarize = std::get_if<SummarizeTextConfig>(&v)) {
    if (auto ok = SummarizeTextConfig::validate_model(summarize->model); !ok)
      return std::unexpected(in_step(step, ok.error().nested_message()));
  }
  return {};
}

// An enabled intermediate destination resolved like a pipeline destination, in the source schema
// when the name has none. A name the destination rules refuse (an existing table, a name that is
// not a plain identifier) fails the step: left out, the step would never keep its output.
std::expected<std::optional<PipelineDestination>, OVRAError> resolve_intermediate(
    std::int16_t step, const std::string& pipeline_name, const std::string& source_schema,
    const IntermediateDestinationConfig& config) {
  using Out = std::optional<PipelineDestination>;
  // A disabled destination is dropped before its name is looked at, so a bad name causes no error
  // while enabled is false.
  if (!config.enabled) return Out();
  // Without a name of its own, step 2 of pipeline docs writes to pipeline_docs_step_2. The step
  // number keeps the default names within one pipeline distinct.
  const std::string name = config.destination ? *config.destination : std::format("pipeline_{}_step_{}", pipeline_name, step);
  auto parsed = parse_destination(name, source_schema, pipeline_name, false);
  if (!parsed) return std::unexpected(in_step(step, parsed.error().nested_message()));
  // A volume is known by schema and name alone. A table also gets its two column names, which are
  // fixed here and cannot be chosen in the options.
  if (parsed->kind == PipelineDestinationType::Volume) return Out(PipelineDestinationVolume{parsed->schema, parsed->name});
  return Out(PipelineDestinationTable{parsed->schema, parsed->name, "source_id", "value"});
}

}  // namespace

// Returns the step numbers that lie between the first and the last given step but were left out.
// With steps 1, 3 and 5 given the result is 2 and 4; empty slots after the last given step are no
// gap.
std::vector<std::int16_t> missing_steps(const StepSlots& slots) {
  std::vector<std::int16_t> given;
  for (std::size_t i = 0; i < slots.size(); ++i)
    if (slots[i].operation) given.push_back(static_cast<std::int16_t>(i + 1));
  std::vector<std::int16_t> missing;
  // The early return is needed because front() and back() are undefined on an empty vector.
  if (given.empty()) return missing;
  // Step numbers count from 1 and slots from 0, hence the k - 1.
  for (std::int16_t k = given.front(); k <= given.back(); ++k)
    if (!slots[k - 1].operation) missing.push_back(k);
  return missing;
}

std::expected<std::optional<IntermediateDestinationConfig>, OVRAError> take_intermediate_destination(
    json::Value& options) {
  using Out = std::optional<IntermediateDestinationConfig>;
  // Options that are not an object are left untouched and count as having no destination; the
  // reading of the operation's record that follows then judges them.
  if (!options.is_object()) return Out();
  auto found = options.find(INTERMEDIATE_KEY);
  if (found == options.end()) return Out();
  // The value is moved out before the erase, which destroys the element and makes the iterator
  // unusable.
  json::Value value = std::move(*found);
  options.erase(INTERMEDIATE_KEY);
  // An explicit null means the same as an absent key, but only after the erase, so that the key is
  // gone from the options in this case too.
  if (value.is_null()) return Out();
  if (!value.is_object())
    return std::unexpected(OVRAError(error::InvalidParameters{std::format(
        "intermediate_destination must be an object with keys 'enabled' and optionally 'destination'; got {}",
        json_kind(value))}));
  auto config = strict_from_value<IntermediateDestinationConfig>(value);
  if (!config) return std::unexpected(std::move(config.error()));
  return Out(std::move(*config));
}

std::expected<std::vector<PipelineStep>, OVRAError> create_validated_steps(const std::string& pipeline_name,
                                                                         const std::string& source_schema,
                                                                         const StepSlots& slots) {
  // Gaps are refused before any options are read or models assembled, so this cheap check comes
  // ahead of the costly ones.
  if (auto missing = missing_steps(slots); !missing.empty())
    return std::unexpected(OVRAError(error::MissingStep{std::move(missing)}));

  std::vector<PipelineStep> steps;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i].operation) continue;
    const auto k = static_cast<std::int16_t>(i + 1);
    // A copy, because the slots are const and the next call removes a key from the options.
    json::Value options = slots[i].options;
    // Must run before from_json, which would otherwise meet a key that is not part of the
    // operation's record.
    auto intermediate = take_intermediate_destination(options);
    if (!intermediate) return std::unexpected(in_step(k, intermediate.error().nested_message()));
    auto config = PipelineStepOperationConfig::from_json(*slots[i].operation, std::move(options));
    if (!config) return std::unexpected(in_step(k, config.error().nested_message()));
    if (auto ok = check_model(k, *config); !ok) return std::unexpected(std::move(ok.error()));
    std::optional<PipelineDestination> destination;
    // The outer expected was checked above; this tests the optional inside it. Resolving comes
    // last, after the options and the model were accepted.
    if (*intermediate) {
      auto resolved = resolve_intermediate(k, pipeline_name, source_schema, **intermediate);
      if (!resolved) return std::unexpected(std::move(resolved.error()));
      destination = std::move(*resolved);
    }
    // The pipeline id is 0 at this point. insert_step_row writes the field as it finds it, so the
    // caller has to set the real id before storing the step.
    steps.push_back(PipelineStep{0, k, std::move(*config), std::move(destination)});
  }
  // A warning only: the steps are still returned and the last one keeps its destination. With no
  // step given, the list is empty and no error is raised, hence the test before back().
  if (!steps.empty() && steps.back().intermediate_destination)
    pg::report(WARNING, ERRCODE_WARNING, "The last step in the pipeline has an intermediate destination specified.");
  return steps;
}

// Stores one step as one row. The operation and the destination type travel as text and are cast
// to their enum types in the statement, so no enum oid has to be looked up here.
std::expected<void, OVRAError> insert_step_row(const PipelineStep& step) {
  static constexpr const char* sql =
      "INSERT INTO ovra.pipeline_step (pipeline_id, step_order, operation, options, destination_type, destination_schema,"
      " destination, destination_key_column, destination_data_column)"
      " VALUES ($1, $2, $3::ovra.PipelineStepOperation, $4, $5::ovra.PipelineDestinationType, $6, $7, $8, $9)";
  const pg::SpiParam null_text{TEXTOID, Datum(0), true};
  // The array follows $1 to $9 in order. The five destination parameters start as typed NULLs, and
  // a step without an intermediate destination stores them that way.
  pg::SpiParam params[9] = {{INT4OID, Int32GetDatum(step.pipeline_id)},
                            {INT2OID, Int16GetDatum(step.step_order)},
                            {TEXTOID, pg::text_datum(to_string(step.config.operation()))},
                            {JSONBOID, pg::value_to_jsonb(step.config.get_config_json())},
                            null_text, null_text, null_text, null_text, null_text};
  auto text = [](const std::string& s) { return pg::SpiParam{TEXTOID, pg::text_datum(s)}; };
  if (step.intermediate_destination) {
    if (const auto* table = std::get_if<PipelineDestinationTable>(&*step.intermediate_destination)) {
      params[4] = text("Table");
      params[5] = text(table->schema);
      params[6] = text(table->table);
      params[7] = text(table->key_column);
      params[8] = text(table->data_column);
    } else if (const auto* volume = std::get_if<PipelineDestinationVolume>(&*step.intermediate_destination)) {
      // A volume has no columns, so $8 and $9 stay NULL; this is how its row differs from a
      // table's besides the type.
      params[4] = text("Volume");
      params[5] = text(volume->schema);
      params[6] = text(volume->volume);
    }
  }
  pg::Spi spi;
  // Any code other than SPI_OK_INSERT is returned as an error holding the code's name, not its
  // number.
  if (int rc = spi.execute(sql, params); rc != SPI_OK_INSERT)
    return std::unexpected(OVRAError(pg::SpiError::result(SPI_result_code_string(rc))));
  return {};
}

}  // namespace ovra
