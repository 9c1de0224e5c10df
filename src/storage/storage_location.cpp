// Storage-location resolution: the foreign table's server and path, the server's options with the
// current role's user mapping (else PUBLIC), the joined URL, and the store for its kind.
#include "storage/storage_location.hpp"

#include "storage/azure/options.hpp"
#include "storage/azure/store.hpp"
#include "storage/factory/routing.hpp"
#include "storage/factory/url_kind.hpp"
#include "storage/gcs/store.hpp"
#include "storage/object_store/memory.hpp"
#include "storage/object_store/prefix.hpp"
#include "storage/s3/options.hpp"
#include "storage/s3/store.hpp"
#include "storage/url/url.hpp"
#include "common/text/utf8.hpp"
#include "runtime/egress/allowlist.hpp"

#include "pg/guard.hpp"
#include "pg/interrupts.hpp"
#include "pg/spi.hpp"
#include "server_paths.hpp"
#include "settings.hpp"

extern "C" {
#include "catalog/pg_type_d.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/guc_tables.h"
#include "miscadmin.h"
}

#include <algorithm>
#include <format>
#include <stdexcept>

namespace ovra::storage_location {

namespace {

using storage::ObjectStoreError;

constexpr const char* kForeignTableQuery =
    "SELECT schema_name::pg_catalog.text, server_name::pg_catalog.text, value::pg_catalog.text "
    "FROM dravo.v_foreign_table_options "
    "WHERE ft_name::pg_catalog.text OPERATOR(pg_catalog.=) $1 AND schema_name::pg_catalog.text OPERATOR(pg_catalog.=) $2 "
    "AND key OPERATOR(pg_catalog.=) 'path'";

// The server's options, then those of the user mapping the server itself would use for the current
// role: the role's own, else PUBLIC's. A mapping whose options the view hides adds nothing. Of a
// mapping's options the query also tells whether a superuser stands behind them (PUBLIC's, which only
// the server's owner writes, or a superuser's own) and whether the server's owner does (PUBLIC's, or
// the own mapping of a role that holds the owner's rights).
constexpr const char* kOptionsQuery =
    "SELECT o.key, o.value, o.from_mapping, o.mapping_superuser, o.mapping_owners FROM ("
    " SELECT 0 AS ord, key::pg_catalog.text AS key, value::pg_catalog.text AS value, false AS from_mapping,"
    "  false AS mapping_superuser, false AS mapping_owners"
    "  FROM dravo.v_server_options WHERE srvname::pg_catalog.text OPERATOR(pg_catalog.=) $1"
    " UNION ALL"
    " SELECT 1, pg_catalog.split_part(item, '=', 1), pg_catalog.substr(item, pg_catalog.strpos(item, '=') OPERATOR(pg_catalog.+) 1), true,"
    "  um.umuser OPERATOR(pg_catalog.=) 0::pg_catalog.oid OR COALESCE((SELECT r.rolsuper FROM pg_catalog.pg_roles r"
    "   WHERE r.oid OPERATOR(pg_catalog.=) um.umuser), false),"
    "  um.umuser OPERATOR(pg_catalog.=) 0::pg_catalog.oid OR pg_catalog.pg_has_role(um.umuser, (SELECT s.srvowner"
    "   FROM pg_catalog.pg_foreign_server s WHERE s.oid OPERATOR(pg_catalog.=) um.srvid), 'USAGE')"
    "  FROM (SELECT m.umoptions, m.umuser, m.srvid FROM pg_catalog.pg_user_mappings m"
    "        WHERE m.srvname::pg_catalog.text OPERATOR(pg_catalog.=) $1"
    "          AND (m.umuser OPERATOR(pg_catalog.=) 0::pg_catalog.oid"
    "               OR m.umuser OPERATOR(pg_catalog.=) (SELECT r.oid FROM pg_catalog.pg_roles r"
    "                                                   WHERE r.rolname OPERATOR(pg_catalog.=) CURRENT_USER))"
    "        ORDER BY m.umuser OPERATOR(pg_catalog.=) 0::pg_catalog.oid LIMIT 1) um"
    "  CROSS JOIN LATERAL pg_catalog.unnest(um.umoptions) AS item"
    ") o ORDER BY o.ord";

constexpr const char* kOwnerQuery =
    "SELECT r.rolsuper::pg_catalog.text FROM pg_catalog.pg_foreign_server s "
    "JOIN pg_catalog.pg_roles r ON r.oid OPERATOR(pg_catalog.=) s.srvowner "
    "WHERE s.srvname::pg_catalog.text OPERATOR(pg_catalog.=) $1";

pg::SpiParam text_param(const std::string& value) {
  return pg::SpiParam{TEXTOID, pg::call([&] { return PointerGetDatum(cstring_to_text_with_len(value.data(), static_cast<int>(value.size()))); })};
}

// The key prefix of a URL's path: its written (percent-encoded) segments as key segments, the first
// `skip` of them left out.
storage::Path key_prefix(const storage::Url& url, std::size_t skip = 0) {
  std::vector<std::string> pieces;
  std::string path = url.path();
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    std::string piece = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!piece.empty()) pieces.push_back(std::move(piece));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  pieces.erase(pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(std::min(skip, pieces.size())));
  return storage::Path::from_pieces(pieces);
}

// The model layer's precedence, read afresh at every check: ovra's setting, else the shared one.
std::optional<runtime::egress::AllowlistSource> storage_allowlist() {
  if (auto own = settings::read_guc_nonempty("ovra.egress_allowlist")) return runtime::egress::AllowlistSource{std::move(*own), "ovra.egress_allowlist"};
  if (auto shared = settings::read_guc_nonempty("torvane.egress_allowlist"))
    return runtime::egress::AllowlistSource{std::move(*shared), "torvane.egress_allowlist"};
  return std::nullopt;
}

// The global S3 endpoint; a test build may put it on loopback.
std::string s3_global_host() {
#ifdef OVRA_TESTING
  if (const char* host = std::getenv("OVRA_TEST_S3_GLOBAL_HOST"); host && *host) return host;
#endif
  return std::string(storage::s3::GLOBAL_HOST);
}

// The allow-list the store's requests are checked against. With none set, a location whose
// destination a role other than a superuser chose (the server's owner, or the role whose mapping
// sends the requests elsewhere) never reaches the server's own networks.
std::shared_ptr<const runtime::egress::ActiveAllowlist> allowlist_snapshot(const StorageLocation& location) {
  if (auto source = storage_allowlist())
    if (auto list = runtime::egress::parse_allowlist(source->value, source->guc)) return list;
  bool superuser_chosen = location.owner_is_superuser && (!location.mapping_routes || location.mapping_superuser);
  return superuser_chosen ? nullptr : runtime::egress::local_refusal();
}

StoreResult scoped(std::shared_ptr<storage::ObjectStore> store, const storage::Url& url, std::size_t skip = 0) {
  auto prefix = key_prefix(url, skip);
  if (prefix.empty()) return store;
  return std::make_shared<storage::PrefixStore>(std::move(store), std::move(prefix));
}

// What acts as the server's own identity (its metadata service, files, roles) counts only when a
// superuser set it: on a server a superuser owns, in the server's options or in a mapping a superuser
// stands behind. Who calls decides nothing: a superuser reading another role's volume must not lend
// it the server's identity. `map` gives the settings an option key names.
template <class Map>
std::function<bool(std::string_view)> identity_rule(const StorageLocation& location, Map map) {
  return [&location, map](std::string_view setting) {
    if (!location.owner_is_superuser) return false;
    if (location.mapping_superuser) return true;
    // A mapping that points the requests elsewhere makes their destination its role's choice: the
    // server's identity (its instance credentials included) never goes there.
    if (location.mapping_routes) return false;
    for (const auto& key : location.mapping_keys)
      if (key == setting || map({{key, ""}}).contains(std::string(setting))) return false;
    return true;
  };
}

StoreResult build_s3(const StorageLocation& location, const storage::Url& url) {
  namespace s3 = storage::s3;
  auto settings = s3::map_options_into_amazon_s3_config_keys(location.options);
  const std::string global_host = s3_global_host();
  const std::string global_name = global_host.substr(0, global_host.rfind(':') == std::string::npos ? global_host.size() : global_host.rfind(':'));
  if (auto allowed = s3::check_pre_detect_egress(settings, global_name); !allowed) return std::unexpected(allowed.error());
  // The bucket is the host of an s3 URL; of an https URL in virtual-hosted form, its first label.
  const std::string host = *url.host();
  const std::string bucket = url.scheme() == "https" ? host.substr(0, host.find('.')) : host;
  if (!settings.contains("aws_region") && !s3::endpoint_setting(settings)) {
    auto region = s3::detect_region(url.scheme() == "https" ? host : bucket, global_host, allowlist_snapshot(location));
    if (!region) return std::unexpected(region.error());
    settings.insert_or_assign("aws_region", std::move(*region));
  }
  settings.try_emplace("aws_conditional_put", "etag");
  if (auto allowed = s3::check_egress(settings); !allowed) return std::unexpected(allowed.error());

  auto config = s3::config_from_settings(bucket, settings, identity_rule(location, s3::map_options_into_amazon_s3_config_keys));
  if (!config) return std::unexpected(config.error());
  config->snapshot = allowlist_snapshot(location);
  auto store = s3::build_s3_store(std::move(*config));
  if (!store) return std::unexpected(store.error());
  return scoped(std::move(*store), url);
}

StoreResult build_gcs(const StorageLocation& location, const storage::Url& url) {
  namespace gcs = storage::gcs;
  auto store = gcs::build_google_from_opts(url.serialize(), location.options, identity_rule(location, gcs::map_options_into_google_config_keys),
                                           allowlist_snapshot(location));
  if (!store) return std::unexpected(store.error());
  return scoped(std::move(*store), url);
}

StoreResult build_azure(const StorageLocation& location, const storage::Url& url) {
  namespace azure = storage::azure;
  auto settings = azure::map_options_into_azure_config_keys(location.options);
  if (auto allowed = azure::check_egress(location.url, settings); !allowed) return std::unexpected(allowed.error());
  auto config = azure::config_from_settings(location.url, settings, identity_rule(location, azure::map_options_into_azure_config_keys));
  if (!config) return std::unexpected(config.error());
  config->snapshot = allowlist_snapshot(location);
#ifdef OVRA_TESTING
  // A listing's pages, small enough for a test to cross several.
  if (const char* size = std::getenv("OVRA_TEST_AZURE_PAGE_SIZE"); size && *size) config->page_size = static_cast<unsigned>(std::atoi(size));
#endif
  auto store = azure::build_azure_store(std::move(*config));
  if (!store) return std::unexpected(store.error());
  // An https URL names the container as its first path segment: the keys start below it.
  return scoped(std::move(*store), url, url.scheme() == "https" ? 1 : 0);
}

// The store for the URL's kind.
StoreResult build_for_kind(const StorageLocation& location, const storage::Url& url,
                           const storage::LocalPathPrefixVerification& verification) {
  if (auto kind = storage::classify_url(url)) {
    switch (*kind) {
      case storage::UrlKind::Local:
        return storage::LocalConfig{url.path(), false}.build_local_storage(verification);
      case storage::UrlKind::Memory:
        return scoped(std::make_shared<storage::MemoryStore>(), url);
      case storage::UrlKind::S3: return build_s3(location, url);
      case storage::UrlKind::Gcs: return build_gcs(location, url);
      case storage::UrlKind::Azure: return build_azure(location, url);
      case storage::UrlKind::Http:
        return std::unexpected(ObjectStoreError::generic("unsupported_url_scheme", "Unsupported URL scheme: " + location.url));
    }
  }
  return std::unexpected(ObjectStoreError::generic("URL", std::format("Unable to recognise URL \"{}\"", location.url)));
}

// A role's own mapping that sends the location's requests elsewhere gets nothing of the server's
// options but its URL and msl_id: the server's keys, tokens and identity go only where the server's
// owner points them. Every other server option goes too, so that no spelling of a credential is left
// behind.
void drop_server_credentials_if_rerouted(StorageLocation& location) {
  auto url_option = location.options.find("url");
  if (url_option == location.options.end()) return;
  auto url = storage::Url::parse(url_option->second);
  if (!url) return;
  auto kind = storage::classify_url(*url);
  if (!kind) return;
  location.mapping_routes =
      std::ranges::any_of(location.mapping_keys, [&](const std::string& key) { return storage::routes_requests(*kind, key); });
  location.rerouted = location.mapping_routes && !location.mapping_owners;
  if (!location.rerouted) return;
  std::erase_if(location.options, [&](const auto& option) {
    return !location.mapping_keys.contains(option.first) && option.first != "url" && option.first != "msl_id";
  });
}

}  // namespace

