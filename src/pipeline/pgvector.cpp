// pgvector's schema, read from pg_extension.
#include "pipeline/pgvector.hpp"

#include "pipeline/catalog_sql.hpp"
#include "sql_utility.hpp"

namespace ovra {

// The subquery stands in a SELECT without FROM, so one row comes back in any case and a missing
// extension shows as NULL in it, not as an empty result.
std::expected<std::string, OVRAError> pgvector_schema() {
  auto schema = spi_get_one_readonly<std::string>(
      "SELECT (SELECT n.nspname::pg_catalog.text FROM pg_catalog.pg_extension e"
      " JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) e.extnamespace"
      " WHERE e.extname OPERATOR(pg_catalog.=) 'vector')");
  if (!schema) return std::unexpected(OVRAError(std::move(schema.error())));
  // The check before this one catches a failed query; this one catches the NULL of an absent
  // extension.
  if (!*schema) return std::unexpected(OVRAError(error::Generic{"the KnowledgeBase step needs the extension \"vector\""}));
  return std::move(**schema);
}

std::expected<std::string, OVRAError> pgvector_qualified(std::string_view name) {
  auto schema = pgvector_schema();
  if (!schema) return std::unexpected(std::move(schema.error()));
  return catalog_sql::quote_qualified(*schema, std::string(name));
}

}  // namespace ovra
