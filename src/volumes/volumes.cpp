// Volumes inside the server: the catalogue reads run here on the backend thread, the store's work
// on GLOBAL_VOLUME_RUNTIME, followed by the interrupt check that raises a cancel that stopped it.
#include "volumes/volumes.hpp"

#include "runtime/threading/io_runtimes.hpp"
#include "pg/datum.hpp"
#include "pg/guard.hpp"
#include "pg/interrupts.hpp"
#include "sql_utility.hpp"
#include "storage/storage_location.hpp"

extern "C" {
#include "catalog/namespace.h"
#include "catalog/pg_type_d.h"
#include "miscadmin.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
}

#include <cstdio>
#include <cstdlib>
#include <format>
#include <stdexcept>
#include <type_traits>

namespace ovra::volumes {

namespace sl = storage_location;

// The name travels as the bound parameter $1, not as query text, so it needs no quoting here. A
// failed query and a name that does not resolve both throw instead of coming back as an error
// value, and the by-name overloads at the end of the file let that throw pass to their callers.
VolumeName resolve_volume_name(std::string_view name) {
  pg::SpiParam params[] = {{TEXTOID, pg::text_datum(name)}};
  auto parts = spi_get_two_with_args_readonly<std::string, std::string>("select * from ovra.relation_with_schema($1)", params);
  if (!parts) throw std::runtime_error("Unable to run query to get schema value: " + parts.error().message());
  // Either column being null is enough to refuse, so a VolumeName made here has both parts.
  if (!parts->first || !parts->second) throw std::runtime_error(std::format("could not resolve '{}' \u2013 object does not exist", name));
  return VolumeName{std::move(*parts->first), std::move(*parts->second)};
}

std::string quote_identifier(std::string_view name) {
  // The copy gives the server function a NUL-terminated string, which a string_view does not
  // promise.
  std::string owned(name);
  return pg::call([&] {
    const char* quoted = ::quote_identifier(owned.c_str());
    std::string out(quoted);
    // The server returns its argument itself when no quotes are needed (files) and palloc'd text
    // when they are (My Files). Just the palloc'd text may go to pfree; the other pointer is the
    // memory of `owned`.
    if (quoted != owned.c_str()) pfree(const_cast<char*>(quoted));
    return out;
  });
}

std::optional<std::string> missing_privilege(std::string_view schema_in, std::string_view relation_in, Access access) {
  // The catalogue stores bare names, so a name still in its quotes would not be found below, and a
  // relation that is not found counts as not denied.
  const std::string schema = sl::strip_identifier_quotes(schema_in);
  const std::string relation = sl::strip_identifier_quotes(relation_in);
  const AclMode mode = access == Access::Read ? ACL_SELECT : access == Access::Write ? ACL_INSERT : ACL_DELETE;
  const bool denied = pg::call([&] {
    // With missing_ok set to true an absent schema yields InvalidOid instead of raising an ERROR.
    Oid namespace_oid = get_namespace_oid(schema.c_str(), true);
    if (!OidIsValid(namespace_oid)) return false;
    Oid relid = get_relname_relid(relation.c_str(), namespace_oid);
    if (!OidIsValid(relid)) return false;
    // GetUserId is the effective user, so inside a SECURITY DEFINER function the function's owner
    // is the one tested.
    return pg_class_aclcheck(relid, GetUserId(), mode) != ACLCHECK_OK;
  });
  if (!denied) return std::nullopt;
  return std::format("permission denied for volume {}.{}", schema, relation);
}

void require_privilege(const VolumeName& volume, Access access) {
  auto denied = missing_privilege(volume.schema, volume.relation, access);
  if (!denied) return;
  const char* message = denied->c_str();
  // The lambda holds just a pointer into `denied`, so the jump out of ereport skips no destructor
  // in it. The text goes through "%s" because a volume name may contain a percent sign.
  pg::call([message] { ereport(ERROR, errcode(ERRCODE_INSUFFICIENT_PRIVILEGE), errmsg("%s", message)); });
}

namespace {

#ifdef OVRA_TESTING
// Unset and empty variables both give the fallback. strtoull reads leading digits, so "12k" gives
// 12 and a text without digits gives 0.
template <class T>
T from_environment(const char* name, T fallback) {
  const char* value = std::getenv(name);
  if (!value || !*value) return fallback;
  return static_cast<T>(std::strtoull(value, nullptr, 10));
}
#endif

}  // namespace

// Starts from the defaults of ListingLimits. A test build reads the environment on each call, so a
// test can change a limit between two listings.
ListingLimits listing_limits() {
  ListingLimits limits;
#ifdef OVRA_TESTING
  limits.entries = from_environment("OVRA_TEST_LISTING_MAX_ENTRIES", limits.entries);
  limits.bytes = from_environment("OVRA_TEST_LISTING_MAX_BYTES", limits.bytes);
#endif
  return limits;
}

std::uint64_t batch_read_bytes() {
#ifdef OVRA_TESTING
  return from_environment("OVRA_TEST_BATCH_READ_BYTES", max_batch_read_bytes);
#else
  return max_batch_read_bytes;
#endif
}

// The privilege is tested before the store is built, so a refused user gets the permission message
// and not an error from the build.
std::expected<StoreHandle, OVRAError> build_volume_object_store(std::string_view schema, std::string_view name) {
  if (auto denied = missing_privilege(schema, name, Access::Read)) return std::unexpected(OVRAError(error::Generic{std::move(*denied)}));
  auto store = sl::build_object_store_from_foreign_table(schema, name);
  if (!store) return std::unexpected(OVRAError(error::Generic{"unable to initialize source volume: " + store.error().to_string()}));
  return std::move(*store);
}

// The store is returned with the entries so that read_all_volume_files can read through the same
// one without a second build.
std::expected<std::pair<StoreHandle, std::vector<ListEntry>>, OVRAError> list_all_volume_files(std::string_view schema,
                                                                                               std::string_view name) {
  auto store = build_volume_object_store(schema, name);
  if (!store) return std::unexpected(std::move(store.error()));
  auto entries = VolumeListIterator::create(*store).collect_all_blocking({}, listing_limits());
  // This comes before `entries` is looked at: a canceled listing should raise the cancel and not
  // return as a "volume listing error".
  pg::check_for_interrupts();
  if (!entries) return std::unexpected(OVRAError(error::Generic{"volume listing error: " + entries.error().to_string()}));
  return std::pair{std::move(*store), std::move(*entries)};
}

std::expected<FileContents, OVRAError> read_all_volume_files(std::string_view schema, std::string_view name) {
  auto listed = list_all_volume_files(schema, name);
  if (!listed) return std::unexpected(std::move(listed.error()));
  auto& [store, entries] = *listed;
  const std::string volume = sl::strip_identifier_quotes(schema) + "." + sl::strip_identifier_quotes(name);
  // The check needs the entries whole, so it stands before the loop that moves their keys away.
  if (auto refused = check_full_read_size(volume, entries)) return std::unexpected(OVRAError(error::Generic{std::move(*refused)}));
  std::vector<std::string> keys;
  keys.reserve(entries.size());
  for (auto& entry : entries) keys.push_back(std::move(entry.key));
  // The keys have been moved out, so what is left in the entries is of no more use.
  entries.clear();
  auto contents = read_volume_files_batch(std::move(store), std::move(keys), {}, batch_read_bytes());
  pg::check_for_interrupts();
  if (!contents) return std::unexpected(OVRAError(ovra::ObjectStoreError{contents.error().to_string(), nullptr}));
  return std::move(*contents);
}

namespace {

// The frame of the single-file operations: the volume's store (built from the catalogue on this
// thread), the file name as an object path, then `op` on the volume runtime.
template <class T, class Op>
std::expected<T, AnyError> on_file(const VolumeName& volume, std::string_view name, Access access, Op op) {
  if (auto denied = missing_privilege(volume.schema, volume.relation, access)) return std::unexpected(AnyError(std::move(*denied)));
  // The parts of a VolumeName are taken as bare here and quoted for the build: My Files goes in
  // with double quotes around it.
  auto store = sl::build_object_store_from_foreign_table(quote_identifier(volume.schema), quote_identifier(volume.relation));
  if (!store) return std::unexpected(AnyError(store.error().to_string()));
  auto path = storage::Path::parse(name);
  if (!path) return std::unexpected(AnyError(path.error().to_string()));
  // The captures are references to locals; they hold because this thread waits in block_on until
  // `op` has finished.
  auto outcome = runtime::threading::GLOBAL_VOLUME_RUNTIME().get()->block_on(
      [&store, &path, &op](std::stop_token) { return op(**store, *path); });
  // This function's hold on the store is dropped first, because the interrupt check may leave by
  // raising.
  store->reset();
  pg::check_for_interrupts();
  if (!outcome) return std::unexpected(AnyError(outcome.error().to_string()));
  // A void outcome has no value to move out, so that case returns an empty success.
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*outcome);
}

}  // namespace

