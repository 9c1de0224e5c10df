// Test-build entry points over the process's model cache: the cached operations as JSON, the
// entries the cache holds, and the lock held around a statement or a server error.
#include "common/json/record.hpp"
#include "common/json/text.hpp"
#include "model/capability/seekable_reader.hpp"

#include "model_cache/process.hpp"
#include "pg/datum.hpp"
#include "pg/jsonb.hpp"
#include "pg/spi.hpp"
#include "pg/srf.hpp"
#include "pg/subtransaction.hpp"

extern "C" {
#include "catalog/pg_type_d.h"
#include "utils/array.h"
}

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace json = ovra::json;
namespace m = ovra::model;
using ovra::model_cache::ModelCacheManager;
using ovra::model_cache::with_cache;

// The elements of a text or bytea array argument; a NULL element is refused before any model work.
std::vector<std::string> array_arg(FunctionCallInfo fcinfo, int n, Oid element) {
  Datum* items = nullptr;
  bool* nulls = nullptr;
  int count = 0;
  ovra::pg::call([&] {
    // text and bytea alike: variable length, int-aligned
    deconstruct_array(DatumGetArrayTypeP(PG_GETARG_DATUM(n)), element, -1, false, TYPALIGN_INT, &items, &nulls,
                      &count);
  });
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    if (nulls[i]) throw std::runtime_error("array contains NULL");
    out.emplace_back(ovra::pg::varlena_view(items[i]));
  }
  return out;
}

std::vector<std::string_view> views(const std::vector<std::string>& texts) { return {texts.begin(), texts.end()}; }

m::ImageInputs images(const std::vector<std::string>& bytes) {
  m::ImageInputs out;
  for (const auto& b : bytes)
    out.push_back(std::make_unique<m::MemoryReader>(std::vector<std::uint8_t>(b.begin(), b.end())));
  return out;
}

template <class T>
ovra::pg::Result as_jsonb(const std::expected<T, ovra::OVRAError>& out) {
  if (!out) return std::unexpected(ovra::pg::ErrorValue(out.error()));
  return ovra::pg::value_to_jsonb(json::to_value(*out));
}

std::string name_arg(FunctionCallInfo fcinfo) { return std::string(ovra::pg::text_arg(fcinfo, 0)); }

}  // namespace

OVRA_SQL_FUNCTION(ovra_test_model_cache_encode_text_batch) {
  auto texts = array_arg(fcinfo, 1, TEXTOID);
  auto name = name_arg(fcinfo);
  return as_jsonb(with_cache([&](ModelCacheManager& c) { return c.encode_text_batch(name, views(texts)); }));
}

OVRA_SQL_FUNCTION(ovra_test_model_cache_encode_text_query_batch) {
  auto texts = array_arg(fcinfo, 1, TEXTOID);
  auto name = name_arg(fcinfo);
  return as_jsonb(with_cache([&](ModelCacheManager& c) { return c.encode_text_query_batch(name, views(texts)); }));
}

OVRA_SQL_FUNCTION(ovra_test_model_cache_encode_text_query) {
  std::string text(ovra::pg::text_arg(fcinfo, 1));
  auto name = name_arg(fcinfo);
  return as_jsonb(with_cache([&](ModelCacheManager& c) { return c.encode_text_query(name, text); }));
}

