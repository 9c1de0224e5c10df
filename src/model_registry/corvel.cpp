// Mirroring of the hosted platform's served models, and its SQL entry points. Models are created
// and deleted only through the registry's own SQL routines, so every rule of theirs applies here
// too (a name taken by something else fails, a drop keeps the shared credentials of the others).
// Server-free headers come before the server's.
#include "common/json/text.hpp"
#include "model/corvel/discovery.hpp"
#include "model_registry/corvel.hpp"
#include "model_registry/reader.hpp"

#include "pg/datum.hpp"
#include "pg/guard.hpp"
#include "pg/interrupts.hpp"
#include "pg/report.hpp"
#include "pg/spi.hpp"
#include "pg/srf.hpp"
#include "settings.hpp"

#include <charconv>
#include <format>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

extern "C" {
#include "catalog/pg_type.h"
}

namespace ovra::model_registry {

namespace {

using model::ModelServer;

// One request to the platform, checked against the egress allow-list the caller's settings give. A
// cancel that ended the request is raised as the server's own error, never taken for a failed
// listing.
std::expected<std::vector<ModelServer>, model::ModelServerError> discover() {
  settings::refresh_active();
  auto servers = ModelServer::list_from_corvel();
  pg::check_for_interrupts();
  return servers;
}

const ModelServer* find_ready(const std::vector<ModelServer>& servers, std::string_view name) {
  for (const auto& s : servers)
    if (s.ready && s.name == name) return &s;
  return nullptr;
}

OVRAError spi_failure(int rc) { return OVRAError(pg::SpiError::result(SPI_result_code_string(rc))); }

// The registry's own create_model, in the caller's current schema, with no credentials and no probe.
std::expected<void, OVRAError> create(const std::string& name, const std::string& provider, const std::string& config) {
  pg::Spi spi;
  const pg::SpiParam params[] = {{TEXTOID, pg::text_result(name)},
                                 {TEXTOID, pg::text_result(provider)},
                                 {TEXTOID, pg::text_result(config)}};
  int rc = spi.execute("SELECT ovra.create_model($1, $2, $3::pg_catalog.jsonb, validate => false);", params);
  if (rc < 0) return std::unexpected(spi_failure(rc));
  return {};
}

// Every model of the registry in every schema, by OID, with its configuration text: none when the
// table has no options or no "config=" entry.
struct RegistryRow {
  Oid oid;
  std::string name;
  std::optional<std::string> config;
};

constexpr const char* REGISTRY_SQL =
    "SELECT c.oid, c.relname::pg_catalog.text,"
    " (SELECT o.option_value FROM pg_catalog.pg_options_to_table(t.ftoptions) o"
    "  WHERE o.option_name OPERATOR(pg_catalog.=) 'config')"
    " FROM pg_catalog.pg_foreign_table t"
    " JOIN pg_catalog.pg_class c ON c.oid OPERATOR(pg_catalog.=) t.ftrelid"
    " JOIN pg_catalog.pg_foreign_server s ON s.oid OPERATOR(pg_catalog.=) t.ftserver"
    " JOIN pg_catalog.pg_foreign_data_wrapper w ON w.oid OPERATOR(pg_catalog.=) s.srvfdw"
    " WHERE w.fdwname OPERATOR(pg_catalog.=) 'ovra_model_registry'"
    " ORDER BY c.oid";

std::expected<std::vector<RegistryRow>, OVRAError> read_registry() {
  pg::Spi spi;
  int rc = spi.execute(REGISTRY_SQL, {}, true);
  if (rc != SPI_OK_SELECT) return std::unexpected(spi_failure(rc));
  std::vector<RegistryRow> rows;
  rows.reserve(spi.rows());
  for (uint64 i = 0; i < spi.rows(); ++i) {
    std::string oid_text = spi.text(i, 1).value_or("");
    Oid oid = InvalidOid;
    std::from_chars(oid_text.data(), oid_text.data() + oid_text.size(), oid);
    rows.push_back(RegistryRow{oid, spi.text(i, 2).value_or(""), spi.text(i, 3)});
  }
  return rows;
}

// Exactly the model inspected, by OID, through the routine delete_model runs once it has resolved a
// name: a same-named relation elsewhere on the search path is never the one dropped.
std::expected<void, OVRAError> drop(Oid model) {
  pg::Spi spi;
  const pg::SpiParam params[] = {{OIDOID, ObjectIdGetDatum(model)}};
  int rc = spi.execute("SELECT FROM ovra_internal.drop_model($1);", params);
  if (rc < 0) return std::unexpected(spi_failure(rc));
  return {};
}

}  // namespace

std::vector<CorvelListingRow> list_corvel_models() {
  auto servers = discover();
  if (!servers) {
    pg::report(WARNING, ERRCODE_WARNING, "Failed to list CORVEL models: " + servers.error().message());
    return {};
  }
  std::vector<CorvelListingRow> rows;
  for (auto& s : *servers)
    if (s.ready) rows.push_back(CorvelListingRow{std::move(s.name), std::move(s.url), std::move(s.model)});
  if (!rows.empty())
    pg::report(NOTICE, ERRCODE_SUCCESSFUL_COMPLETION,
           "Run 'SELECT ovra.sync_corvel_models();' to automatically sync these models to OVRA.");
  return rows;
}

std::expected<std::string, OVRAError> create_corvel_model(std::string_view name, std::string_view corvel_model_name) {
  auto servers = discover();
  if (!servers) return std::unexpected(OVRAError(std::move(servers.error())));
  const ModelServer* server = find_ready(*servers, corvel_model_name);
  if (!server)
    return std::unexpected(OVRAError(error::NoSuchModel{"Model does not exist", std::string(corvel_model_name)}));
  auto provider = server->get_provider();
  if (!provider) return std::unexpected(OVRAError(std::move(provider.error())));
  std::string local(name);
  if (auto created = create(local, *provider, server->get_config()); !created)
    return std::unexpected(std::move(created.error()));
  return local;
}

std::expected<std::vector<CorvelSyncRow>, OVRAError> sync_corvel_models() {
  auto servers = discover();
  if (!servers) return std::unexpected(OVRAError(std::move(servers.error())));

  // One cluster per URL, the later one in the listing winning; the URLs in the order first seen.
  std::vector<const ModelServer*> by_url;
  std::unordered_map<std::string_view, std::size_t> url_index;
  for (const auto& s : *servers) {
    if (!s.ready) continue;
    auto [it, inserted] = url_index.try_emplace(s.url, by_url.size());
    if (inserted)
      by_url.push_back(&s);
    else
      by_url[it->second] = &s;
  }

  auto registry = read_registry();
  if (!registry) return std::unexpected(std::move(registry.error()));

  std::vector<CorvelSyncRow> rows;
  std::unordered_set<std::string> kept;
  // Any role may put a table on a registry server: one whose configuration cannot be synchronised is
  // skipped with a WARNING, so that no member's table stops the synchronisation for everyone.
  auto skip = [&rows](const std::string& name, std::string reason) {
    pg::report(WARNING, ERRCODE_WARNING, std::format("Skipped model {}: {}", name, reason));
    rows.push_back(CorvelSyncRow{"skipped", name, std::move(reason)});
  };
  for (const RegistryRow& m : *registry) {
    // A table made by hand without options counts as having no configuration.
    auto config = json::parse(m.config.value_or("{}"));
    if (!config) {
      skip(m.name, config.error().message());
      continue;
    }
    if (!is_mirrored(*config)) continue;
    auto url = config->find("url");
    if (url == config->end() || !url->is_string()) {
      skip(m.name, OVRAError(error::NoSuchModel{"Missing model url", m.name}).message());
      continue;
    }
    const std::string& served = url->get_ref<const std::string&>();
    if (url_index.contains(served)) {
      rows.push_back(CorvelSyncRow{"unchanged", m.name, ""});
      kept.insert(served);
      continue;
    }
    if (auto dropped = drop(m.oid); !dropped) return std::unexpected(std::move(dropped.error()));
    rows.push_back(CorvelSyncRow{"deleted", m.name, "Model not found in CORVEL Model Serving Clusters"});
  }

  for (const ModelServer* s : by_url) {
    if (kept.contains(s->url)) continue;
    auto provider = s->get_provider();
    if (!provider) {
      std::string reason = provider.error().message();
      pg::report(WARNING, ERRCODE_WARNING, std::format("Failed to create model from CORVEL {}: {}", s->name, reason));
      rows.push_back(CorvelSyncRow{"skipped", s->name, std::move(reason)});
      continue;
    }
    if (auto created = create(s->name, *provider, s->get_config()); !created)
      return std::unexpected(std::move(created.error()));
    rows.push_back(CorvelSyncRow{"created", s->name, ""});
  }
  return rows;
}

}  // namespace ovra::model_registry

