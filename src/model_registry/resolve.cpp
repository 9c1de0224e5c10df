// Model names resolved over the catalogue caches, the way the caller's own queries resolve
// relation names, so the answer never depends on the order of rows of a catalogue scan.
#include "model_registry/resolve.hpp"

#include "pg/guard.hpp"

#include <algorithm>
#include <format>
#include <string>
#include <vector>

extern "C" {
#include "access/htup_details.h"
#include "catalog/namespace.h"
#include "commands/extension.h"
#include "catalog/pg_class.h"
#include "catalog/pg_foreign_server.h"
#include "catalog/pg_foreign_table.h"
#include "catalog/pg_namespace.h"
#include "foreign/foreign.h"
#include "utils/acl.h"
#include "utils/catcache.h"
#include "utils/lsyscache.h"
#include "utils/syscache.h"
}

namespace ovra::model_registry {

namespace {

// What the catalogue holds for one name, allocated in the current memory context. Plain data: the
// lookup raises through no C++ frame that owns anything.
struct Lookup {
  Oid winner;
  int n_off_path;
  Oid* off_path_tables;
  char** off_path_schemas;
};

bool on_wrapper_server(Oid relid, Oid wrapper) {
  HeapTuple table = SearchSysCache1(FOREIGNTABLEREL, ObjectIdGetDatum(relid));
  if (!HeapTupleIsValid(table)) return false;
  Oid server = reinterpret_cast<Form_pg_foreign_table>(GETSTRUCT(table))->ftserver;
  ReleaseSysCache(table);
  HeapTuple srv = SearchSysCache1(FOREIGNSERVEROID, ObjectIdGetDatum(server));
  if (!HeapTupleIsValid(srv)) return false;
  bool ours = reinterpret_cast<Form_pg_foreign_server>(GETSTRUCT(srv))->srvfdw == wrapper;
  ReleaseSysCache(srv);
  return ours;
}

// The place of a schema on the path, -1 when it is not there.
int path_position(List* path, Oid schema) {
  int position = 0;
  ListCell* cell;
  foreach (cell, path) {
    if (lfirst_oid(cell) == schema) return position;
    ++position;
  }
  return -1;
}

void look_up(const char* name, Lookup* out) {
  out->winner = InvalidOid;
  out->n_off_path = 0;
  Oid wrapper = get_foreign_data_wrapper_oid(REGISTRY_WRAPPER, true);
  if (!OidIsValid(wrapper)) return;
  // The effective path holds only schemas the user may use, implicit ones included, in the order
  // an unqualified relation name is looked up.
  List* path = fetch_search_path(true);
  Oid user = GetUserId();
  CatCList* rels = SearchSysCacheList1(RELNAMENSP, CStringGetDatum(name));
  out->off_path_tables = static_cast<Oid*>(palloc(sizeof(Oid) * (rels->n_members + 1)));
  out->off_path_schemas = static_cast<char**>(palloc(sizeof(char*) * (rels->n_members + 1)));
  int best = -1;
  for (int i = 0; i < rels->n_members; ++i) {
    auto rel = reinterpret_cast<Form_pg_class>(GETSTRUCT(&rels->members[i]->tuple));
    if (rel->relkind != RELKIND_FOREIGN_TABLE || !on_wrapper_server(rel->oid, wrapper)) continue;
    if (object_aclcheck(NamespaceRelationId, rel->relnamespace, user, ACL_USAGE) != ACLCHECK_OK) continue;
    int position = path_position(path, rel->relnamespace);
    if (position >= 0) {
      if (best < 0 || position < best) {
        best = position;
        out->winner = rel->oid;
      }
    } else {
      out->off_path_tables[out->n_off_path] = rel->oid;
      out->off_path_schemas[out->n_off_path] = get_namespace_name(rel->relnamespace);
      ++out->n_off_path;
    }
  }
  ReleaseSysCacheList(rels);
  if (best >= 0 || out->n_off_path == 0) return;
  if (out->n_off_path == 1) {
    out->winner = out->off_path_tables[0];
    return;
  }
  // Several off the path: the extension's own (a preset) is the one meant. Another role's model of
  // the same name, granted to everyone, would otherwise break the preset for every role that never
  // put that role's schema on its path.
  Oid extension = get_extension_oid("ovra", true);
  Oid presets = OidIsValid(extension) ? get_extension_schema(extension) : InvalidOid;
  for (int i = 0; i < out->n_off_path && OidIsValid(presets); ++i)
    if (get_rel_namespace(out->off_path_tables[i]) == presets) out->winner = out->off_path_tables[i];
}

}  // namespace

std::expected<Oid, OVRAError> resolve_model(std::string_view name) {
  // A longer name cannot be a relation's name: the catalogue keeps at most NAMEDATALEN - 1 bytes.
  if (name.size() >= NAMEDATALEN || name.find('\0') != std::string_view::npos) return InvalidOid;
  std::string key(name);
  Lookup lookup{};
  pg::call([&] { look_up(key.c_str(), &lookup); });
  if (OidIsValid(lookup.winner) || lookup.n_off_path == 0) return lookup.winner;

  std::vector<std::string> schemas;
  for (int i = 0; i < lookup.n_off_path; ++i)
    schemas.emplace_back(lookup.off_path_schemas[i] ? lookup.off_path_schemas[i] : "?");
  std::ranges::sort(schemas);
  std::string listed;
  for (const std::string& s : schemas) listed += (listed.empty() ? "" : ", ") + s;
  return std::unexpected(OVRAError(error::Generic{std::format(
      "Model name \"{}\" is ambiguous: models of that name exist in schemas {}; put the intended schema on "
      "search_path",
      name, listed)}));
}

}  // namespace ovra::model_registry
