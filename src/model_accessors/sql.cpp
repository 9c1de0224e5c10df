// SQL entry points of the model functions. Each unpacks its arguments before the cache is locked,
// runs one cached operation, and touches the server again only after the lock is released, so a
// server error can never leave the cache failed.
#include "model_accessors/accessors.hpp"
#include "model_accessors/arrays.hpp"

#include "model/assembler/provider_tables.hpp"
#include "model/capability/seekable_reader.hpp"
#include "model/config/local_configs.hpp"

#include "model_cache/process.hpp"
#include "options.hpp"
#include "pg/datum.hpp"
#include "pg/srf.hpp"
#include "pipeline_common/enum_sql.hpp"

extern "C" {
#include "utils/builtins.h"
}

#include <algorithm>
#include <format>
#include <optional>
#include <stdexcept>

namespace {

namespace m = ovra::model;
namespace acc = ovra::model_accessors;
using ovra::OVRAError;
using ovra::model_cache::ModelCacheManager;
using ovra::model_cache::with_cache;

// The views borrow from texts, so the strings must stay alive and unchanged until the model call
// has returned.
std::vector<std::string_view> views(const std::vector<std::string>& texts) { return {texts.begin(), texts.end()}; }

// Gives every entry point one way to turn an error value into the form the SQL wrapper returns.
ovra::pg::ErrorValue failure(const OVRAError& e) { return ovra::pg::ErrorValue(e); }

// Vectors as rows of a SETOF real[].
ovra::pg::Result vector_rows(FunctionCallInfo fcinfo, const std::expected<std::vector<m::Embedding>, OVRAError>& out) {
  // An error leaves before the tuplestore is created, so a failed call never produces part of a
  // result.
  if (!out) return std::unexpected(failure(out.error()));
  ovra::pg::Tuplestore rows(fcinfo);
  for (const auto& v : *out) rows.put(acc::real_array_datum(v));
  return ovra::pg::Tuplestore::done();
}

// The single-vector counterpart of vector_rows: the array is built here, after with_cache has
// returned and the lock is free.
ovra::pg::Result vector_value(const std::expected<m::Embedding, OVRAError>& out) {
  if (!out) return std::unexpected(failure(out.error()));
  return acc::real_array_datum(*out);
}

// The generation settings of a decode call: none for SQL NULL, else read strictly. A failure is
// raised before any model work.
std::expected<std::optional<m::InferenceConfig>, OVRAError> settings_arg(FunctionCallInfo fcinfo, int n) {
  // There are two levels of absence: an unexpected result means the JSON was refused, while a
  // success holding nullopt means no settings were given, which callers pass on as a null pointer.
  if (PG_ARGISNULL(n)) return std::nullopt;
  auto config = ovra::strict_from_json_text<m::InferenceConfig>(ovra::pg::text_arg(fcinfo, n));
  if (!config) return std::unexpected(std::move(config.error()));
  return std::optional<m::InferenceConfig>(std::move(*config));
}

// One scored document; id is its zero-based position in the input array, and the text is looked up
// from it later.
struct RerankRow {
  std::int32_t id;
  double score;
};

}  // namespace

OVRA_SQL_FUNCTION(encode_text_wrapper) {
  std::string name(ovra::pg::text_arg(fcinfo, 0));
  std::string input(ovra::pg::text_arg(fcinfo, 1));
  // A batch of one, viewing the local copy of the text.
  const std::string_view texts[] = {input};
  return vector_value(with_cache([&](ModelCacheManager& c) -> std::expected<m::Embedding, OVRAError> {
    auto out = c.encode_text_batch(name, texts);
    if (!out) return std::unexpected(std::move(out.error()));
    // The manager returns one vector per text, with zeros for an empty text, so this only guards
    // front().
    if (out->empty()) return std::unexpected(OVRAError(ovra::error::NoResult{}));
    return std::move(out->front());
  }));
}