void install_allowlist_source() { runtime::egress::set_allowlist_source(storage_allowlist); }

std::string strip_identifier_quotes(std::string_view name) {
  if (name.size() < 2 || !name.starts_with('"') || !name.ends_with('"')) return std::string(name);
  std::string out;
  std::string_view inner = name.substr(1, name.size() - 2);
  for (std::size_t i = 0; i < inner.size(); ++i) {
    out += inner[i];
    if (inner[i] == '"' && i + 1 < inner.size() && inner[i + 1] == '"') ++i;
  }
  return out;
}

std::expected<storage::LocalPathPrefixVerification, std::string> get_local_path_verification_settings() {
  // Only the storage library's own superuser-only setting counts; a placeholder, which any role can
  // set when the library is not loaded, is treated as unset.
  const char* value = pg::call([]() -> const char* {
    struct config_generic* record = find_option("dravo.allowed_local_fs_paths", false, true, ERROR);
    if (record == nullptr || (record->flags & GUC_CUSTOM_PLACEHOLDER) != 0 || record->context == PGC_USERSET) return nullptr;
    return GetConfigOption("dravo.allowed_local_fs_paths", true, false);
  });
  std::optional<std::string_view> text;
  if (value != nullptr) {
    text = value;
    if (ovra::text::find_invalid_utf8(*text)) return std::unexpected(std::string("dravo.allowed_local_fs_paths is not valid UTF-8"));
  }
  auto verification = storage::LocalPathPrefixVerification::from_setting(text);
  // Whatever the roots say: a volume among the server's own files is a path to superuser.
  verification.excluded = server_paths::server_directories();
  return verification;
}

