// Test-build entry points over a volume's object store: built anew for each call from the foreign
// table, as the volume functions build it, after the same privilege check, then read, written or
// listed.
#include "storage/storage_location.hpp"
#include "runtime/egress/allowlist.hpp"
#include "volumes/volumes.hpp"

#include "pg/datum.hpp"
#include "pg/guard.hpp"

#include <algorithm>
#include <format>
#include <string>
#include <vector>

namespace {

namespace sl = ovra::storage_location;

// The volume's store for a caller that holds the privilege `access` needs on its foreign table.
std::expected<std::shared_ptr<ovra::storage::ObjectStore>, ovra::pg::ErrorValue> store_for(FunctionCallInfo fcinfo,
                                                                                           ovra::volumes::Access access) {
  if (auto denied = ovra::volumes::missing_privilege(ovra::pg::text_arg(fcinfo, 0), ovra::pg::text_arg(fcinfo, 1), access))
    return std::unexpected(ovra::pg::ErrorValue(*denied));
  auto store = sl::build_object_store_from_foreign_table(ovra::pg::text_arg(fcinfo, 0), ovra::pg::text_arg(fcinfo, 1));
  if (!store) return std::unexpected(ovra::pg::ErrorValue(store.error().to_string()));
  return *store;
}

std::expected<ovra::storage::Path, ovra::pg::ErrorValue> name_arg(FunctionCallInfo fcinfo, int n) {
  auto path = ovra::storage::Path::parse(ovra::pg::text_arg(fcinfo, n));
  if (!path) return std::unexpected(ovra::pg::ErrorValue(path.error().to_string()));
  return *path;
}

}  // namespace

OVRA_SQL_FUNCTION(ovra_test_storage_describe) {
  auto store = store_for(fcinfo, ovra::volumes::Access::Read);
  if (!store) return std::unexpected(store.error());
  return ovra::pg::text_datum((*store)->display());
}

OVRA_SQL_FUNCTION(ovra_test_storage_put) {
  auto store = store_for(fcinfo, ovra::volumes::Access::Write);
  if (!store) return std::unexpected(store.error());
  auto path = name_arg(fcinfo, 2);
  if (!path) return std::unexpected(path.error());
  auto done = (*store)->put(*path, ovra::pg::varlena_view(PG_GETARG_DATUM(3)));
  if (!done) return std::unexpected(ovra::pg::ErrorValue(done.error().to_string()));
  PG_RETURN_VOID();
}

OVRA_SQL_FUNCTION(ovra_test_storage_get) {
  auto store = store_for(fcinfo, ovra::volumes::Access::Read);
  if (!store) return std::unexpected(store.error());
  auto path = name_arg(fcinfo, 2);
  if (!path) return std::unexpected(path.error());
  auto bytes = (*store)->get(*path);
  if (!bytes) return std::unexpected(ovra::pg::ErrorValue(bytes.error().to_string()));
  return ovra::pg::text_datum(*bytes);
}

// Every listed object as "key size", one a line in key order.
OVRA_SQL_FUNCTION(ovra_test_storage_list) {
  auto store = store_for(fcinfo, ovra::volumes::Access::Read);
  if (!store) return std::unexpected(store.error());
  std::vector<std::string> lines;
  auto stream = (*store)->list(std::nullopt);
  while (auto item = stream->next()) {
    if (!*item) return std::unexpected(ovra::pg::ErrorValue(item->error().to_string()));
    lines.push_back(std::format("{} {}", (*item)->location.as_string(), (*item)->size));
  }
  std::ranges::sort(lines);
  std::string out;
  for (const auto& line : lines) out += (out.empty() ? "" : "\n") + line;
  return ovra::pg::text_datum(out);
}

// The object stores' host check, with the source every store build installs.
OVRA_SQL_FUNCTION(ovra_test_storage_check_host) {
  sl::install_allowlist_source();
  auto checked = ovra::runtime::egress::check_host(ovra::pg::text_arg(fcinfo, 0));
  if (!checked) return std::unexpected(ovra::pg::ErrorValue(ovra::storage::ObjectStoreError::generic("egress_denied", checked.error().message()).to_string()));
  PG_RETURN_VOID();
}

// A resolved storage location without option values: its name, joined URL, msl_id, option keys,
// the keys that came from the user mapping and whether the server's owner is a superuser.
OVRA_SQL_FUNCTION(ovra_test_storage_location) {
  std::optional<std::string> path;
  if (!PG_ARGISNULL(1)) path = std::string(ovra::pg::text_arg(fcinfo, 1));
  auto location = sl::get_storage_location_url_options(std::string(ovra::pg::text_arg(fcinfo, 0)), path);
  if (!location) return std::unexpected(ovra::pg::ErrorValue(location.error().to_string()));
  auto keys = [](auto&& range) {
    std::string out;
    for (const auto& key : range) out += (out.empty() ? "" : ",") + key;
    return out;
  };
  std::vector<std::string> option_keys;
  for (const auto& [key, value] : location->options) option_keys.push_back(key);
  return ovra::pg::text_datum(std::format("{} {} msl_id={} options={} from_mapping={} owner_superuser={} rerouted={}", location->name,
                                          location->url, location->msl_id.value_or("-"), keys(option_keys),
                                          keys(location->mapping_keys), location->owner_is_superuser, location->rerouted));
}