OVRA_SQL_FUNCTION(encode_text_batch_wrapper) {
  std::string name(ovra::pg::text_arg(fcinfo, 0));
  auto input = acc::text_array_arg(fcinfo, 1);
  auto texts = views(input);
  return vector_rows(fcinfo, with_cache([&](ModelCacheManager& c) { return c.encode_text_batch(name, texts); }));
}

OVRA_SQL_FUNCTION(encode_text_query_wrapper) {
  std::string name(ovra::pg::text_arg(fcinfo, 0));
  std::string input(ovra::pg::text_arg(fcinfo, 1));
  // Goes through the encoder's query method, not the document method that encode_text uses; a
  // model may encode the two differently.
  return vector_value(with_cache([&](ModelCacheManager& c) { return c.encode_text_query(name, input); }));
}

OVRA_SQL_FUNCTION(encode_text_query_batch_wrapper) {
  std::string name(ovra::pg::text_arg(fcinfo, 0));
  // input owns the strings and texts only points into them, so both must stay in scope across
  // with_cache.
  auto input = acc::text_array_arg(fcinfo, 1);
  auto texts = views(input);
  return vector_rows(fcinfo, with_cache([&](ModelCacheManager& c) { return c.encode_text_query_batch(name, texts); }));
}

OVRA_SQL_FUNCTION(encode_image_wrapper) {
  std::string name(ovra::pg::text_arg(fcinfo, 0));
  std::string_view bytes = ovra::pg::varlena_view(PG_GETARG_DATUM(1));
  // The reader gets its own copy of the bytes, so model work does not depend on the server's
  // memory for the argument. It is then moved into the call, which means the lambda can run only
  // once.
  auto image = std::make_unique<m::MemoryReader>(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  return vector_value(with_cache([&](ModelCacheManager& c) { return c.encode_image(name, std::move(image)); }));
}

OVRA_SQL_FUNCTION(decode_text_extern_wrapper) {
  // The settings may be NULL, so this function has to accept NULL arguments; the two required ones
  // must be checked before text_arg reads them.
  acc::require_arg(fcinfo, 0);
  acc::require_arg(fcinfo, 1);
  std::string name(ovra::pg::text_arg(fcinfo, 0));
  std::string input(ovra::pg::text_arg(fcinfo, 1));
  auto settings = settings_arg(fcinfo, 2);
  if (!settings) return std::unexpected(failure(settings.error()));
  // The first dereference reaches the optional and the second the config inside it. The pointer
  // stays valid because settings lives to the end of the function.
  auto out = acc::decode_text(name, input, *settings ? &**settings : nullptr);
  if (!out) return std::unexpected(failure(out.error()));
  return ovra::pg::text_result(*out);
}

OVRA_SQL_FUNCTION(decode_text_batch_extern_wrapper) {
  acc::require_arg(fcinfo, 0);
  acc::require_arg(fcinfo, 1);
  std::string name(ovra::pg::text_arg(fcinfo, 0));
  auto input = acc::text_array_arg(fcinfo, 1);
  // Parsed before the model call, so malformed settings fail without looking up or building an
  // adapter.
  auto settings = settings_arg(fcinfo, 2);
  if (!settings) return std::unexpected(failure(settings.error()));
  // input is given away here and must not be read afterwards; the results do not need it.
  auto out = acc::decode_text_batch(name, std::move(input), *settings ? &**settings : nullptr);
  if (!out) return std::unexpected(failure(out.error()));
  ovra::pg::Tuplestore rows(fcinfo);
  for (const auto& text : *out) rows.put(ovra::pg::text_result(text));
  return ovra::pg::Tuplestore::done();
}

// Rows in input order, whatever the scores. A position outside the documents fails the call: a
// service's index must never read outside the array.
OVRA_SQL_FUNCTION(rerank_text_wrapper) {
  std::string name(ovra::pg::text_arg(fcinfo, 0));
  std::string query(ovra::pg::text_arg(fcinfo, 1));
  auto input = acc::text_array_arg(fcinfo, 2);
  // input must outlive the ranking, because the documents are views into it and the result rows
  // read their text from it.
  auto documents = views(input);
  auto ranked = with_cache([&](ModelCacheManager& c) -> std::expected<std::vector<RerankRow>, OVRAError> {
    auto out = c.rerank_text_batch(name, query, documents);
    if (!out) return std::unexpected(std::move(out.error()));
    std::vector<RerankRow> rows;
    rows.reserve(out->size());
    for (const auto& r : *out) {
      // With 3 documents, positions 0 to 2 pass while -1 and 3 fail. The negative test comes first
      // because the cast would turn -1 into a huge unsigned number.
      if (r.index < 0 || static_cast<std::size_t>(r.index) >= documents.size())
        return std::unexpected(OVRAError(ovra::error::Generic{
            std::format("Reranker returned position {} for {} documents", r.index, documents.size())}));
      rows.push_back({r.index, r.score});
    }
    // Adapters may return rankings in another order: positions 2, 0, 1 become 0, 1, 2, each
    // keeping its score. Being stable, the sort leaves repeated positions in the order they were
    // returned.
    std::stable_sort(rows.begin(), rows.end(), [](const RerankRow& a, const RerankRow& b) { return a.id < b.id; });
    return rows;
  });
  if (!ranked) return std::unexpected(failure(ranked.error()));
  ovra::pg::Tuplestore out(fcinfo);
  for (const auto& r : *ranked) {
    // The position was range-checked under the lock, so indexing input here cannot go out of
    // bounds.
    Datum values[] = {ovra::pg::text_datum(input[static_cast<std::size_t>(r.id)]), Float8GetDatum(r.score),
                      Int32GetDatum(r.id)};
    bool nulls[] = {false, false, false};
    out.put(values, nulls);
  }
  return ovra::pg::Tuplestore::done();
}

OVRA_SQL_FUNCTION(get_model_functions_wrapper) {
  const auto& table = m::MODEL_FUNCTIONS();
  auto found = table.find(ovra::pg::text_arg(fcinfo, 0));
  // An unknown name gives an empty array, not an error or NULL.
  if (found == table.end()) return acc::text_array_datum({});
  return acc::text_array_datum(found->second);
}

OVRA_SQL_FUNCTION(get_model_description_wrapper) {
  const auto& table = m::MODEL_DESCRIPTIONS();
  auto found = table.find(ovra::pg::text_arg(fcinfo, 0));
  // An unknown name gives an empty text, not NULL.
  return ovra::pg::text_datum(found == table.end() ? std::string_view() : found->second);
}

OVRA_SQL_FUNCTION(remove_cached_model_wrapper) {
  std::string name(ovra::pg::text_arg(fcinfo, 0));
  auto removed = with_cache([&](ModelCacheManager& c) -> std::expected<void, OVRAError> {
    // Removing a name that is not cached does nothing, so the call succeeds either way.
    c.remove(name);
    return {};
  });
  if (!removed) return std::unexpected(failure(removed.error()));
  PG_RETURN_VOID();
}

OVRA_SQL_FUNCTION(get_default_model_cache_dir_wrapper) { return ovra::pg::text_datum(m::default_models_path()); }

OVRA_SQL_FUNCTION(get_adapter_embedding_dimensions_wrapper) {
  std::string name(ovra::pg::text_arg(fcinfo, 0));
  const auto format = ovra::pg::enum_arg<ovra::PipelineDataFormat>(fcinfo, 1);
  // The accessor takes the cache lock itself, so this call must not be wrapped in with_cache.
  auto out = acc::get_adapter_embedding_dimensions(name, format);
  if (!out) return std::unexpected(failure(out.error()));
  return Int32GetDatum(*out);
}
