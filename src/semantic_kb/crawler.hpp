// The catalogue crawler of semantic knowledge bases: the tables and views of chosen schemas, their
// columns and comments, embedded with the knowledge base's model and written to its metadata
// table. Everything runs in the calling backend and transaction; nothing here commits.
#pragma once

#include "common/semantic_kb/semantic_kb.hpp"
#include "error.hpp"

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovra::semantic_kb {

// `ovra_internal.` and the quoted metadata table name of the knowledge base.
std::string metadata_table_sql(std::string_view kb_name);

// pgvector's type, qualified by the schema of its extension.
std::expected<std::string, OVRAError> vector_type_sql();

struct RelationListing {
  std::string name;
  std::optional<std::string> comment;
};

// The relations of one kind ('r' or 'v') of the schema named exactly `schema`, by name.
std::expected<std::vector<RelationListing>, OVRAError> get_relations(std::string_view schema, char kind);

// The live columns of the relation in attnum order; a relation that no longer exists has none.
std::expected<std::vector<SchemaMetadataEntry>, OVRAError> get_columns(std::string_view schema,
                                                                       std::string_view relation);

class RowInserter;

// `rows`, when given, is the insert statement of the knowledge base, planned once for a whole crawl.
std::expected<void, OVRAError> crawl_relation(std::string_view kb, std::string_view model, std::string_view schema,
                                              std::string_view relation, std::optional<std::string> comment,
                                              EntityType type, RowInserter* rows = nullptr);

// The tables, then the views, of each schema in order. The rows of several relations are embedded
// together (one batch of definitions and one of comments for up to 512 rows or 4 MB of text).
std::expected<void, OVRAError> crawl_schemas(std::string_view kb, std::string_view model,
                                             std::span<const std::string> schemas);

std::expected<void, OVRAError> delete_relation_metadata(std::string_view kb, std::string_view schema,
                                                        std::string_view relation);

// Deletes the relation's rows, then crawls it again when it is still a table or a view.
std::expected<void, OVRAError> recrawl_relation(std::string_view kb, std::string_view model, std::string_view schema,
                                                std::string_view relation);

// Deletes the rows of every relation that is no longer a table or a view of the catalogue under
// its recorded names (renamed, moved or dropped behind the knowledge base's back).
std::expected<void, OVRAError> delete_vanished_relations(std::string_view kb);

// Embeds `texts` with the model's document side, one vector per text, in order.
std::expected<std::vector<std::vector<float>>, OVRAError> embed_texts(std::string_view model,
                                                                      std::span<const std::string_view> texts);

}  // namespace ovra::semantic_kb
