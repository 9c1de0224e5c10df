// The knowledge-base lookup of retrieval calls.
#include "knowledge_base/retriever.hpp"

#include "knowledge_base/kept_definitions.hpp"
#include "knowledge_base/kept_statement.hpp"
#include "knowledge_base/spi_arrays.hpp"
#include "pg/datum.hpp"
#include "pg/report.hpp"
#include "pg/spi.hpp"
#include "pg/spi_row.hpp"
#include "pipeline/catalog_sql.hpp"
#include "pipeline/registry_values.hpp"

#include <format>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

extern "C" {
#include "catalog/pg_type_d.h"
#include "miscadmin.h"
#include "utils/array.h"
}

namespace ovra::knowledge_base {
namespace {

using catalog_sql::read_only_now;
using catalog_sql::text_param;

// Shared head of both lookups. The inner join to knowledge_base_pipeline means a knowledge base
// with no linked pipeline yields no row at all, while the left join keeps a linked id that the
// registry lacks, with a NULL name. Both aggregates are ordered by pipeline_id, so entry i of
// pipeline_names belongs to entry i of pipeline_ids; changing one order without the other would
// pair names with the wrong ids.
constexpr std::string_view lookup_select =
    "SELECT kb.id, kb.model_name, kb.vector_schema, kb.vector_table,"
    " kb.distance_operator::pg_catalog.text AS distance_operator,"
    " pg_catalog.array_agg(kbp.pipeline_id ORDER BY kbp.pipeline_id) AS pipeline_ids,"
    " pg_catalog.array_agg(pn.name::pg_catalog.text ORDER BY kbp.pipeline_id) AS pipeline_names"
    " FROM ovra.knowledge_base_registry kb"
    " JOIN ovra.knowledge_base_pipeline kbp ON kb.id OPERATOR(pg_catalog.=) kbp.kb_id"
    " LEFT JOIN ovra.pipeline_registry pn ON pn.id OPERATOR(pg_catalog.=) kbp.pipeline_id ";

// The filter goes between the joins and GROUP BY, so it may start with a JOIN of its own as well
// as with WHERE. It applies before the arrays are aggregated: a filter that matches one pipeline
// leaves just that pipeline in them.
std::string lookup_with(std::string_view filter) { return std::string(lookup_select).append(filter).append(" GROUP BY kb.id"); }

// The text[] column "pipeline_names" of a lookup row, one entry per pipeline id (NULL for an id
// the registry lacks); none when the row has no such column or its length differs.
std::vector<std::optional<std::string>> read_pipeline_names(const pg::SpiRow& row, std::size_t count) {
  std::vector<std::optional<std::string>> out;
  // A missing column gives a negative SPI error code, which the test below catches together with
  // system columns, whose numbers are negative too.
  const int column = pg::call([&] { return SPI_fnumber(row.desc, "pipeline_names"); });
  if (column <= 0 || pg::call([&] { return SPI_gettypeid(row.desc, column); }) != TEXTARRAYOID) return out;
  bool null = false;
  const Datum array = pg::call([&] { return SPI_getbinval(row.tuple, row.desc, column, &null); });
  if (null) return out;
  Datum* items = nullptr;
  bool* nulls = nullptr;
  int n = 0;
  pg::call([&] { deconstruct_array_builtin(DatumGetArrayTypeP(array), TEXTOID, &items, &nulls, &n); });
  // Callers pair names with ids by position, so a list of another length is dropped whole instead
  // of being returned shifted.
  if (static_cast<std::size_t>(n) != count) return out;
  out.reserve(count);
  for (int i = 0; i < n; ++i)
    out.push_back(nulls[i] ? std::nullopt : std::optional<std::string>(pg::varlena_view(items[i])));
  return out;
}

// The lookup by `statement`: the record of its first row, or none.
std::expected<std::optional<KnowledgeBaseRetriever>, OVRAError> lookup(KeptStatement& statement,
                                                                       std::span<const pg::SpiParam> params,
                                                                       const std::string& name) {
  using Out = std::optional<KnowledgeBaseRetriever>;
  pg::Spi spi;
  // One row is asked for, since the record is built from the first row alone.
  if (auto ok = statement.execute(spi, params, read_only_now(), 1); !ok) return std::unexpected(std::move(ok.error()));
  // No match is a success without a record, kept apart from an SQL error so that look_up can go on
  // to its second lookup.
  if (spi.rows() == 0) return Out();
  const pg::SpiRow row{SPI_tuptable->vals[0], SPI_tuptable->tupdesc};
  // The row belongs to SPI and goes away with `spi`, so the record copies what it needs into its
  // own strings and vectors before this function returns.
  return spi.in_own_memory([&]() -> std::expected<Out, OVRAError> {
    auto kb = build_knowledge_base_from_row(row, name);
    if (!kb) return std::unexpected(std::move(kb.error()));
    kb->pipeline_names = read_pipeline_names(row, kb->pipeline_ids.size());
    return Out(std::move(*kb));
  });
}

}  // namespace

// Strings are quoted and escaped by {:?}, and ids are joined with commas: 3 and 7 print as [3, 7].
// pipeline_names is not printed.
std::string debug_string(const KnowledgeBaseRetriever& kb) {
  std::string ids;
  for (std::size_t i = 0; i < kb.pipeline_ids.size(); ++i) ids += std::format("{}{}", i ? ", " : "", kb.pipeline_ids[i]);
  return std::format(
      "KnowledgeBaseRetriever {{ name: {:?}, id: {}, model_name: {:?}, vector_schema: {:?}, vector_table: {:?}, "
      "distance_operator: {}, pipeline_ids: [{}] }}",
      kb.name, kb.id, kb.model_name, kb.vector_schema, kb.vector_table, to_string(kb.distance_operator), ids);
}

// Stops at the first column that cannot be read and passes that error on, so a caller gets a full
// record or none. pipeline_names stays empty here; lookup fills it in afterwards from the same
// row.
std::expected<KnowledgeBaseRetriever, OVRAError> build_knowledge_base_from_row(const pg::SpiRow& row,
                                                                              const std::string& name) {
  KnowledgeBaseRetriever kb;
  kb.name = name;
  auto ids = read_int4_array_column(row, "pipeline_ids");
  if (!ids) return std::unexpected(std::move(ids.error()));
  kb.pipeline_ids = std::move(*ids);
  auto id = get_row_value<std::int32_t>(row, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  kb.id = *id;
  auto model = get_row_value<std::string>(row, "model_name");
  if (!model) return std::unexpected(std::move(model.error()));
  kb.model_name = std::move(*model);
  auto schema = get_row_value<std::string>(row, "vector_schema");
  if (!schema) return std::unexpected(std::move(schema.error()));
  kb.vector_schema = std::move(*schema);
  auto table = get_row_value<std::string>(row, "vector_table");
  if (!table) return std::unexpected(std::move(table.error()));
  kb.vector_table = std::move(*table);
  auto op = get_row_value_force_text<DistanceOperator>(row, "distance_operator");
  if (!op) return std::unexpected(std::move(op.error()));
  kb.distance_operator = *op;
  return kb;
}

namespace {

// A lookup's record as kept per process, for each role and name a call gave (a role may see other
// rows of the registry than another).
struct KeptLookup {
  KnowledgeBaseRetriever kb;
  bool by_pipeline_name = false;  // found by the deprecated lookup, whose WARNING each call repeats
};

struct LookupKey {
  Oid role;
  std::string name;
  bool operator==(const LookupKey&) const = default;
};

// Both fields that equality compares go into the hash. The multiplication spreads the role's oid
// over the high bits, so that roles with close oids do not differ in the low bits alone.
struct LookupKeyHash {
  std::size_t operator()(const LookupKey& k) const noexcept {
    return std::hash<std::string>()(k.name) ^ (std::hash<Oid>()(k.role) * 0x9e3779b97f4a7c15ULL);
  }
};

// Bounds the memory a session spends on many different names. There is no eviction by age:
// get_knowledge_base empties the whole map when a new entry would exceed this count.
constexpr std::size_t kept_lookup_limit = 64;

std::unordered_map<LookupKey, KeptLookup, LookupKeyHash>& kept_lookups() {
  static std::unordered_map<LookupKey, KeptLookup, LookupKeyHash> kept;
  return kept;
}

// A plain function, so that it can be handed to on_definitions_changed as the callback.
void clear_kept_lookups() { kept_lookups().clear(); }

void warn_deprecated(const std::string& name, const KnowledgeBaseRetriever& kb) {
  pg::report(WARNING, ERRCODE_WARNING,
             std::format("Knowledge base looked up by pipeline name '{}'. This is deprecated. Use the KB identifier "
                         "'{}.{}' instead.",
                         name, kb.vector_schema, kb.vector_table));
}

// Tries the table identifier first, then the pipeline name. Splitting starts from one empty piece,
// so pieces.back() exists even for an empty name: "docs.chunks" gives two pieces, "docs" one,
// "a.b.c" three, and "docs." still two, the second empty.
std::expected<KeptLookup, OVRAError> look_up(const std::string& name) {
  std::vector<std::string> pieces(1);
  for (char c : name) {
    if (c == '.')
      pieces.emplace_back();
    else
      pieces.back() += c;
  }
  if (pieces.size() == 2) {
    const pg::SpiParam params[] = {text_param(pieces[0]), text_param(pieces[1])};
    // Static, so the statement object is built once per process and used again by later calls; the
    // values that change travel as parameters.
    static KeptStatement by_table(
        lookup_with("WHERE kb.vector_schema OPERATOR(pg_catalog.=) $1 AND kb.vector_table OPERATOR(pg_catalog.=) $2"),
        {TEXTOID, TEXTOID});
    auto found = lookup(by_table, params, name);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) return KeptLookup{std::move(**found), false};
  }
  // Also reached by a two-piece name that matched no table, because a pipeline's name may itself
  // contain a dot. The whole name is compared here, not its pieces.
  const pg::SpiParam params[] = {text_param(name)};
  static KeptStatement by_pipeline(lookup_with("JOIN ovra.pipeline_registry pr ON kbp.pipeline_id OPERATOR(pg_catalog.=) pr.id"
                                               " WHERE pr.name OPERATOR(pg_catalog.=) $1"),
                                   {TEXTOID});
  auto found = lookup(by_pipeline, params, name);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::unexpected(OVRAError(error::KnowledgeBaseNotFound{name}));
  return KeptLookup{std::move(**found), true};
}

}  // namespace

std::expected<KnowledgeBaseRetriever, OVRAError> get_knowledge_base(const std::string& name) {
  on_definitions_changed(clear_kept_lookups);
  // Runs before the map is searched, so that a clear it sets off already counts for this call.
  receive_changes();
  // GetUserId gives the current effective role, so a call under SET ROLE or inside a SECURITY
  // DEFINER function uses that role's own entries.
  LookupKey key{pg::call([] { return GetUserId(); }), name};
  auto& kept = kept_lookups();
  if (auto found = kept.find(key); found != kept.end()) {
    if (found->second.by_pipeline_name) warn_deprecated(name, found->second.kb);
    // Returns a copy, so the caller may change or move from its record without touching the kept
    // one.
    return found->second.kb;
  }
  std::expected<KeptLookup, OVRAError> found;
  bool keep = false;
  {
    // Opened before the lookup and asked after it, within one block, so that its answer covers the
    // whole time the registry was being read.
    DefinitionLoad load;
    found = look_up(name);
    // A failed lookup is not kept: a name that was not found is searched for again on the next
    // call.
    keep = found && load.may_keep();
  }
  if (!found) return std::unexpected(std::move(found.error()));
  if (found->by_pipeline_name) warn_deprecated(name, found->kb);
  if (keep) {
    if (kept.size() >= kept_lookup_limit) kept.clear();
    // The entry gets a copy, because the record itself is moved out to the caller just below.
    kept.emplace(std::move(key), *found);
  }
  return std::move(found->kb);
}

}  // namespace ovra::knowledge_base
