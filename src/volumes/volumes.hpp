// Volumes inside the server: name resolution, the privilege each use needs, the store of a volume,
// whole listings and reads, and the single-file operations that other subsystems call without SQL.
// Everything here runs on the backend thread: the catalogue is read first, then the store's work
// runs on GLOBAL_VOLUME_RUNTIME.
#pragma once

#include "common/error/any_error.hpp"
#include "error.hpp"
#include "volumes/access.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovra::volumes {

struct VolumeName {
  std::string schema;
  std::string relation;
};

// Splits a volume name through ovra.relation_with_schema. A name without a schema in a session
// without a current schema throws "could not resolve '{}' – object does not exist".
VolumeName resolve_volume_name(std::string_view name);

// The server's identifier quoting.
std::string quote_identifier(std::string_view name);

enum class Access { Read, Write, Delete };

// "permission denied for volume {schema}.{name}" when the current user lacks the table privilege
// that `access` needs on the volume's foreign table; none when it has it, or when no such relation
// exists (the store's build then says what is wrong). Accepts identifier-quoted names.
std::optional<std::string> missing_privilege(std::string_view schema, std::string_view relation, Access access);
// The same, raised as ERROR 42501: for the SQL functions, before any store is built.
void require_privilege(const VolumeName& volume, Access access);

// The limits of whole listings and batch reads (a test build may lower them through its environment,
// OVRA_TEST_LISTING_MAX_ENTRIES, OVRA_TEST_LISTING_MAX_BYTES and OVRA_TEST_BATCH_READ_BYTES).
ListingLimits listing_limits();
std::uint64_t batch_read_bytes();

// The volume's store; needs SELECT.
std::expected<StoreHandle, OVRAError> build_volume_object_store(std::string_view schema, std::string_view name);
std::expected<std::pair<StoreHandle, std::vector<ListEntry>>, OVRAError> list_all_volume_files(std::string_view schema,
                                                                                               std::string_view name);
// Refuses a volume whose files add up to more than 2 GiB before reading any.
std::expected<FileContents, OVRAError> read_all_volume_files(std::string_view schema, std::string_view name);

// Single files, by volume name (schema + "." + volume, or the volume in the current schema).
std::expected<std::string, AnyError> read_volume_file(std::string_view volume_name, std::string_view name);
std::expected<void, AnyError> write_volume_data(std::string_view volume_name, std::string_view name, std::string_view data);
std::expected<void, AnyError> delete_volume_file(std::string_view volume_name, std::string_view name);
// The same for a name already resolved.
std::expected<std::string, AnyError> read_volume_file(const VolumeName& volume, std::string_view name);
std::expected<void, AnyError> write_volume_data(const VolumeName& volume, std::string_view name, std::string_view data);
std::expected<void, AnyError> delete_volume_file(const VolumeName& volume, std::string_view name);

}  // namespace ovra::volumes
