// Replication-cluster checks. Answers of a query that worked are kept for the life of the process
// where that is cheap and safe; a default taken after a failed query serves only that call, so the
// next call asks again. A server error raised by a query propagates and caches nothing.
#include "meshvale.hpp"

// Server-free headers come before the server's.
#include "utility.hpp"
#include "bgworker/transaction.hpp"
#include "pg/guard.hpp"

#include <optional>

namespace ovra::meshvale {

namespace {

void warn(const std::string& text) {
  pg::call([&] { ereport(WARNING, errcode(ERRCODE_WARNING), errmsg_internal("%s", text.c_str())); });
}

// Reads a boolean answer; NULL is false, an error value gives a WARNING and none (callers cache
// nothing then).
std::optional<bool> ask_bool(const char* sql, const char* warning) {
  auto answer = spi_get_one_readonly<bool>(sql);
  if (!answer) {
    warn(warning + answer.error().message());
    return std::nullopt;
  }
  return answer->value_or(false);
}

std::optional<std::string> ask_group(const char* warning) {
  auto answer = spi_get_one_readonly<std::string>("SELECT ovra_internal.get_meshvale_node_group();");
  if (!answer) {
    warn(warning + answer.error().message());
    return std::nullopt;
  }
  return answer->value_or("");
}

std::optional<bool> presence;
std::optional<std::string> suffix;

}  // namespace

bool is_meshvale() {
  if (presence) return *presence;
  auto answer = ask_bool("SELECT ovra_internal.is_meshvale();",
                         "unable to determine if running on MESHVALE, defaulting to false: ");
  if (!answer) return false;
  presence = answer;
  return *presence;
}

bool is_meshvale_write_lead() {
  return ask_bool("SELECT ovra_internal.is_meshvale_write_lead();",
                  "unable to determine if running on MESHVALE write master, defaulting to false: ")
      .value_or(false);
}

std::string meshvale_suffix() {
  if (suffix) return *suffix;
  if (!is_meshvale()) {
    // Not cached when presence itself could not be learnt.
    if (presence) suffix = "";
    return "";
  }
  auto group = ask_group("unable to determine MESHVALE node group, defaulting to no node group: ");
  if (!group) return "";
  suffix = group->empty() ? std::string() : "_" + *group;
  return *suffix;
}

std::string get_meshvale_node_group() {
  return ask_group("unable to determine MESHVALE node group, defaulting to empty string: ").value_or("");
}

bool is_meshvale_in_worker() { return bgworker::run_in_worker_transaction(is_meshvale); }

bool is_meshvale_write_lead_in_worker() { return bgworker::run_in_worker_transaction(is_meshvale_write_lead); }

}  // namespace ovra::meshvale