OVRA_SQL_FUNCTION(ovra_test_model_cache_encode_image) {
  std::string_view bytes = ovra::pg::varlena_view(PG_GETARG_DATUM(1));
  auto name = name_arg(fcinfo);
  auto image = std::make_unique<m::MemoryReader>(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  return as_jsonb(with_cache([&](ModelCacheManager& c) { return c.encode_image(name, std::move(image)); }));
}

OVRA_SQL_FUNCTION(ovra_test_model_cache_perform_text_batch) {
  auto prompts = array_arg(fcinfo, 1, TEXTOID);
  auto name = name_arg(fcinfo);
  return as_jsonb(with_cache([&](ModelCacheManager& c) { return c.perform_text_batch(name, views(prompts), nullptr); }));
}

OVRA_SQL_FUNCTION(ovra_test_model_cache_rerank_text_batch) {
  std::string query(ovra::pg::text_arg(fcinfo, 1));
  auto documents = array_arg(fcinfo, 2, TEXTOID);
  auto name = name_arg(fcinfo);
  auto out = with_cache([&](ModelCacheManager& c) { return c.rerank_text_batch(name, query, views(documents)); });
  if (!out) return std::unexpected(ovra::pg::ErrorValue(out.error()));
  json::Value rows = json::Value::array();
  for (const auto& r : *out) rows.push_back(json::Value::array({r.index, r.score}));
  return ovra::pg::value_to_jsonb(rows);
}

OVRA_SQL_FUNCTION(ovra_test_model_cache_perform_ocr_batch) {
  auto bytes = array_arg(fcinfo, 1, BYTEAOID);
  auto name = name_arg(fcinfo);
  return as_jsonb(with_cache([&](ModelCacheManager& c) { return c.perform_ocr_batch(name, images(bytes)); }));
}

OVRA_SQL_FUNCTION(ovra_test_model_cache_remove) {
  auto name = name_arg(fcinfo);
  auto removed = with_cache([&](ModelCacheManager& c) -> std::expected<void, ovra::OVRAError> {
    c.remove(name);
    return {};
  });
  if (!removed) return std::unexpected(ovra::pg::ErrorValue(removed.error()));
  PG_RETURN_VOID();
}

// Every adapter the process holds: its capability, the name it was looked up by, and how often that
// name was assembled for the capability in this process.
OVRA_SQL_FUNCTION(ovra_test_model_cache_entries) {
  auto entries = with_cache([](ModelCacheManager& c) -> std::expected<std::vector<ovra::model_cache::EntryInfo>, ovra::OVRAError> {
    return c.entries();
  });
  if (!entries) return std::unexpected(ovra::pg::ErrorValue(entries.error()));
  ovra::pg::Tuplestore out(fcinfo);
  for (const auto& e : *entries) {
    Datum values[] = {ovra::pg::text_datum(m::display_name(e.capability)), ovra::pg::text_datum(e.name),
                      Int64GetDatum(static_cast<int64>(e.builds))};
    bool nulls[] = {false, false, false};
    out.put(values, nulls);
  }
  return ovra::pg::Tuplestore::done();
}

// Runs a statement while this process holds the model cache, as a model operation that reached SQL
// would; its error, if any, is the result and leaves the cache usable.
OVRA_SQL_FUNCTION(ovra_test_model_cache_hold_and_run) {
  std::string sql(ovra::pg::text_arg(fcinfo, 0));
  auto guard = ModelCacheManager::singleton();
  if (!guard) return std::unexpected(ovra::pg::ErrorValue(guard.error()));
  std::optional<std::string> failure;
  try {
    ovra::pg::in_subtransaction([&] {
      ovra::pg::Spi spi;
      spi.execute(sql.c_str());
    });
  } catch (const ovra::pg::ServerError& e) {
    failure = e.what();
  }
  if (!failure) PG_RETURN_NULL();
  return ovra::pg::text_datum(*failure);
}

// Raises a server error while this process holds the model cache, after looking `model` up, as a
// cancel met while a download of the model's files runs would.
OVRA_SQL_FUNCTION(ovra_test_model_cache_hold_and_raise) {
  std::string message(ovra::pg::text_arg(fcinfo, 0));
  std::string model(ovra::pg::text_arg(fcinfo, 1));
  auto guard = ModelCacheManager::singleton();
  if (!guard) return std::unexpected(ovra::pg::ErrorValue(guard.error()));
  (void)(*guard)->get_text_encoder(model);
  ovra::pg::call([&] { ereport(ERROR, errcode(ERRCODE_QUERY_CANCELED), errmsg("%s", message.c_str())); });
  PG_RETURN_VOID();
}

// Throws on a thread of the CPU pool while this process holds the model cache, as an adapter that
// failed in the middle of its batch would: the adapters' state is then unknown.
OVRA_SQL_FUNCTION(ovra_test_model_cache_throw_on_pool) {
  std::string message(ovra::pg::text_arg(fcinfo, 0));
  auto guard = ModelCacheManager::singleton();
  if (!guard) return std::unexpected(ovra::pg::ErrorValue(guard.error()));
  (*guard)->run_on_pool([&message] { throw std::runtime_error(message); });
  PG_RETURN_VOID();
}
