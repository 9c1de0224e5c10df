// Test-build entry point over the readers of model options: reads a document as the named provider
// (or as generation settings, or as a completion token limit) and returns the record written back,
// defaults included. A key the reader did not take fails as unknown, so a document from an SQL
// builder that spells a key differently from its reader is caught even by the lenient readers.
#include "error.hpp"
#include "common/json/strict.hpp"
#include "options.hpp"
#include "model/assembler/provider.hpp"
#include "model/config/remote_configs.hpp"

#include "pg/datum.hpp"
#include "pg/jsonb.hpp"

#include <functional>
#include <map>
#include <string>

namespace {

using ovra::OVRAError;
namespace json = ovra::json;
namespace m = ovra::model;

template <class T, class E>
std::expected<json::Value, OVRAError> written(std::expected<T, E> r) {
  if (!r) return std::unexpected(OVRAError(std::move(r).error()));
  return json::to_value(*r);
}

using Reader = std::function<std::expected<json::Value, OVRAError>(const json::Value&)>;

// The generation settings and the token limit, then every provider's own reader.
const std::map<std::string, Reader, std::less<>>& readers() {
  static const std::map<std::string, Reader, std::less<>> table = [] {
    std::map<std::string, Reader, std::less<>> t = {
        {"inference_config",
         [](const json::Value& v) { return written(ovra::strict_from_value<m::InferenceConfig>(v)); }},
        {"max_tokens_config",
         [](const json::Value& v) { return written(json::from_value<m::MaxTokensConfig>(v)); }},
    };
    for (const m::ProviderDescriptor& p : m::providers())
      if (p.read_options)
        t.emplace(std::string(p.name), [read = p.read_options](const json::Value& v) {
          return read(v).transform_error([](m::ModelError e) { return OVRAError(std::move(e)); });
        });
    return t;
  }();
  return table;
}

}  // namespace

OVRA_SQL_FUNCTION(ovra_test_read_model_options) {
  std::string_view reader = ovra::pg::text_arg(fcinfo, 0);
  auto options = ovra::pg::jsonb_to_value(PG_GETARG_DATUM(1));
  if (!options) return std::unexpected(ovra::pg::ErrorValue(OVRAError(options.error())));
  auto it = readers().find(reader);
  if (it == readers().end())
    return std::unexpected(
        ovra::pg::ErrorValue(OVRAError(ovra::AnyError("no reader named " + std::string(reader)))));
  auto record = it->second(*options);
  if (!record) return std::unexpected(ovra::pg::ErrorValue(record.error()));
  auto dropped = json::collect_dropped_keys(*options, *record);
  if (!dropped.empty())
    return std::unexpected(ovra::pg::ErrorValue(ovra::to_ovra_error(json::StrictError(std::move(dropped)))));
  return ovra::pg::value_to_jsonb(*record);
}