namespace {

namespace registry = ovra::model_registry;

ovra::pg::Result listing_rows(FunctionCallInfo fcinfo, const std::vector<registry::CorvelListingRow>& rows) {
  ovra::pg::Tuplestore out(fcinfo);
  for (const auto& row : rows) {
    Datum values[] = {ovra::pg::text_result(row.name), ovra::pg::text_result(row.url), ovra::pg::text_result(row.model)};
    const bool nulls[] = {false, false, false};
    out.put(values, nulls);
  }
  return ovra::pg::Tuplestore::done();
}

}  // namespace

OVRA_SQL_FUNCTION(list_corvel_models_wrapper) { return listing_rows(fcinfo, registry::list_corvel_models()); }

OVRA_SQL_FUNCTION(get_corvel_models_wrapper) {
  ovra::pg::report(WARNING, ERRCODE_WARNING,
                   "`get_corvel_models` is deprecated and will be removed in a future version. Please use "
                   "`list_corvel_models` instead");
  return listing_rows(fcinfo, registry::list_corvel_models());
}

OVRA_SQL_FUNCTION(create_corvel_model_wrapper) {
  auto created = registry::create_corvel_model(ovra::pg::text_arg(fcinfo, 0), ovra::pg::text_arg(fcinfo, 1));
  if (!created) return std::unexpected(ovra::pg::ErrorValue(created.error()));
  return ovra::pg::text_result(*created);
}

OVRA_SQL_FUNCTION(sync_corvel_models_wrapper) {
  auto rows = registry::sync_corvel_models();
  if (!rows) return std::unexpected(ovra::pg::ErrorValue(rows.error()));
  ovra::pg::Tuplestore out(fcinfo);
  for (const auto& row : *rows) {
    Datum values[] = {ovra::pg::text_result(row.status), ovra::pg::text_result(row.model),
                      ovra::pg::text_result(row.reason)};
    const bool nulls[] = {false, false, false};
    out.put(values, nulls);
  }
  return ovra::pg::Tuplestore::done();
}
