// The runnable of a semantic knowledge base's background pipeline: queued DDL events applied in
// the order their transactions queued them, or a comparison of the stored relations and columns
// with the catalogue for a knowledge base that takes no events.
#include "semantic_kb/runnable.hpp"

#include "semantic_kb/crawler.hpp"
#include "semantic_kb/ddl.hpp"
#include "semantic_kb/registry.hpp"

#include "pg/report.hpp"
#include "pg/subtransaction.hpp"
#include "pipeline/catalog_sql.hpp"
#include "pipeline_exec/sql_values.hpp"

#include <format>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace ovra::semantic_kb {
namespace {

using namespace catalog_sql;

// SPI reports failure through its return code, so the code's symbolic name becomes the error text;
// callers return the result directly from whatever `std::expected` they declare.
std::unexpected<OVRAError> spi_failure(int rc) {
  return std::unexpected(OVRAError(pg::SpiError::result(SPI_result_code_string(rc))));
}

void debug(const std::string& line) { pg::report(DEBUG1, ERRCODE_SUCCESSFUL_COMPLETION, line); }

// The events of one transaction share their change_time; state_id keeps them in the order they
// were queued (a DROP before the CREATE of the same name).
constexpr const char* pending_sql =
    "SELECT state_id, schema_name, relation_name, column_name, event_type FROM ovra_internal.semantic_kb_state"
    " WHERE kb_name = $1 ORDER BY change_time, state_id LIMIT $2";

// One queued row. Only `column` may be absent: `read_events` accepts a null there and rejects one
// in every other field.
struct Event {
  std::int64_t state_id;
  std::string schema, relation;
  std::optional<std::string> column;
  std::string type;
};

// Reads the oldest events into owned strings, so the SPI connection is closed before the caller
// starts applying them.
std::expected<std::vector<Event>, OVRAError> read_events(std::string_view kb) {
  pg::Spi spi;
  const pg::SpiParam params[] = {text_param(kb), int4_param(max_events_per_batch)};
  const int rc = spi.execute(pending_sql, params, read_only_now());
  if (rc != SPI_OK_SELECT) return spi_failure(rc);
  std::vector<Event> out;
  out.reserve(spi.rows());
  for (uint64 i = 0; i < spi.rows(); ++i) {
    // Rows count from 0 but columns from 1, in the order of the SELECT list in `pending_sql`; a
    // change to that list must be matched here.
    auto id = spi.text(i, 1);
    auto schema = spi.text(i, 2);
    auto relation = spi.text(i, 3);
    auto type = spi.text(i, 5);
    // A null in a required field fails the whole read, so no event of the batch is applied.
    if (!id) return std::unexpected(OVRAError(error::MissingValue{"state_id"}));
    if (!schema) return std::unexpected(OVRAError(error::MissingValue{"schema_name"}));
    if (!relation) return std::unexpected(OVRAError(error::MissingValue{"relation_name"}));
    if (!type) return std::unexpected(OVRAError(error::MissingValue{"event_type"}));
    out.push_back({std::stoll(*id), std::move(*schema), std::move(*relation), spi.text(i, 4), std::move(*type)});
  }
  return out;
}

// ERRCODE_TO_CATEGORY keeps only the class of a code: query_canceled (57014) falls into class 57
// and is rethrown, as is out_of_memory (53200) in class 53, while lock_not_available (55P03) is in
// neither and becomes an error value.
bool must_propagate(const pg::ServerError& e) {
  // A cancel, a statement timeout, a termination or exhausted resources are the server's to report.
  return ERRCODE_TO_CATEGORY(e.sqlstate()) == ERRCODE_OPERATOR_INTERVENTION ||
         ERRCODE_TO_CATEGORY(e.sqlstate()) == ERRCODE_INSUFFICIENT_RESOURCES;
}

// Runs `f` in a subtransaction of its own: a server error inside it (a lock, pgvector's dimension
// check after the model changed width) comes back as an error value and undoes only this work.
template <class F>
std::expected<void, OVRAError> contained(F&& f) {
  try {
    return pg::in_subtransaction(f);
  } catch (const pg::ServerError& e) {
    // This must come before the conversion below, or a cancel would turn into an ordinary error
    // value and the server would not see it raised.
    if (must_propagate(e)) throw;
    // The error data or its message can be null, and building a string from a null pointer is
    // undefined.
    const char* message = e.data() && e.data()->message ? e.data()->message : "unknown server error";
    return std::unexpected(OVRAError(pg::SpiError::result(message)));
  }
}

using Key = std::pair<std::string, std::string>;

// The stored relations with the names of their column rows, in one read of the metadata table.
std::expected<std::map<Key, std::set<std::string>>, OVRAError> stored_relations(std::string_view kb) {
  // Null names are read as empty strings, so every row gets a usable key.
  const std::string sql = std::format(
      "SELECT coalesce(schema_name, ''), coalesce(relation_name, ''), column_name FROM {}", metadata_table_sql(kb));
  pg::Spi spi;
  const int rc = spi.execute(sql.c_str(), {}, read_only_now());
  if (rc != SPI_OK_SELECT) return spi_failure(rc);
  std::map<Key, std::set<std::string>> out;
  for (uint64 i = 0; i < spi.rows(); ++i) {
    // Indexing creates the entry even when the row has no column name. Rows (public, users, null)
    // and (public, users, id) give one entry holding {id}; the first row alone gives an empty set,
    // which still marks the relation as stored.
    auto& columns = out[{spi.text(i, 1).value_or(""), spi.text(i, 2).value_or("")}];
    if (auto column = spi.text(i, 3)) columns.insert(std::move(*column));
  }
  return out;
}

}  // namespace

