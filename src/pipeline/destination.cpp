// Destinations of pipelines: the destination text split by the server's identifier parser, checked
// as plain identifiers, and told apart as volume or table.
#include "pipeline/destination.hpp"

#include "pipeline/catalog_sql.hpp"
#include "sql_utility.hpp"

#include <format>
#include <stdexcept>
#include <vector>

namespace ovra {
namespace {

using namespace catalog_sql;

constexpr std::size_t max_identifier_bytes = NAMEDATALEN - 1;

std::expected<bool, OVRAError> ask(const char* sql, const std::string& a, const std::string& b) {
  const pg::SpiParam params[] = {text_param(a), text_param(b)};
  auto answer = spi_get_one_with_args_readonly<bool>(sql, params);
  if (!answer) return std::unexpected(OVRAError(std::move(answer.error())));
  return *answer && **answer;
}

// The parts of a qualified identifier in order; none of them NULL unless the server says so.
std::vector<std::optional<std::string>> split_identifier(const std::string& text) {
  pg::Spi spi;
  const pg::SpiParam params[] = {text_param(text)};
  spi.execute(
      "SELECT u.part FROM pg_catalog.unnest(pg_catalog.parse_ident($1)) WITH ORDINALITY AS u(part, n) ORDER BY u.n",
      params, true);
  std::vector<std::optional<std::string>> parts;
  for (uint64 i = 0; i < spi.rows(); ++i) parts.push_back(spi.text(i, 1));
  return parts;
}

}  // namespace

std::expected<ParsedDestination, OVRAError> parse_destination(const std::optional<std::string>& destination,
                                                              const std::string& source_schema,
                                                              const std::string& pipeline_name,
                                                              bool allow_knowledge_base_table) {
  // The default names the source's schema as the catalogue spells it: quoted, so that parsing gives
  // it back unchanged instead of folding it into another schema's name.
  const std::string text =
      destination ? *destination : quote_qualified(source_schema, std::format("pipeline_{}", pipeline_name));
  auto parts = split_identifier(text);
  for (const auto& p : parts)
    if (!p) throw std::logic_error("Invalid destination identifier format");
  ParsedDestination out;
  if (parts.size() == 1) {
    out.schema = source_schema;
    out.name = *parts[0];
  } else if (parts.size() == 2) {
    out.schema = *parts[0];
    out.name = *parts[1];
  } else {
    throw std::logic_error("Invalid destination identifier format");
  }
  if (auto ok = validate_unquoted_identifier(out.schema, "Destination schema"); !ok)
    return std::unexpected(OVRAError(std::move(ok.error())));
  if (auto ok = validate_unquoted_identifier(out.name, "Destination table"); !ok)
    return std::unexpected(OVRAError(std::move(ok.error())));
  // The identifier parser keeps long names whole, but the server would cut them when the table is
  // made, and the registry would then name a table that does not exist.
  for (const auto& [label, part] : {std::pair{"Destination schema", &out.schema}, std::pair{"Destination table", &out.name}})
    if (part->size() > max_identifier_bytes)
      return std::unexpected(OVRAError(error::Generic{std::format(
          "{} name '{}' is longer than {} bytes, the server's limit for identifiers.", label, *part, max_identifier_bytes)}));

  auto volume = ask("SELECT ovra.is_volume($1, $2)", out.schema, out.name);
  if (!volume) return std::unexpected(std::move(volume.error()));
  if (*volume) {
    out.kind = PipelineDestinationType::Volume;
    return out;
  }
  if (auto ok = validate_table_destination(out.schema, out.name, allow_knowledge_base_table); !ok)
    return std::unexpected(std::move(ok.error()));
  out.kind = PipelineDestinationType::Table;
  return out;
}

std::expected<void, OVRAError> validate_table_destination(const std::string& schema, const std::string& table,
                                                          bool allow_knowledge_base_table) {
  // The catalogue, not information_schema.tables: that view hides tables the caller holds no right
  // on, which would pass here and fail later at CREATE TABLE (or worse, be written into).
  const std::string qualified = quote_qualified(schema, table);
  const pg::SpiParam name_param[] = {text_param(qualified)};
  auto exists = spi_get_one_with_args_readonly<bool>("SELECT pg_catalog.to_regclass($1) IS NOT NULL", name_param);
  if (!exists) return std::unexpected(OVRAError(std::move(exists.error())));
  if (!*exists || !**exists) return {};
  if (allow_knowledge_base_table) {
    auto registered = ask(
        "SELECT EXISTS (SELECT 1 FROM ovra.knowledge_base_registry WHERE vector_schema OPERATOR(pg_catalog.=) $1"
        " AND vector_table OPERATOR(pg_catalog.=) $2)",
        schema, table);
    if (!registered) return std::unexpected(std::move(registered.error()));
    if (*registered) return {};
  }
  return std::unexpected(OVRAError(error::DestinationTableAlreadyExists{schema + "." + table}));
}

}  // namespace ovra
