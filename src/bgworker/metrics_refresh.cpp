/*
 * Copies one pipeline's metrics into the collection table and deletes the rows of pipelines no
 * longer registered. A refresh first counts under the owner's identity, which AsOwner holds just
 * for the counting, and then writes the resulting record under the worker's own identity. Only the
 * record passes between the two halves, and an empty one ends the refresh without a write. Both
 * halves share the caller's transaction, so the settings made local for the read still hold during
 * the write.
 */
#include "bgworker/metrics_refresh.hpp"

#include "bgworker/loop.hpp"
#include "pg/setting_scope.hpp"
#include "pg/spi.hpp"
#include "pipeline/tables.hpp"
#include "pipeline_exec/metrics.hpp"

extern "C" {
#include "miscadmin.h"
#include "utils/acl.h"
#include "utils/guc.h"
}

#include <format>
#include <optional>
#include <vector>

namespace ovra::bgworker {
namespace {

// The identity of the pipeline's owner while its metrics are counted: its user id with the
// security-restricted flag, so that nothing run on its behalf (a function behind a view of its
// state table) may change the role or the session, and the search path restricted in a scope of
// settings. A normal exit puts back the settings and the identity; after a server error the
// identity is put back here and the settings as the scope is left.
class AsOwner {
 public:
  explicit AsOwner(Oid owner) {
    GetUserIdAndSecContext(&saved_user_, &saved_context_);
    // OR-ing keeps the restrictions already in force; the flags are added to them, not put in
    // their place.
    SetUserIdAndSecContext(owner, saved_context_ | SECURITY_LOCAL_USERID_CHANGE | SECURITY_RESTRICTED_OPERATION);
    settings_.emplace();
    settings_->restrict_search_path();
  }
  AsOwner(const AsOwner&) = delete;
  AsOwner& operator=(const AsOwner&) = delete;
  void end() {
    // Undone in the reverse of the constructor's order: settings first, while the owner is still
    // the current user, then the identity.
    settings_.reset();
    SetUserIdAndSecContext(saved_user_, saved_context_);
    ended_ = true;
  }
  ~AsOwner() {
    settings_.reset();
    if (!ended_) SetUserIdAndSecContext(saved_user_, saved_context_);
  }

