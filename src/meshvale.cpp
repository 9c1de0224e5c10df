// Replication-cluster checks. Answers of a query that worked are kept for the life of the process
// where that is cheap and safe; a default taken after a failed query serves only that call, so the
// next call asks again. A server error raised by a query propagates and caches nothing.
#include "meshvale.hpp"

// Server-free headers come before the server's.
#include "sql_utility.hpp"
#include "bgworker/transaction.hpp"
#include "pg/guard.hpp"
#include "pg/report.hpp"

#include <optional>

namespace ovra::meshvale {

namespace {

void warn(const std::string& text) { pg::report(WARNING, ERRCODE_WARNING, text); }

constexpr const char* NODE_GROUP_SQL = "SELECT ovra_internal.get_meshvale_node_group();";

// Reads a one-value answer; NULL is `null_value`, an error value gives a WARNING and none (callers
// cache nothing then).
template <class T>
std::optional<T> ask(const char* sql, const char* warning, T null_value) {
  auto answer = spi_get_one_readonly<T>(sql);
  if (!answer) {
    warn(warning + answer.error().message());
    return std::nullopt;
  }
  return answer->value_or(std::move(null_value));
}

std::optional<bool> presence;
std::optional<std::string> suffix;

}  // namespace

bool is_meshvale() {
  if (presence) return *presence;
  auto answer = ask("SELECT ovra_internal.is_meshvale();",
                    "unable to determine if running on MESHVALE, defaulting to false: ", false);
  if (!answer) return false;
  presence = answer;
  return *presence;
}

bool is_meshvale_write_lead() {
  return ask("SELECT ovra_internal.is_meshvale_write_lead();",
             "unable to determine if running on MESHVALE write master, defaulting to false: ", false)
      .value_or(false);
}

std::string meshvale_suffix() {
  if (suffix) return *suffix;
  if (!is_meshvale()) {
    // Not cached when presence itself could not be learnt.
    if (presence) suffix = "";
    return "";
  }
  auto group = ask(NODE_GROUP_SQL, "unable to determine MESHVALE node group, defaulting to no node group: ",
                   std::string());
  if (!group) return "";
  suffix = group->empty() ? std::string() : "_" + *group;
  return *suffix;
}

std::expected<std::string, std::string> meshvale_suffix_checked() {
  if (suffix) return *suffix;
  if (!presence) {
    auto answer = spi_get_one_readonly<bool>("SELECT ovra_internal.is_meshvale();");
    if (!answer) return std::unexpected(answer.error().message());
    presence = answer->value_or(false);
  }
  if (!*presence) {
    suffix = "";
    return *suffix;
  }
  auto group = spi_get_one_readonly<std::string>(NODE_GROUP_SQL);
  if (!group) return std::unexpected(group.error().message());
  suffix = (!*group || (*group)->empty()) ? std::string() : "_" + **group;
  return *suffix;
}

std::string get_meshvale_node_group() {
  return ask(NODE_GROUP_SQL, "unable to determine MESHVALE node group, defaulting to empty string: ", std::string())
      .value_or("");
}

bool is_meshvale_in_worker() { return bgworker::run_in_worker_transaction(is_meshvale); }

bool is_meshvale_write_lead_in_worker() { return bgworker::run_in_worker_transaction(is_meshvale_write_lead); }

}  // namespace ovra::meshvale
