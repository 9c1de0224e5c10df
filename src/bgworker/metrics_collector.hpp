// The per-database metrics collector's pass: the registry's pipelines by owner role, each one's
// metrics refreshed, then the rows of vanished pipelines removed.
#pragma once

#include "error.hpp"
#include "pg/spi_row.hpp"

#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace ovra::bgworker {

// One owner role of the registry and the names of its pipelines.
struct OwnerRolePipelines {
  std::string owner_role;
  std::vector<std::string> pipeline_names;

  static std::expected<OwnerRolePipelines, OVRAError> new_from_row(const pg::SpiRow& row);
};

// Every owner role of the registry with its pipelines, whole or not at all. Inside a transaction.
std::expected<std::vector<OwnerRolePipelines>, OVRAError> get_owner_roles_pipelines();

// How a pass runs each of its units: the worker gives each a transaction of its own, a test runs
// them in its caller's. Either way a unit is contained: a server error inside it, other than a
// cancel or a termination, is rolled back and comes back as the unit's error, which is logged.
using UnitRunner = std::function<void(const std::function<void()>&)>;

class MetricsCollector {
 public:
  MetricsCollector(std::string db_name, std::string worker_name, UnitRunner run_unit)
      : db_name_(std::move(db_name)), worker_name_(std::move(worker_name)), run_unit_(std::move(run_unit)) {}

  // One pass; every failure in it is a log line.
  void process() const;
  // The refresh of one owner role's pipelines, one unit each.
  void update_owner_role(const OwnerRolePipelines& entry) const;

 private:
  std::string db_name_;
  std::string worker_name_;
  UnitRunner run_unit_;
};

}  // namespace ovra::bgworker