 private:
  Oid saved_user_ = InvalidOid;
  int saved_context_ = 0;
  std::optional<pg::SettingScope> settings_;
  bool ended_ = false;
};

std::string spi_failure(int code) { return SPI_result_code_string(code); }

std::string count_sql(const std::optional<std::int64_t>& n) { return n ? std::to_string(*n) : "NULL"; }

// The six counts as (stored column, the record's value).
constexpr const char* COUNT_COLUMNS[] = {"\"table: unprocessed rows\"", "\"count(source records)\"",
                                         "\"volume: scans completed\"", "\"count(destination records)\"",
                                         "\"count(record errors)\"",    "\"count(blocking errors)\""};

// Each tuple must list its values in the order of the INSERT columns below. Two records of one
// name would make the server raise an error, since ON CONFLICT DO UPDATE may not touch a row twice
// in one statement.
std::string upsert_statement(std::span<const PipelineMetrics> records) {
  std::string tuples;
  for (const PipelineMetrics& r : records) {
    if (!tuples.empty()) tuples += ',';
    // The source count falls back to the known objects: with no count_source and 12 known objects,
    // 12 is written, while a count_source of 0 is a value and stays 0.
    tuples += std::format("({}, {}::ovra.PipelineAutoProcessingMode, {}, {}, {}, {}, {}, {}, {}, {})", sql_literal(r.name),
                          sql_literal(to_string(r.auto_processing)), count_sql(r.count_events),
                          count_sql(r.count_source ? r.count_source : r.count_known_objects), count_sql(r.last_full_run_id),
                          count_sql(r.count_destination), count_sql(r.count_errors_record),
                          count_sql(r.count_errors_pipeline), r.status ? sql_literal(*r.status) : "NULL",
                          sql_literal(r.owner_role));
  }
  // collected_at moves only when the row is written, so it dates the last change and not the last
  // pass.
  std::string set = "\"auto processing\" = EXCLUDED.\"auto processing\", \"Status\" = EXCLUDED.\"Status\", "
                    "owner_role = EXCLUDED.owner_role, collected_at = pg_catalog.now()";
  std::string changed = "collection.\"auto processing\" IS DISTINCT FROM EXCLUDED.\"auto processing\" "
                        "OR collection.\"Status\" IS DISTINCT FROM EXCLUDED.\"Status\" "
                        "OR collection.owner_role IS DISTINCT FROM EXCLUDED.owner_role";
  for (const char* column : COUNT_COLUMNS) {
    // With 5 stored, a NULL read keeps 5 and does not count as a change, a read of 5 changes
    // nothing, and a read of 7 is written.
    set += std::format(", {0} = COALESCE(EXCLUDED.{0}, collection.{0})", column);
    changed += std::format(" OR (EXCLUDED.{0} IS NOT NULL AND collection.{0} IS DISTINCT FROM EXCLUDED.{0})", column);
  }
  return std::format(
      "INSERT INTO ovra.pipeline_metrics_collection AS collection (pipeline, \"auto processing\", "
      "\"table: unprocessed rows\", \"count(source records)\", \"volume: scans completed\", "
      "\"count(destination records)\", \"count(record errors)\", \"count(blocking errors)\", \"Status\", owner_role) "
      "VALUES {} ON CONFLICT (pipeline) DO UPDATE SET {} WHERE {}",
      tuples, set, changed);
}

}  // namespace

std::expected<std::optional<PipelineMetrics>, OVRAError> read_one_pipeline_metric(const std::string& owner_role,
                                                                                  const std::string& pipeline_name) {
  auto failed = [](std::string text) { return std::unexpected(OVRAError(error::Generic{std::move(text)})); };
  ovra::PipelineMetrics read;
  {
    pg::Spi spi;
    // The counting helpers warn of every count they cannot make: kept out of the server's log. A
    // user that may not change the setting keeps its own level.
    spi.execute("DO $do$ BEGIN SET LOCAL log_min_messages = 'ERROR'; EXCEPTION WHEN OTHERS THEN NULL; END $do$;");
    // The true asks for InvalidOid instead of a server error when the role is missing, so a
    // dropped owner is returned as an ordinary failure.
    const Oid owner = pg::call([&] { return get_role_oid(owner_role.c_str(), true); });
    if (!OidIsValid(owner))
      return failed(std::format("failed to set role [{}]: role \"{}\" does not exist", owner_role, owner_role));
    if (int rc = spi.execute("SET LOCAL lock_timeout = '100ms';"); rc < 0)
      return failed(std::format("failed to set lock_timeout: {}", spi_failure(rc)));
    AsOwner as_owner(owner);
    read = ovra::pipeline_metrics(pipeline_name);
    as_owner.end();
  }
  // A mode that matches no label is taken as the sign that the pipeline went away after the
  // listing.
  auto mode = parse_label<PipelineAutoProcessingMode>(read.auto_processing);
  if (!mode) {
    log(DEBUG3, "ovra bgworker: pipeline [{}] disappeared mid-cycle, skipping", pipeline_name);
    return std::optional<PipelineMetrics>();
  }
  // Filled by position: the seven counts share one type, so a swapped pair would compile and land
  // in the wrong columns.
  return PipelineMetrics{read.count_events,
                         read.count_source,
                         read.count_known_objects,
                         read.last_full_run_id,
                         read.count_destination,
                         read.count_errors_record,
                         read.count_errors_pipeline,
                         std::move(read.name),
                         owner_role,
                         std::string(to_string(read.status)),
                         *mode};
}

std::expected<std::uint64_t, OVRAError> update_pipeline_metrics(std::span<const PipelineMetrics> records) {
  // VALUES with no tuple is a syntax error, so an empty span must not reach the server.
  if (records.empty()) return 0;
  const std::string statement = upsert_statement(records);
  pg::Spi spi;
  if (int rc = spi.execute(statement.c_str()); rc < 0) return std::unexpected(OVRAError(error::Generic{spi_failure(rc)}));
  return spi.rows();
}

std::expected<std::uint64_t, OVRAError> clean_pipeline_metrics() {
  pg::Spi spi;
  // Spelling out pg_catalog.= pins the operator whatever the search path. An empty registry
  // empties the table.
  int rc = spi.execute(
      "DELETE FROM ovra.pipeline_metrics_collection AS collection WHERE NOT EXISTS (SELECT FROM ovra.pipeline_registry "
      "AS registry WHERE registry.name OPERATOR(pg_catalog.=) collection.pipeline)");
  if (rc < 0) return std::unexpected(OVRAError(error::Generic{spi_failure(rc)}));
  return spi.rows();
}

std::expected<std::uint64_t, OVRAError> refresh_pipeline_metric(const std::string& owner_role,
                                                                const std::string& pipeline_name) {
  auto record = read_one_pipeline_metric(owner_role, pipeline_name);
  if (!record) return std::unexpected(std::move(record.error()));
  // A vanished pipeline's old row stays until clean_pipeline_metrics removes it.
  if (!*record) return 0;
  return update_pipeline_metrics(std::span<const PipelineMetrics>(&**record, 1));
}

}  // namespace ovra::bgworker
