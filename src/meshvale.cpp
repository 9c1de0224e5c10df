// Replication-cluster checks. Answers of a query that worked are kept for the life of the process
// where that is cheap and safe; a default taken after a failed query serves only that call, so the
// next call asks again. A server error raised by a query propagates and caches nothing.
#include "meshvale.hpp"

#include "pg/spi.hpp"

#include <expected>
#include <optional>

namespace ovra::meshvale {

namespace {

// The first column of the first row of a read-only query as text; none for NULL or no row.
std::expected<std::optional<std::string>, std::string> query_text(const char* sql) {
  pg::Spi spi;
  int rc = spi.execute(sql, {}, true, 1);
  if (rc < 0) return std::unexpected(std::string("SPI error: ") + SPI_result_code_string(rc));
  if (spi.rows() == 0) return std::optional<std::string>{};
  return spi.text(0, 1);
}

void warn(const std::string& text) {
  pg::call([&] { ereport(WARNING, errcode(ERRCODE_WARNING), errmsg_internal("%s", text.c_str())); });
}

// Reads a boolean answer; an error value gives a WARNING and false (not cached by the callers).
std::optional<bool> ask_bool(const char* sql, const char* warning) {
  auto answer = query_text(sql);
  if (!answer) {
    warn(warning + answer.error());
    return std::nullopt;
  }
  return answer->has_value() && **answer == "t";
}

std::optional<std::string> ask_group(const char* warning) {
  auto answer = query_text("SELECT ovra_internal.get_meshvale_node_group();");
  if (!answer) {
    warn(warning + answer.error());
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

}  // namespace ovra::meshvale
