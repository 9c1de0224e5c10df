// The vector index of a knowledge base's table: the option read, checked and turned into DDL.
#include "pipeline/vector_index_ddl.hpp"

#include "pg/jsonb.hpp"
#include "pg/subtransaction.hpp"
#include "pipeline/catalog_sql.hpp"
#include "pipeline/pgvector.hpp"
#include "pipeline/vector_index.hpp"
#include "pipeline/vector_index_statements.hpp"
#include "sql_utility.hpp"

#include <format>

namespace ovra {
namespace {

using namespace catalog_sql;

std::unexpected<OVRAError> config_error(const OVRAError& inner) {
  return std::unexpected(OVRAError(error::Generic{"vector index config error: " + inner.message()}));
}

// The first column of the first row as JSON; none when there is no row or it is NULL.
std::expected<std::optional<json::Value>, OVRAError> one_json(const char* sql, std::int32_t pipeline_id) {
  using Out = std::optional<json::Value>;
  pg::Spi spi;
  const pg::SpiParam params[] = {int4_param(pipeline_id)};
  if (auto ok = run(spi, sql, params, read_only_now()); !ok) return std::unexpected(std::move(ok.error()));
  if (spi.rows() == 0) return Out();
  bool is_null = false;
  const Datum d = pg::call([&] { return SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &is_null); });
  if (is_null) return Out();
  auto value = spi.in_own_memory([&] { return pg::jsonb_to_value(d); });
  if (!value) return std::unexpected(OVRAError(std::move(value.error())));
  return Out(std::move(*value));
}

std::expected<json::Value, OVRAError> fetch_option(std::int32_t pipeline_id) {
  auto linked = one_json(
      "SELECT pg_catalog.jsonb_build_object('vector_index', kb.vector_index) FROM ovra.knowledge_base_pipeline kbp"
      " JOIN ovra.knowledge_base_registry kb ON kbp.kb_id OPERATOR(pg_catalog.=) kb.id"
      " WHERE kbp.pipeline_id OPERATOR(pg_catalog.=) $1 LIMIT 1",
      pipeline_id);
  if (!linked) return std::unexpected(OVRAError(error::Generic{"failed to load KB vector_index: " + linked.error().message()}));
  if (*linked) return std::move(**linked);
  auto step = one_json(
      "SELECT options FROM ovra.pipeline_step WHERE pipeline_id OPERATOR(pg_catalog.=) $1"
      " AND operation OPERATOR(pg_catalog.=) 'KnowledgeBase'::ovra.PipelineStepOperation LIMIT 1",
      pipeline_id);
  if (!step) return std::unexpected(OVRAError(error::Generic{"failed to load KB step options: " + step.error().message()}));
  if (!*step) return std::unexpected(OVRAError(error::Generic{std::format("KB options not found for pipeline {}", pipeline_id)}));
  return std::move(**step);
}

std::expected<VectorIndexConfig, OVRAError> choose_config(const json::Value& v) {
  if (auto parsed = VectorConfigParser::parse_from_json_value(v)) return std::move(*parsed);
  auto legacy = VectorConfigParser::parse_from_legacy_format(v);
  if (legacy) return std::move(*legacy);
  const json::Value* inner = &v;
  if (v.is_object())
    if (auto it = v.find("vector_index"); it != v.end()) inner = &*it;
  if (inner->is_null() || (inner->is_object() && inner->empty())) return VectorIndexConfig{};
  return config_error(legacy.error());
}

// An index of that name in the table's schema must be this table's, or nothing of it is touched.
// Whether the index already exists on the table; a relation of its name that is something else
// is an error.
std::expected<bool, OVRAError> check_index_name(const std::string& schema, const std::string& table,
                                                const std::string& index) {
  const pg::SpiParam params[] = {text_param(schema), text_param(index), text_param(quote_qualified(schema, table))};
  // NULL: no relation of the name; true: the table's index; false: something else.
  auto found = spi_get_one_with_args_readonly<bool>(
      "SELECT (SELECT i.indrelid IS NOT NULL AND i.indrelid OPERATOR(pg_catalog.=) pg_catalog.to_regclass($3)"
      " FROM pg_catalog.pg_class c"
      " JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) c.relnamespace"
      " LEFT JOIN pg_catalog.pg_index i ON i.indexrelid OPERATOR(pg_catalog.=) c.oid"
      " WHERE n.nspname OPERATOR(pg_catalog.=) $1 AND c.relname OPERATOR(pg_catalog.=) $2)",
      params);
  if (!found) return std::unexpected(OVRAError(std::move(found.error())));
  if (!*found) return false;
  if (!**found)
    return std::unexpected(OVRAError(error::Generic{std::format(
        "vector index config error: relation \"{}\" exists and is not the vector index of {}.{}", index, schema, table)}));
  return true;
}

bool must_propagate(const pg::ServerError& e) {
  // A cancel, a statement timeout or a shutdown is the server's to report.
  return ERRCODE_TO_CATEGORY(e.sqlstate()) == ERRCODE_OPERATOR_INTERVENTION ||
         ERRCODE_TO_CATEGORY(e.sqlstate()) == ERRCODE_INSUFFICIENT_RESOURCES;
}

// The DDL in a subtransaction of its own: a failure (an index method that is not installed, a
// bad option) becomes SpiError with the server's text, and a DROP is undone with a failed CREATE.
std::expected<void, OVRAError> run_ddl(const std::optional<std::string>& drop, const std::string& create) {
  try {
    pg::in_subtransaction([&] {
      pg::Spi spi;
      if (drop) spi.execute(drop->c_str());
      spi.execute(create.c_str());
    });
  } catch (const pg::ServerError& e) {
    if (must_propagate(e)) throw;
    const char* message = e.data() && e.data()->message ? e.data()->message : "unknown server error";
    return std::unexpected(OVRAError(pg::SpiError::result(message)));
  }
  return {};
}

}  // namespace

