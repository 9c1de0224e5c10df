// The registry reader over the catalogue caches. Credentials are read as the caller may read them:
// its own user mapping on the provider's server, else the PUBLIC one, with options only where the
// server's view pg_user_mappings would show them to the caller.
// Server-free headers come before the server's.
#include "common/json/merge.hpp"
#include "common/json/text.hpp"
#include "model_registry/reader.hpp"
#include "model_registry/resolve.hpp"

#include "pg/guard.hpp"

#include <cstring>
#include <format>
#include <utility>

extern "C" {
#include "access/htup_details.h"
#include "catalog/pg_authid.h"
#include "catalog/pg_class.h"
#include "catalog/pg_foreign_server.h"
#include "catalog/pg_foreign_table.h"
#include "catalog/pg_type.h"
#include "catalog/pg_user_mapping.h"
#include "utils/acl.h"
#include "utils/array.h"
#include "utils/syscache.h"
}

namespace ovra::model_registry {

namespace {

// The catalogue's view of one model, allocated in the current memory context.
struct TableRow {
  bool found;
  char* name;
  Oid owner;
  bool has_options;
  char* config;  // after "config=", or NULL when no entry begins so
  char* provider;
  Oid server;
  Oid server_owner;
};

// The value of the first "name=value" entry of an options array that begins with `prefix`.
char* option_value(Datum options, const char* prefix) {
  Datum* items;
  int count;
  deconstruct_array_builtin(DatumGetArrayTypeP(options), TEXTOID, &items, nullptr, &count);
  std::size_t length = std::strlen(prefix);
  for (int i = 0; i < count; ++i) {
    char* entry = text_to_cstring(reinterpret_cast<::text*>(DatumGetPointer(items[i])));
    if (std::strncmp(entry, prefix, length) == 0) return entry + length;
  }
  return nullptr;
}

// A table dropped since it was resolved reads as not found.
void read_table(Oid relid, TableRow* out) {
  *out = TableRow{};
  HeapTuple rel = SearchSysCache1(RELOID, ObjectIdGetDatum(relid));
  if (!HeapTupleIsValid(rel)) return;
  auto cls = reinterpret_cast<Form_pg_class>(GETSTRUCT(rel));
  out->name = pstrdup(NameStr(cls->relname));
  out->owner = cls->relowner;
  ReleaseSysCache(rel);

  HeapTuple table = SearchSysCache1(FOREIGNTABLEREL, ObjectIdGetDatum(relid));
  if (!HeapTupleIsValid(table)) return;
  out->server = reinterpret_cast<Form_pg_foreign_table>(GETSTRUCT(table))->ftserver;
  bool is_null;
  Datum options = SysCacheGetAttr(FOREIGNTABLEREL, table, Anum_pg_foreign_table_ftoptions, &is_null);
  out->has_options = !is_null;
  if (!is_null) out->config = option_value(options, "config=");
  ReleaseSysCache(table);

  HeapTuple server = SearchSysCache1(FOREIGNSERVEROID, ObjectIdGetDatum(out->server));
  if (!HeapTupleIsValid(server)) return;
  auto srv = reinterpret_cast<Form_pg_foreign_server>(GETSTRUCT(server));
  out->provider = pstrdup(NameStr(srv->srvname));
  out->server_owner = srv->srvowner;
  ReleaseSysCache(server);
  out->found = true;
}

// The credentials text of the mapping the server itself would use for the current user (its own,
// else PUBLIC), or NULL when there is none or pg_user_mappings hides its options from the user.
char* read_credentials(Oid server, Oid server_owner) {
  Oid user = GetUserId();
  HeapTuple mapping = SearchSysCache2(USERMAPPINGUSERSERVER, ObjectIdGetDatum(user), ObjectIdGetDatum(server));
  bool own = HeapTupleIsValid(mapping);
  if (!own)
    mapping = SearchSysCache2(USERMAPPINGUSERSERVER, ObjectIdGetDatum(InvalidOid), ObjectIdGetDatum(server));
  if (!HeapTupleIsValid(mapping)) return nullptr;
  bool visible = superuser_arg(user) || has_privs_of_role(user, server_owner) ||
                 (own && object_aclcheck(ForeignServerRelationId, server, user, ACL_USAGE) == ACLCHECK_OK);
  char* credentials = nullptr;
  if (visible) {
    bool is_null;
    Datum options = SysCacheGetAttr(USERMAPPINGUSERSERVER, mapping, Anum_pg_user_mapping_umoptions, &is_null);
    if (!is_null) credentials = option_value(options, "credentials=");
  }
  ReleaseSysCache(mapping);
  return credentials;
}

// Options that name a path on the database server, and the built-in roles that may name one.
struct ServerPathKey {
  const char* key;
  const char* nested;  // the key inside `key`'s object, or nullptr
  bool writes;         // the path is written to as well as read
  const char* shown;
};
constexpr ServerPathKey SERVER_PATH_KEYS[] = {
    {"cache_dir", nullptr, true, "cache_dir"},
    {"local_path", nullptr, false, "local_path"},
    {"tls_config", "ca_path", false, "tls_config.ca_path"},
};

bool sets(const json::Value& value, const ServerPathKey& key) {
  if (!value.is_object()) return false;
  auto it = value.find(key.key);
  if (it == value.end()) return false;
  if (key.nested) {
    if (!it->is_object()) return false;
    auto inner = it->find(key.nested);
    return inner != it->end() && !inner->is_null();
  }
  return !it->is_null();
}

bool may_set_server_path(Oid role, bool writes) {
  return superuser_arg(role) || (has_privs_of_role(role, ROLE_PG_READ_SERVER_FILES) &&
                                 (!writes || has_privs_of_role(role, ROLE_PG_WRITE_SERVER_FILES)));
}

// A path counts only when whoever set it could read (or write) server files themselves: the owner
// of the model's table for the configuration, the server's owner for the provider's credentials.
// Anyone may create a model table; without this, any member could point a model at server files.
std::expected<void, OVRAError> check_server_paths(std::string_view name, const json::Value& config,
                                                  const json::Value& merged, Oid table_owner,
                                                  Oid server_owner) {
  for (const ServerPathKey& key : SERVER_PATH_KEYS) {
    if (!sets(merged, key)) continue;
    Oid judged = sets(config, key) ? table_owner : server_owner;
    bool allowed = false;
    pg::call([&] { allowed = may_set_server_path(judged, key.writes); });
    if (!allowed)
      return std::unexpected(OVRAError(error::Generic{std::format(
          "Model \"{}\" sets \"{}\", a path on the database server, which only a superuser or a member of {} "
          "may set",
          name, key.shown,
          key.writes ? "pg_read_server_files and pg_write_server_files" : "pg_read_server_files")}));
  }
  return {};
}

// The parser's message quotes the text it last read, which for credentials may be the secret
// itself: that part is left out, the position kept.
json::Error without_input(const json::Error& e) {
  std::string message = e.message();
  auto quoted = message.find("; last read: ");
  if (quoted == std::string::npos) return e;
  auto position = message.rfind(" at line ");
  std::string tail = position != std::string::npos && position > quoted ? message.substr(position) : "";
  return json::Error(message.substr(0, quoted) + tail);
}

OVRAError not_found(std::string_view name) { return OVRAError(error::ModelNameNotFound{std::string(name)}); }

}  // namespace

bool is_mirrored(const json::Value& config) {
  if (!config.is_object()) return false;
  auto it = config.find("is_corvel_model");
  return it != config.end() && it->is_boolean() && it->get<bool>();
}

std::expected<RegisteredModel, OVRAError> get_model(std::string_view name) {
  auto resolved = resolve_model(name);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  if (!OidIsValid(*resolved)) return std::unexpected(not_found(name));
  Oid relid = *resolved;

  TableRow row;
  pg::call([&] { read_table(relid, &row); });
  if (!row.found || !row.has_options) return std::unexpected(not_found(name));

  if (!row.config)
    pg::call([] {
      ereport(DEBUG1, errmsg_internal("No config found for the created model. Defaulting to empty config."));
    });
  auto config = json::parse(row.config ? std::string_view(row.config) : std::string_view("{}"));
  if (!config) return std::unexpected(OVRAError(std::move(config.error())));

  const char* stored = nullptr;
  // A mirrored model's URL came from an unauthenticated listing: a provider's key is never sent there.
  if (!is_mirrored(*config)) pg::call([&] { stored = read_credentials(row.server, row.server_owner); });
  std::string credentials_text = stored ? stored : "{}";
  auto credentials = json::parse(credentials_text);
  if (!credentials) return std::unexpected(OVRAError(without_input(credentials.error())));

  json::Value options = json::merge_json_values(*credentials, *config);
  if (auto checked = check_server_paths(name, *config, options, row.owner, row.server_owner); !checked)
    return std::unexpected(std::move(checked.error()));

  return RegisteredModel{model::Model{row.name, row.provider, std::move(options)}, relid,
                         std::move(credentials_text)};
}

}  // namespace ovra::model_registry