std::expected<StorageLocation, ObjectStoreError> get_storage_location_url_options(const std::string& server,
                                                                                 const std::optional<std::string>& path) {
  StorageLocation location;
  location.name = server;
  {
    pg::Spi spi;
    pg::SpiParam params[] = {text_param(server)};
    int rc = spi.execute(kOptionsQuery, params, true);
    if (rc == SPI_OK_SELECT) {
      for (uint64 row = 0; row < spi.rows(); ++row) {
        auto key = spi.text(row, 1);
        auto value = spi.text(row, 2);
        auto from_mapping = spi.text(row, 3);
        if (!key || !value) throw std::runtime_error("storage location option with a NULL key or value");
        location.options.insert_or_assign(*key, *value);
        if (from_mapping == "t") {
          location.mapping_keys.insert(*key);
          location.mapping_superuser = spi.text(row, 4) == "t";
          location.mapping_owners = spi.text(row, 5) == "t";
        }
      }
    }
    rc = spi.execute(kOwnerQuery, params, true);
    location.owner_is_superuser = rc == SPI_OK_SELECT && spi.rows() > 0 && spi.text(0, 1) == "true";
  }
  drop_server_credentials_if_rerouted(location);
  auto url_option = location.options.extract("url");
  if (url_option.empty()) throw std::runtime_error("unable to get url");
  auto url = storage::Url::parse(url_option.mapped());
  if (!url) return std::unexpected(ObjectStoreError::generic("storage location and URL", url.error()));
  auto joined = storage::join_storage_url(*url, path);
  if (!joined) return std::unexpected(ObjectStoreError::generic("storage location path concatenation", joined.error().message()));
  location.url = std::move(*joined);
  if (auto msl = location.options.extract("msl_id"); !msl.empty()) location.msl_id = std::move(msl.mapped());
  return location;
}