std::expected<std::int32_t, OVRAError> get_vector_column_dimensions(const std::string& schema,
                                                                   const std::string& table,
                                                                   const std::string& column) {
  const pg::SpiParam params[] = {text_param(quote_qualified(schema, table)), text_param(column)};
  std::optional<std::int64_t> found;
  {
    // A fresh snapshot, as for the registry look-up: the table may have been committed by the
    // creator this transaction waited for.
    pg::Spi spi;
    if (auto ok = run(spi,
                      "SELECT atttypmod::pg_catalog.int8 FROM pg_catalog.pg_attribute"
                      " WHERE attrelid OPERATOR(pg_catalog.=) $1::pg_catalog.regclass"
                      " AND attname OPERATOR(pg_catalog.=) $2 AND NOT attisdropped",
                      params, false);
        !ok)
      return std::unexpected(std::move(ok.error()));
    if (spi.rows() > 0)
      if (auto text = spi.text(0, 1)) found = std::stoll(*text);
  }
  if (!found)
    return std::unexpected(
        OVRAError(error::Generic{std::format("Failed to resolve vector column dimensions for {}.{}.{}", schema, table, column)}));
  if (*found <= 0)
    return std::unexpected(OVRAError(error::Generic{std::format(
        "Invalid or unknown vector column dimensions (atttypmod={}) for {}.{}.{}. Ensure the column is declared as "
        "vector(N) with a positive dimension.",
        *found, schema, table, column)}));
  return static_cast<std::int32_t>(*found);
}

std::expected<void, OVRAError> ensure_vector_index(std::int32_t pipeline_id, const std::string& schema,
                                                   const std::string& table, const std::string& column,
                                                   DistanceOperator distance_operator) {
  auto option = fetch_option(pipeline_id);
  if (!option) return std::unexpected(std::move(option.error()));
  auto config = choose_config(*option);
  if (!config) return std::unexpected(std::move(config.error()));
  if (auto ok = check_index_parameters(config->index, distance_operator); !ok) return config_error(ok.error());

  const bool halfvec = config->vector_data_type == VectorDataType::Halfvec;
  std::int32_t dimensions = 0;
  if (halfvec) {
    auto d = get_vector_column_dimensions(schema, table, column);
    if (!d) return config_error(d.error());
    dimensions = *d;
  }
  // Hamming and Jaccard fail here whatever the kind, Disabled included.
  auto opclass = vector_operator_class(distance_operator, config->vector_data_type);
  if (!opclass) return config_error(opclass.error());
  if (std::holds_alternative<index_type::Disabled>(config->index.kind)) return {};

  // pgvector's objects by its own schema: a caller's search_path may hold look-alikes.
  auto qualified_opclass = pgvector_qualified(*opclass);
  if (!qualified_opclass) return std::unexpected(std::move(qualified_opclass.error()));
  std::string expression = quote_ident(column);
  if (halfvec) {
    auto type = pgvector_qualified("halfvec");
    if (!type) return std::unexpected(std::move(type.error()));
    expression = std::format("({}::{}({}))", expression, *type, dimensions);
  }
  const std::string index = vector_index_name(table);
  VectorIndexNames names{quote_ident(index), quote_qualified(schema, table),
                         std::format("{} {}", expression, *qualified_opclass)};
  auto create = create_vector_index_statement(config->index, names, [](std::string_view t) { return quote_literal(t); });
  if (!create) return {};
  auto exists = check_index_name(schema, table, index);
  if (!exists) return std::unexpected(std::move(exists.error()));
  const bool rebuilt = index_is_rebuilt(config->index);
  // An index kept as it is needs no statement (whose IF NOT EXISTS would only say so in a NOTICE).
  if (*exists && !rebuilt) return {};
  std::optional<std::string> drop;
  if (rebuilt) drop = "DROP INDEX IF EXISTS " + quote_qualified(schema, index);
  return run_ddl(drop, *create);
}

}  // namespace ovra
