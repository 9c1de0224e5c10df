// The registry reader over the catalogue caches. Credentials are read as the caller may read them:
// its own user mapping on the provider's server, else the PUBLIC one, with options only where the
// server's view pg_user_mappings would show them to the caller, and merged only into a model whose
// owner holds the rights of the role behind them.
// Server-free headers come before the server's.
#include "common/json/merge.hpp"
#include "common/json/text.hpp"
#include "model_registry/reader.hpp"
#include "model_registry/resolve.hpp"

#include "pg/guard.hpp"
#include "server_paths.hpp"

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

// The mapping the server itself would use for the current user (its own, else PUBLIC): its
// credentials text, or NULL when there is none or pg_user_mappings hides its options from the user.
struct MappingRow {
  char* credentials;
  bool own;   // the current user's own mapping, else PUBLIC's
  Oid role;   // the current user for its own mapping
};

void read_mapping(Oid server, Oid server_owner, MappingRow* out) {
  *out = MappingRow{nullptr, false, InvalidOid};
  Oid user = GetUserId();
  HeapTuple mapping = SearchSysCache2(USERMAPPINGUSERSERVER, ObjectIdGetDatum(user), ObjectIdGetDatum(server));
  bool own = HeapTupleIsValid(mapping);
  if (!own)
    mapping = SearchSysCache2(USERMAPPINGUSERSERVER, ObjectIdGetDatum(InvalidOid), ObjectIdGetDatum(server));
  if (!HeapTupleIsValid(mapping)) return;
  out->own = own;
  out->role = own ? user : InvalidOid;
  bool visible = superuser_arg(user) || has_privs_of_role(user, server_owner) ||
                 (own && object_aclcheck(ForeignServerRelationId, server, user, ACL_USAGE) == ACLCHECK_OK);
  if (visible) {
    bool is_null;
    Datum options = SysCacheGetAttr(USERMAPPINGUSERSERVER, mapping, Anum_pg_user_mapping_umoptions, &is_null);
    if (!is_null) out->credentials = option_value(options, "credentials=");
  }
  ReleaseSysCache(mapping);
}

// Who chose what a model's options hold: the table's owner its configuration; the mapping's role
// (its own mapping) or the server's owner (PUBLIC's) the credentials.
struct Choosers {
  Oid config;
  Oid credentials;
};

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
// of the model's table for the configuration, the mapping's role for its own mapping, the server's
// owner for PUBLIC's. Anyone may create a model table or a mapping of their own; without this, any
// member could point a model at server files. The refusal comes before anything touches the path,
// so its text never tells a missing file from an unreadable one.
std::expected<void, OVRAError> check_server_paths(std::string_view name, const json::Value& config,
                                                  const json::Value& merged, const Choosers& chosen) {
  for (const ServerPathKey& key : SERVER_PATH_KEYS) {
    if (!sets(merged, key)) continue;
    Oid judged = sets(config, key) ? chosen.config : chosen.credentials;
    bool allowed = false;
    pg::call([&] { allowed = may_set_server_path(judged, key.writes); });
    if (!allowed)
      return std::unexpected(OVRAError(error::Generic{std::format(
          "Model \"{}\" sets \"{}\", a path on the database server, which only a superuser or a member of {} "
          "may set",
          name, key.shown,
          key.writes ? "pg_read_server_files and pg_write_server_files" : "pg_read_server_files")}));
  }
  // A cache directory is written to: not even a superuser's model may put one among the server's own
  // files, where a download would create directories beside the cluster's data.
  if (auto dir = merged.find("cache_dir"); dir != merged.end() && dir->is_string()) {
    if (server_paths::inside_server_directories(dir->get_ref<const std::string&>()))
      return std::unexpected(OVRAError(error::Generic{std::format(
          "Model \"{}\" sets \"cache_dir\" inside the database server's own directories (its data directory, "
          "tablespaces or configuration), which is never allowed",
          name)}));
  }
  return {};
}

// The credentials of a mapping reach a model only when the model's owner holds the rights of the
// role that stands behind them (the mapping's role, or the server's owner for PUBLIC's): the owner
// chose where the model's requests go, and a secret goes only where its holder points it.
bool may_use_credentials(Oid table_owner, const MappingRow& mapping, Oid server_owner) {
  return has_privs_of_role(table_owner, mapping.own ? mapping.role : server_owner);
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

  MappingRow mapping{};
  bool merged_credentials = false;
  // A mirrored model's URL came from an unauthenticated listing: a provider's key is never sent there.
  if (!is_mirrored(*config))
    pg::call([&] {
      read_mapping(row.server, row.server_owner, &mapping);
      merged_credentials = mapping.credentials && may_use_credentials(row.owner, mapping, row.server_owner);
    });
  std::string credentials_text = merged_credentials ? mapping.credentials : "{}";
  auto credentials = json::parse(credentials_text);
  if (!credentials) return std::unexpected(OVRAError(without_input(credentials.error())));

  json::Value options = json::merge_json_values(*credentials, *config);
  const Choosers chosen{row.owner, mapping.own ? mapping.role : row.server_owner};
  if (auto checked = check_server_paths(name, *config, options, chosen); !checked)
    return std::unexpected(std::move(checked.error()));

  // The requests go to the model's URL: the table's owner chose it, unless only the merged credentials
  // name one (a role's own key beside its owner's URL chooses nothing).
  const bool url_from_credentials = merged_credentials && config->is_object() && !config->contains("url") &&
                                    credentials->is_object() && credentials->contains("url");
  bool superuser_chosen = false;
  pg::call([&] { superuser_chosen = superuser_arg(url_from_credentials ? chosen.credentials : chosen.config); });
  return RegisteredModel{model::Model{row.name, row.provider, std::move(options)}, relid, std::move(credentials_text),
                         superuser_chosen};
}

}  // namespace ovra::model_registry