std::expected<std::string, AnyError> read_volume_file(const VolumeName& volume, std::string_view name) {
  return on_file<std::string>(volume, name, Access::Read, [](storage::ObjectStore& store, const storage::Path& path) { return store.get(path); });
}

std::expected<void, AnyError> write_volume_data(const VolumeName& volume, std::string_view name, std::string_view data) {
  // `data` is captured as a view, so the caller's buffer must stay valid until the call returns;
  // nothing is copied here.
  return on_file<void>(volume, name, Access::Write, [data](storage::ObjectStore& store, const storage::Path& path) {
    auto written = store.put(path, data);
    // Straight to the process's standard error, past the server's log filters; the diagnostic
    // form carries no URL query string or user-info.
    if (!written) {
      // The line is built whole and written with one call, so other threads' stdio output cannot
      // split it. The caller still gets the error, as its to_string text from on_file.
      const std::string line = "write_file error: " + written.error().diagnostic() + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
    return written;
  });
}

std::expected<void, AnyError> delete_volume_file(const VolumeName& volume, std::string_view name) {
  return on_file<void>(volume, name, Access::Delete, [](storage::ObjectStore& store, const storage::Path& path) { return store.remove(path); });
}

// The VolumeName argument selects the overload above, so this does not call itself.
std::expected<std::string, AnyError> read_volume_file(std::string_view volume_name, std::string_view name) {
  return read_volume_file(resolve_volume_name(volume_name), name);
}

// The name is resolved by a query on each call; a caller with many files can resolve once and use
// the VolumeName overload.
std::expected<void, AnyError> write_volume_data(std::string_view volume_name, std::string_view name, std::string_view data) {
  return write_volume_data(resolve_volume_name(volume_name), name, data);
}

std::expected<void, AnyError> delete_volume_file(std::string_view volume_name, std::string_view name) {
  return delete_volume_file(resolve_volume_name(volume_name), name);
}

}  // namespace ovra::volumes
