// Starting a database's dispatcher and, where enabled, its metrics collector, from the root worker.
#pragma once

#include "common/error/any_error.hpp"

#include "pg/postgres.hpp"

#include <expected>
#include <optional>
#include <string>

namespace ovra::bgworker {

// Makes sure the database's dispatcher runs and, where enabled, its metrics collector: each one
// that no live worker of its name stands for (one this root registered that has not ended, or one
// waiting in its loop) is registered with the server, which starts it later. Failures are logged here (WARNING) and the next database follows.
void start_bgworkers(Oid db_oid, const std::string& db_name);

std::expected<void, AnyError> start_pipeline_dispatcher(Oid db_oid, const std::string& db_name);
std::expected<void, AnyError> start_metrics_collector(Oid db_oid, const std::string& db_name);

// Whether a worker of this name waits in its loop, in a transaction of its own.
bool bgworker_exists(const std::string& worker_name);

// The database-wide value of ovra.enable_background_metrics_collector: none when the database has
// none or its stored text is not a boolean. Inside a transaction.
std::optional<bool> read_db_metrics_collector_override(Oid db_oid);

}  // namespace ovra::bgworker