StoreResult build_object_store_from_storage_location_and_path(const std::string& server, const std::optional<std::string>& path) {
  install_allowlist_source();
  auto location = get_storage_location_url_options(server, path);
  if (!location) return std::unexpected(location.error());
  if (location->msl_id) location->options.insert_or_assign("msl_id", *location->msl_id);
  auto url = storage::Url::parse(location->url);
  if (!url) throw std::runtime_error("unable to parse url: " + location->url);
  auto verification = get_local_path_verification_settings();
  if (!verification) throw std::runtime_error(verification.error());

  auto store = build_for_kind(*location, *url, *verification);
  // A cancel that ended a request of the build (a token, credentials, the region probe, the Azure
  // CLI) is the server's cancel, not a failure of the service.
  if (!store) pg::check_for_interrupts();
  return store;
}

StoreResult build_object_store_from_foreign_table(std::string_view schema_in, std::string_view table_in) {
  std::string schema = strip_identifier_quotes(schema_in);
  std::string table = strip_identifier_quotes(table_in);
  std::string server;
  std::optional<std::string> path;
  {
    pg::Spi spi;
    pg::SpiParam params[] = {text_param(table), text_param(schema)};
    int rc = spi.execute(kForeignTableQuery, params, true, 1);
    if (rc != SPI_OK_SELECT) throw std::runtime_error(std::format("unable to get foreign table data from {}.{}", schema, table));
    if (spi.rows() == 0)
      return std::unexpected(ObjectStoreError::generic("storage location from FT", std::format("No rows returned for data at {}.{}", schema, table)));
    auto server_name = spi.text(0, 2);
    if (!server_name) return std::unexpected(ObjectStoreError::generic("Server not found", "SPI error: Connect"));
    server = std::move(*server_name);
    path = spi.text(0, 3);
  }
  return build_object_store_from_storage_location_and_path(server, path);
}

}  // namespace ovra::storage_location
