// The per-database metrics collector, started by the root worker with its database's OID where
// the collector is enabled. On a replication node it works only while the node is the write lead.
#include "bgworker/metrics_collector.hpp"

#include "bgworker/columns.hpp"
#include "bgworker/loop.hpp"
#include "bgworker/metrics_refresh.hpp"
#include "pg/spi.hpp"
#include "tools/containment.hpp"

extern "C" {
// The server finds this entry point by name, and the registration passes that name as a string, so
// the two must change together.
PGDLLEXPORT void bgworker_metrics_collector_service(Datum main_arg);
}

#include <chrono>
#include <optional>

namespace ovra::bgworker {
namespace {

constexpr std::chrono::seconds COLLECTOR_CYCLE{15};

// Runs `unit` contained in a unit of the pass; its value, or its error.
template <class F>
std::invoke_result_t<F&> run_contained_unit(const UnitRunner& run_unit, F&& unit) {
  // The runner returns nothing, so the outcome leaves through this variable. A UnitRunner must
  // therefore call the unit before it returns, or the dereference below would read an empty
  // optional.
  std::optional<std::invoke_result_t<F&>> result;
  run_unit([&] {
    // A contained error is turned into a value inside the unit, so the runner sees a normal return
    // after a failure as well.
    result.emplace(tools::run_contained_as(unit, [](std::string text) { return OVRAError(error::Generic{std::move(text)}); }));
  });
  return std::move(*result);
}

}  // namespace

std::expected<OwnerRolePipelines, OVRAError> OwnerRolePipelines::new_from_row(const pg::SpiRow& row) {
  auto owner_role = read_not_null_col<std::string>(row, "owner_role");
  if (!owner_role) return std::unexpected(std::move(owner_role.error()));
  auto names = read_not_null_col<std::vector<std::string>>(row, "pipeline_names");
  if (!names) return std::unexpected(std::move(names.error()));
  return OwnerRolePipelines{std::move(*owner_role), std::move(*names)};
}

std::expected<std::vector<OwnerRolePipelines>, OVRAError> get_owner_roles_pipelines() {
  pg::Spi spi;
  int rc = spi.execute(
      "SELECT owner_role, pg_catalog.array_agg(name) AS pipeline_names FROM ovra.pipeline_registry GROUP BY owner_role",
      {}, true);
  if (rc < 0)
    return std::unexpected(
        OVRAError(error::Generic{std::format("failed to retrieve the owner roles: {}", SPI_result_code_string(rc))}));
  // SPI_tuptable is the server's global for the latest result, valid only while the SPI connection
  // lasts, so each row is copied into strings before spi goes away.
  const pg::SpiTuples tuples{SPI_tuptable, spi.rows()};
  std::vector<OwnerRolePipelines> out;
  out.reserve(tuples.count);
  for (uint64 i = 0; i < tuples.count; ++i) {
    auto entry = OwnerRolePipelines::new_from_row(tuples.row(i));
    if (!entry) return std::unexpected(std::move(entry.error()));
    out.push_back(std::move(*entry));
  }
  return out;
}

// The listing's unit is over before the first refresh starts. With one role of three pipelines and
// one of a single pipeline, a pass is one listing, four refreshes and one cleanup: six units. The
// cleanup reads the registry itself and does not need the listing.
void MetricsCollector::process() const {
  log(DEBUG3, "ovra bgworker: \"{}\" db_name({}) processing metrics...", worker_name_, db_name_);
  auto listing = run_contained_unit(run_unit_, get_owner_roles_pipelines);
  if (!listing)
    log(WARNING, "ovra bgworker: \"{}\" db_name({}) failed to list owner roles, continuing to cleanup: {}", worker_name_,
        db_name_, listing.error().message());
  else
    for (const OwnerRolePipelines& entry : *listing) update_owner_role(entry);
  auto deleted = run_contained_unit(run_unit_, clean_pipeline_metrics);
  if (deleted)
    log(DEBUG3, "ovra bgworker: \"{}\" db_name({}) deleted [{}]", worker_name_, db_name_, *deleted);
  else
    log(WARNING, "ovra bgworker: \"{}\" db_name({}) clean_pipeline_metrics failed: {}", worker_name_, db_name_,
        deleted.error().message());
}

// A refresh yields 0 or 1, so the sum counts pipelines whose stored row was written. Of three
// pipelines, one changed, one unchanged and one failed, the last line reads updated [1] rows of
// [3].
void MetricsCollector::update_owner_role(const OwnerRolePipelines& entry) const {
  const std::string owner_role = entry.owner_role;
  std::uint64_t updated = 0;
  for (const std::string& pipeline : entry.pipeline_names) {
    auto rows = run_contained_unit(run_unit_, [&] { return refresh_pipeline_metric(owner_role, pipeline); });
    if (rows)
      updated += *rows;
    else
      log(WARNING, "ovra bgworker: \"{}\" db_name({}) per-pipeline metric update failed for [{}], continuing: {}",
          worker_name_, db_name_, pipeline, rows.error().message());
  }
  log(DEBUG3, "ovra bgworker: \"{}\" db_name({}) updated [{}] rows of [{}]", worker_name_, db_name_, updated,
      entry.pipeline_names.size());
}

}  // namespace ovra::bgworker

void bgworker_metrics_collector_service(Datum main_arg) {
  using namespace ovra::bgworker;
  worker_main([main_arg] {
    // Lives outside the callback so that it is built on the first call, when the database and
    // worker names are known, and reused on later ones.
    std::optional<MetricsCollector> collector;
    serve_database(main_arg, COLLECTOR_CYCLE, OffTheWriteLead::idle, [&collector](const DatabaseWorker& self) {
      if (!collector)
        collector.emplace(self.db_name, self.name, [](const std::function<void()>& unit) {
          // The returned true is dropped: run_contained_unit has already stored the unit's
          // outcome.
          run_in_worker_transaction([&unit] {
            unit();
            return true;
          });
        });
      collector->process();
    });
  });
}
