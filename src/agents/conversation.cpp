// Loading a conversation's history through the (conversation_id, created_at) index.
#include "agents/conversation.hpp"

#include "pg/datum.hpp"
#include "pg/jsonb.hpp"
#include "pg/spi.hpp"
#include "tools/containment.hpp"

extern "C" {
#include "catalog/pg_type_d.h"
}

#include <format>

namespace ovra::agents {

namespace {

// Reads a conversation's logged actions from its latest compaction onward, oldest first, and turns
// them into typed history rows. The query and the JSON conversion run inside tools::run_contained,
// which hands back label text and JSON values; the labels are parsed into action types only after
// it has returned. The first failure at either stage ends the load with an error and no partial
// history.
constexpr const char* history_query =
    "WITH last_compaction AS ("
    " SELECT created_at FROM ovra_internal.action_log"
    " WHERE conversation_id = $1::pg_catalog.uuid AND action_type = 'compaction'::ovra.action_type"
    " ORDER BY created_at DESC LIMIT 1)"
    " SELECT action_type::pg_catalog.text, request_payload, response_payload"
    " FROM ovra_internal.action_log"
    " WHERE conversation_id = $1::pg_catalog.uuid"
    " AND created_at >= COALESCE((SELECT created_at FROM last_compaction), '-infinity'::pg_catalog.timestamptz)"
    " ORDER BY created_at";

struct RawRow {
  std::string label;
  std::optional<json::Value> request, response;
};

}  // namespace

std::expected<std::vector<HistoryActionRow>, OVRAError> load_conversation_history(std::string_view conversation_id) {
  auto raw = tools::run_contained([&]() -> std::expected<std::vector<RawRow>, OVRAError> {
    pg::Spi spi;
    const pg::SpiParam params[] = {{TEXTOID, pg::text_datum(conversation_id)}};
    // With actions at 10:00 and 10:07 and a compaction at 10:05, the rows are the compaction
    // itself and then the 10:07 action, since the bound is inclusive. Without a compaction the
    // bound is -infinity and the whole conversation comes back.
    const int rc = spi.execute(history_query, params, true);
    if (rc < 0) return std::unexpected(OVRAError(pg::SpiError::result(SPI_result_code_string(rc))));
    SPITupleTable* table = SPI_tuptable;
    std::vector<RawRow> rows;
    if (!table) return rows;
    rows.reserve(spi.rows());
    for (uint64 i = 0; i < spi.rows(); ++i) {
      RawRow row;
      row.label = spi.text(i, 1).value_or(std::string());
      auto status = spi.in_own_memory([&]() -> std::expected<void, OVRAError> {
        for (int column : {2, 3}) {
          bool is_null = false;
          const Datum datum = pg::call([&] { return SPI_getbinval(table->vals[i], table->tupdesc, column, &is_null); });
          // An SQL NULL leaves the optional empty, so an absent payload stays distinct from a
          // stored JSON null.
          if (is_null) continue;
          auto value = pg::jsonb_to_value(datum);
          if (!value) return std::unexpected(OVRAError(std::move(value.error())));
          (column == 2 ? row.request : row.response) = std::move(*value);
        }
        return {};
      });
      if (!status) return std::unexpected(std::move(status.error()));
      rows.push_back(std::move(row));
    }
    return rows;
  });
  if (!raw) return std::unexpected(std::move(raw.error()));

  std::vector<HistoryActionRow> out;
  out.reserve(raw->size());
  for (RawRow& row : *raw) {
    auto type = parse_action_type(row.label);
    // A single label that parse_action_type does not know fails the whole load; the row is not
    // skipped.
    if (!type) return std::unexpected(OVRAError(error::Generic{std::format("unrecognized action_type '{}'", row.label)}));
    out.push_back({*type, std::move(row.request), std::move(row.response)});
  }
  return out;
}

}  // namespace ovra::agents
