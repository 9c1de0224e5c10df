// The placeholder scanner: one pass, each name looked up once.
#include "tools/placeholders.hpp"

#include <unordered_map>

namespace ovra::tools {

namespace {

// Rewrites ${name} placeholders to $1, $2 and so on, and collects their values. The scan jumps
// from one dollar sign to the next, copies the text between matches and numbers names as they
// first appear. The values are then looked up in that same order, so the value of $1 comes first.
constexpr bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
constexpr bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// The length of the placeholder's name when one starts at `at`, else 0.
std::size_t placeholder_name_length(std::string_view sql, std::size_t at) {
  // This also keeps the reads at at + 1 and at + 2 inside the text.
  if (sql.size() - at < 4) return 0;  // "${", a name, "}"
  if (sql[at] != '$' || sql[at + 1] != '{' || !is_name_start(sql[at + 2])) return 0;
  std::size_t end = at + 3;
  while (end < sql.size() && is_name_char(sql[end])) ++end;
  if (end == sql.size() || sql[end] != '}') return 0;
  return end - (at + 2);
}

}  // namespace

PositionalStatement transform_named_placeholders(std::string_view sql, const json::Value& arguments) {
  PositionalStatement out;
  std::unordered_map<std::string_view, std::size_t> numbers;
  std::vector<std::string_view> names;
  std::size_t copied = 0;
  for (std::size_t at = sql.find('$'); at != std::string_view::npos; at = sql.find('$', at)) {
    const std::size_t length = placeholder_name_length(sql, at);
    if (length == 0) {
      ++at;
      continue;
    }
    const std::string_view name = sql.substr(at + 2, length);
    // "${a} ${b} ${a}" gives 1, 2, 1: try_emplace leaves the number of a known name alone.
    auto [it, added] = numbers.try_emplace(name, names.size() + 1);
    if (added) names.push_back(name);
    out.sql.append(sql, copied, at - copied);
    out.sql += '$';
    out.sql += std::to_string(it->second);
    // The name plus "${" and "}": for ${id} that is 2 + 3 = 5.
    at += length + 3;
    copied = at;
  }
  // A replacement leaves copied at 4 or more, so 0 means none was made.
  if (copied == 0) {
    out.sql = sql;
    return out;
  }
  out.sql.append(sql, copied);

  const bool named = arguments.is_object() && !arguments.empty();
  out.values.reserve(names.size());
  for (std::string_view name : names) {
    auto value = named ? arguments.find(name) : arguments.end();
    out.values.push_back(named && value != arguments.end() ? *value : json::Value());
  }
  return out;
}

}  // namespace ovra::tools
