// The knowledge-base registry operations of pipelines.
#include "pipeline/kb_registry.hpp"

#include "pg/jsonb.hpp"
#include "pg/report.hpp"
#include "pg/spi_row.hpp"
#include "pipeline/catalog_sql.hpp"
#include "pipeline/registry_values.hpp"
#include "pipeline/vector_index.hpp"
#include "pipeline_common/enum_sql.hpp"
#include "sql_utility.hpp"

#include <format>

namespace ovra {
namespace {

using namespace catalog_sql;

// Names the value type T at the call, so each early return becomes the right std::expected; taking
// OVRAError by value lets callers pass a bare error such as error::StringParse.
template <class T>
std::expected<T, OVRAError> fail(OVRAError e) {
  return std::unexpected(std::move(e));
}

// Expects the enum's label as text, which is why the queries here cast distance_operator to text;
// a label that parse_label does not accept becomes a StringParse error naming the column.
std::expected<DistanceOperator, OVRAError> parse_distance(const std::string& text) {
  auto op = parse_label<DistanceOperator>(text);
  if (!op) return fail<DistanceOperator>(error::StringParse{"distance_operator", op.error().message()});
  return *op;
}

}  // namespace

// No row is a successful, empty answer, so callers have to test both the expected and the optional
// inside it.
std::expected<std::optional<ExistingKbInfo>, OVRAError> find_existing_kb_by_destination(const std::string& schema,
                                                                                       const std::string& table) {
  using Out = std::optional<ExistingKbInfo>;
  pg::Spi spi;
  const pg::SpiParam params[] = {text_param(schema), text_param(table)};
  if (auto ok = run(spi,
                    "SELECT id, model_name, distance_operator::pg_catalog.text AS distance_operator, vector_index"
                    " FROM ovra.knowledge_base_registry WHERE vector_schema OPERATOR(pg_catalog.=) $1"
                    " AND vector_table OPERATOR(pg_catalog.=) $2",
                    // A fresh snapshot: a creator that waited for another one at this destination
                    // must see the row that one committed meanwhile.
                    params, false);
      !ok)
    return fail<Out>(std::move(ok.error()));
  if (spi.rows() == 0) return Out();
  // One row is enough: the ON CONFLICT (vector_schema, vector_table) in register_new_kb needs a
  // unique index on that pair, so a destination has at most one entry.
  const pg::SpiRow row{SPI_tuptable->vals[0], SPI_tuptable->tupdesc};
  return spi.in_own_memory([&]() -> std::expected<Out, OVRAError> {
    auto id = get_row_value<std::int32_t>(row, "id");
    if (!id) return fail<Out>(std::move(id.error()));
    auto model = get_row_value<std::string>(row, "model_name");
    if (!model) return fail<Out>(std::move(model.error()));
    auto op_text = get_row_value<std::string>(row, "distance_operator");
    if (!op_text) return fail<Out>(std::move(op_text.error()));
    auto op = parse_distance(*op_text);
    if (!op) return fail<Out>(std::move(op.error()));
    auto index = get_row_value_optional<json::Value>(row, "vector_index");
    if (!index) return fail<Out>(std::move(index.error()));
    ExistingKbInfo info;
    info.id = *id;
    info.model_name = std::move(*model);
    info.distance_operator = *op;
    // A stored NULL becomes {} here, so join_existing and resolve_from_kb_marker always get a JSON
    // value to compare or copy.
    info.vector_index = *index ? std::move(**index) : json::Value::object();
    return Out(std::move(info));
  });
}

// Works in three steps: insert unless the destination is taken, read the id back, link the
// pipeline. The link is made even when the row was already there, and without comparing settings;
// register_knowledge_base_if_needed does that afterwards when `inserted` is false.
std::expected<RegisteredKb, OVRAError> register_new_kb(const std::string& vector_schema,
                                                       const std::string& vector_table,
                                                       const std::string& model_name,
                                                       DistanceOperator distance_operator,
                                                       const std::optional<json::Value>& vector_index,
                                                       std::int32_t pipeline_id) {
  RegisteredKb out;
  {
    // The block ends this SPI object's lifetime before attach_pipeline_to_kb opens its own; only
    // `out` is carried past it.
    pg::Spi spi;
    // The default is written out into the row, so a knowledge base registered without an index
    // choice shows the concrete index instead of NULL.
    const json::Value index = vector_index ? *vector_index : default_vector_index_json();
    const pg::SpiParam insert[] = {text_param(vector_schema), text_param(vector_table), text_param(model_name),
                                   text_param(to_string(distance_operator)), {JSONBOID, pg::value_to_jsonb(index)}};
    if (auto ok = run(spi,
                      "INSERT INTO ovra.knowledge_base_registry"
                      " (vector_schema, vector_table, model_name, distance_operator, vector_index)"
                      " VALUES ($1, $2, $3, $4::ovra.DistanceOperator, $5)"
                      " ON CONFLICT (vector_schema, vector_table) DO NOTHING",
                      insert, false);
        !ok)
      return fail<RegisteredKb>(std::move(ok.error()));
    // The row count of the INSERT tells the two cases apart: 1 when this call added the row, 0
    // when ON CONFLICT skipped it. It has to be read before the next statement replaces it.
    out.inserted = spi.rows() == 1;
    const pg::SpiParam at[] = {text_param(vector_schema), text_param(vector_table)};
    // A separate SELECT, because an INSERT skipped by DO NOTHING would return no id. It runs
    // read-write so that it sees the row inserted just above.
    if (auto ok = run(spi,
                      "SELECT id FROM ovra.knowledge_base_registry WHERE vector_schema OPERATOR(pg_catalog.=) $1"
                      " AND vector_table OPERATOR(pg_catalog.=) $2",
                      at, false);
        !ok)
      return fail<RegisteredKb>(std::move(ok.error()));
    // Without this check the row access below would read past an empty result.
    if (spi.rows() == 0)
      return fail<RegisteredKb>(error::QueryReturnedNull{"SELECT from knowledge_base_registry after upsert"});
    const pg::SpiRow row{SPI_tuptable->vals[0], SPI_tuptable->tupdesc};
    auto id = get_row_value<std::int32_t>(row, "id");
    if (!id) return fail<RegisteredKb>(std::move(id.error()));
    out.id = *id;
  }
  if (auto ok = attach_pipeline_to_kb(out.id, pipeline_id); !ok) return fail<RegisteredKb>(std::move(ok.error()));
  return out;
}

// ON CONFLICT without a target covers every unique constraint of the table, so repeating a link is
// harmless. That happens when register_new_kb finds a row already there: it links the pipeline,
// and join_existing then attaches it again.
std::expected<void, OVRAError> attach_pipeline_to_kb(std::int32_t kb_id, std::int32_t pipeline_id) {
  pg::Spi spi;
  const pg::SpiParam params[] = {int4_param(kb_id), int4_param(pipeline_id)};
  return run(spi, "INSERT INTO ovra.knowledge_base_pipeline (kb_id, pipeline_id) VALUES ($1, $2) ON CONFLICT DO NOTHING",
             params, false);
}

// Has to run before the config is used for embedding or registration: until then `model` may be
// unset, which to_embedding_config rejects and join_existing turns into an empty model name.
std::expected<void, OVRAError> resolve_from_kb_marker(KnowledgeBaseFullConfig& config, const std::string& schema,
                                                      const std::string& table) {
  if (!config.from_kb) return {};
  auto kb = find_existing_kb_by_destination(schema, table);
  if (!kb) return std::unexpected(std::move(kb.error()));
  if (!*kb)
    return std::unexpected(OVRAError(error::InvalidParameters{
        std::format("knowledge_base_config_from_kb() used but no KB exists at \"{}.{}\"", schema, table)}));
  // Model and distance operator are overwritten even if the caller gave them; a vector index given
  // by the caller is kept.
  config.model = (*kb)->model_name;
  config.distance_operator = (*kb)->distance_operator;
  if (!config.vector_index) config.vector_index = (*kb)->vector_index;
  return {};
}

// The order matters: the table's name is read through the link, then the vectors go, then the
// link, and the registry row last, once the count shows no pipeline left.
std::expected<bool, OVRAError> cleanup_pipeline_from_kb(std::int32_t pipeline_id, const std::string& pipeline_name) {
  std::int32_t kb_id = 0;
  std::string schema, table;
  std::int64_t remaining = 0;
  {
    pg::Spi spi;
    const pg::SpiParam pipeline[] = {int4_param(pipeline_id)};
    if (auto ok = run(spi,
                      "SELECT l.kb_id, r.vector_schema, r.vector_table FROM ovra.knowledge_base_pipeline l"
                      " JOIN ovra.knowledge_base_registry r ON l.kb_id OPERATOR(pg_catalog.=) r.id"
                      " WHERE l.pipeline_id OPERATOR(pg_catalog.=) $1",
                      pipeline, read_only_now());
        !ok)
      return fail<bool>(std::move(ok.error()));
    // A pipeline without a link also answers false, so false alone does not prove that a registry
    // row was deleted.
    if (spi.rows() == 0) return false;
    const pg::SpiRow row{SPI_tuptable->vals[0], SPI_tuptable->tupdesc};
    auto id = get_row_value<std::int32_t>(row, "kb_id");
    if (!id) return fail<bool>(std::move(id.error()));
    auto s = get_row_value<std::string>(row, "vector_schema");
    if (!s) return fail<bool>(std::move(s.error()));
    auto t = get_row_value<std::string>(row, "vector_table");
    if (!t) return fail<bool>(std::move(t.error()));
    // Copied into variables outside the block, since the following statements replace SPI_tuptable
    // and the reports below still need the names.
    kb_id = *id;
    schema = std::move(*s);
    table = std::move(*t);

    // A table name cannot be a query parameter, so it is quoted into the text; the pipeline id
    // stays a parameter. Only this pipeline's rows go, as others may share the table.
    const std::string delete_vectors =
        std::format("DELETE FROM {} WHERE pipeline_id OPERATOR(pg_catalog.=) $1", quote_qualified(schema, table));
    if (auto ok = run(spi, delete_vectors.c_str(), pipeline, false); !ok) return fail<bool>(std::move(ok.error()));
    const pg::SpiParam link[] = {int4_param(kb_id), int4_param(pipeline_id)};
    if (auto ok = run(spi,
                      "DELETE FROM ovra.knowledge_base_pipeline WHERE kb_id OPERATOR(pg_catalog.=) $1"
                      " AND pipeline_id OPERATOR(pg_catalog.=) $2",
                      link, false);
        !ok)
      return fail<bool>(std::move(ok.error()));
    // Read-write, so that the count sees the link just deleted.
    const pg::SpiParam kb[] = {int4_param(kb_id)};
    // The cast to int4 matches the std::int32_t read below. With three pipelines linked at the
    // start, the count is now 2 and the registry row stays; with one, it is 0 and the row is
    // deleted.
    if (auto ok = run(spi,
                      "SELECT pg_catalog.count(*)::pg_catalog.int4 AS remaining FROM ovra.knowledge_base_pipeline"
                      " WHERE kb_id OPERATOR(pg_catalog.=) $1",
                      kb, false);
        !ok)
      return fail<bool>(std::move(ok.error()));
    if (spi.rows() > 0) {
      const pg::SpiRow count_row{SPI_tuptable->vals[0], SPI_tuptable->tupdesc};
      auto count = get_row_value_optional<std::int32_t>(count_row, "remaining");
      if (!count) return fail<bool>(std::move(count.error()));
      remaining = count->value_or(0);
    }
    if (remaining == 0)
      if (auto ok = run(spi, "DELETE FROM ovra.knowledge_base_registry WHERE id OPERATOR(pg_catalog.=) $1", kb, false);
          !ok)
        return fail<bool>(std::move(ok.error()));
  }
  // The vector table itself is not dropped here; the result tells the caller whether it is still
  // in use.
  if (remaining > 0) {
    pg::report(INFO, ERRCODE_SUCCESSFUL_COMPLETION,
               std::format("Detached pipeline \"{}\" from knowledge base \"{}.{}\" ({} pipelines remain)", pipeline_name,
                           schema, table, remaining));
    return true;
  }
  pg::report(INFO, ERRCODE_SUCCESSFUL_COMPLETION,
             std::format("Deleted knowledge base \"{}.{}\" (last pipeline removed)", schema, table));
  return false;
}

// The outer SELECT gives exactly one row even when the pipeline has no link, with NULL as its
// value. A failed query and a missing knowledge base therefore arrive separately, the second as an
// empty optional that becomes a Generic error.
std::expected<DistanceOperator, OVRAError> lookup_kb_distance_operator_for_pipeline(std::int32_t pipeline_id) {
  const pg::SpiParam params[] = {int4_param(pipeline_id)};
  auto text = spi_get_one_with_args_readonly<std::string>(
      "SELECT (SELECT r.distance_operator::pg_catalog.text FROM ovra.knowledge_base_pipeline l"
      " JOIN ovra.knowledge_base_registry r ON l.kb_id OPERATOR(pg_catalog.=) r.id"
      " WHERE l.pipeline_id OPERATOR(pg_catalog.=) $1 LIMIT 1)",
      params);
  if (!text) return fail<DistanceOperator>(OVRAError(std::move(text.error())));
  if (!*text)
    return fail<DistanceOperator>(
        error::Generic{std::format("No KB found for pipeline {} when looking up distance_operator", pipeline_id)});
  return parse_distance(**text);
}

}  // namespace ovra