std::expected<BatchStatus, OVRAError> SemanticKBRunnable::run_batch(std::optional<volumes::ListBatch>) {
  debug(std::format("SemanticKBRunnable: Processing batch for KB '{}'", kb_name_));
  auto config = get_semantic_kb_config(kb_name_);
  if (!config) return std::unexpected(std::move(config.error()));
  if (config->bypass_triggers) return run_catalog_diff(config->schemas);
  return run_event_processing();
}

std::expected<void, OVRAError> SemanticKBRunnable::finalize() {
  debug(std::format("SemanticKBRunnable: Finalize called for KB '{}'", kb_name_));
  return {};
}

// A batch that applied anything returns Continue, even a short one; Done comes only from finding
// the queue empty. With 250 queued events, batches of 100, 100 and 50 return Continue and a fourth
// returns Done.
std::expected<BatchStatus, OVRAError> SemanticKBRunnable::run_event_processing() {
  auto events = read_events(kb_name_);
  if (!events) return std::unexpected(std::move(events.error()));
  if (events->empty()) {
    debug(std::format("SemanticKBRunnable: No pending events for KB '{}'", kb_name_));
    return BatchStatus::Done;
  }
  debug(std::format("SemanticKBRunnable: Found {} pending events for KB '{}'", events->size(), kb_name_));
  // The ids actually applied are collected so that the DELETE names exactly those rows; deleting
  // by `kb_name` would also discard events beyond the batch limit or queued meanwhile.
  std::vector<std::int64_t> applied;
  applied.reserve(events->size());
  for (const auto& e : *events) {
    debug(std::format("SemanticKBRunnable: Processing event {} - {} {}.{}", e.type, e.state_id, e.schema, e.relation));
    auto ok = contained(
        [&] { return process_ddl_event(kb_name_, model_name_, e.type, "table", e.schema, e.relation, e.column); });
    if (!ok) return std::unexpected(std::move(ok.error()));
    applied.push_back(e.state_id);
  }
  debug(std::format("SemanticKBRunnable: Deleting {} processed events for KB '{}'", applied.size(), kb_name_));
  pg::Spi spi;
  const pg::SpiParam params[] = {{INT8ARRAYOID, pipeline_exec::int8_array(applied)}};
  const int rc =
      spi.execute("DELETE FROM ovra_internal.semantic_kb_state WHERE state_id = ANY ($1)", params, false);
  if (rc != SPI_OK_DELETE) return spi_failure(rc);
  return BatchStatus::Continue;
}

// Works in three passes against one snapshot of the metadata: crawl relations that are new, delete
// those that are gone, then recrawl those whose column names differ.
std::expected<BatchStatus, OVRAError> SemanticKBRunnable::run_catalog_diff(std::span<const std::string> schemas) {
  debug(std::format("SemanticKBRunnable: Running catalog diff for KB '{}'", kb_name_));
  auto stored = stored_relations(kb_name_);
  if (!stored) return std::unexpected(std::move(stored.error()));

  std::vector<Key> current;  // in catalogue order, each pair once
  std::set<Key> current_set;
  for (const auto& schema : schemas)
    for (char kind : {'r', 'v'}) {
      auto relations = get_relations(schema, kind);
      if (!relations) return std::unexpected(std::move(relations.error()));
      for (auto& r : *relations) {
        Key key{schema, std::move(r.name)};
        // `insert` copies the key, so it can still be moved into the vector; a schema listed twice
        // adds its relations once.
        if (current_set.insert(key).second) current.push_back(std::move(key));
      }
    }

  bool changed = false;
  for (const auto& [schema, relation] : current) {
    if (stored->contains({schema, relation})) continue;
    debug(std::format("SemanticKBRunnable: Detected new relation {}.{}", schema, relation));
    if (auto ok = contained([&] { return recrawl_relation(kb_name_, model_name_, schema, relation); }); !ok)
      return std::unexpected(std::move(ok.error()));
    changed = true;
  }
  // `current` covers the configured schemas only, so a relation whose schema left the
  // configuration is removed as if dropped; an empty schema list removes everything stored.
  for (const auto& [key, columns] : *stored) {
    if (current_set.contains(key)) continue;
    debug(std::format("SemanticKBRunnable: Detected dropped relation {}.{}", key.first, key.second));
    if (auto ok = contained([&] { return delete_relation_metadata(kb_name_, key.first, key.second); }); !ok)
      return std::unexpected(std::move(ok.error()));
    changed = true;
  }
  for (const auto& [schema, relation] : current) {
    auto found = stored->find({schema, relation});
    // `stored` predates the first pass, so relations crawled there are not found and are not
    // crawled twice.
    if (found == stored->end()) continue;
    auto live = get_columns(schema, relation);
    if (!live) return std::unexpected(std::move(live.error()));
    std::set<std::string> names;
    for (auto& c : *live) names.insert(c.column_name.value_or(""));
    // Sets ignore column order and compare names alone. Stored {id, name} against live {id, email}
    // triggers a recrawl; a column that only changed type does not.
    if (names == found->second) continue;
    debug(std::format("SemanticKBRunnable: Detected column changes in {}.{}", schema, relation));
    if (auto ok = contained([&] { return recrawl_relation(kb_name_, model_name_, schema, relation); }); !ok)
      return std::unexpected(std::move(ok.error()));
    changed = true;
  }

  // After a repair, Continue asks for another comparison, and Done is returned once one finds
  // nothing to change.
  if (changed) {
    debug(std::format("SemanticKBRunnable: Catalog diff completed with changes for KB '{}'", kb_name_));
    return BatchStatus::Continue;
  }
  debug(std::format("SemanticKBRunnable: No changes detected for KB '{}'", kb_name_));
  return BatchStatus::Done;
}

}  // namespace ovra::semantic_kb
