// Resolution of a volume (a foreign table of the storage extension) to its storage location and an
// object store scoped to the volume; runs on the backend thread, reading the catalogue through SPI.
#pragma once

#include "storage/object_store/object_store.hpp"
#include "storage/local/secure.hpp"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace ovra::storage_location {

struct StorageLocation {
  std::string name;
  std::string url;  // the location's URL joined with the volume's path
  std::optional<std::string> msl_id;
  std::map<std::string, std::string> options;
  // Kept for the cloud stores' checks: whether the server's owner is a superuser, which option keys
  // came from the user mapping and whether a superuser stands behind that mapping (PUBLIC's, or a
  // superuser's own), and whether the mapping sent the requests elsewhere (then the server's options
  // were dropped but the URL and msl_id).
  bool owner_is_superuser = false;
  std::set<std::string> mapping_keys;
  bool mapping_superuser = false;
  bool mapping_owners = false;  // the mapping is PUBLIC's, or its role holds the server owner's rights
  bool mapping_routes = false;  // the mapping sets an option that decides where requests go
  bool rerouted = false;
};

using StoreResult = std::expected<std::shared_ptr<storage::ObjectStore>, storage::ObjectStoreError>;

// Gives the object stores' host check its list source (once per process; every build calls it).
void install_allowlist_source();

// A name as the user may have quoted it: outer double quotes removed, inner doubled ones undone.
std::string strip_identifier_quotes(std::string_view name);

StoreResult build_object_store_from_foreign_table(std::string_view schema, std::string_view table);
StoreResult build_object_store_from_storage_location_and_path(const std::string& server, const std::optional<std::string>& path);
std::expected<StorageLocation, storage::ObjectStoreError> get_storage_location_url_options(const std::string& server,
                                                                                          const std::optional<std::string>& path);
// The allowed local roots; an error value when the setting is not valid UTF-8.
std::expected<storage::LocalPathPrefixVerification, std::string> get_local_path_verification_settings();

}  // namespace ovra::storage_location
