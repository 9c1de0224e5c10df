// The process's kept plans: a map from statement text and parameter types to a plan that
// SPI_keepplan moved under the cache memory context, bounded by least recent use.
#include "pg/saved_plans.hpp"

#include <list>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace ovra::pg {
namespace {

// Looks up or prepares a plan for a statement and runs it with the values given. A map finds the
// plan by key, while a list of the same keys holds the order of use; each map entry points at its
// list node, so both must change together. Both live in function-local statics and so outlast the
// SPI connection that prepared a plan.
struct Kept {
  SPIPlanPtr plan;
  std::list<std::string>::iterator recent;
};

// Most recent first.
std::list<std::string>& recent_keys() {
  static std::list<std::string> keys;
  return keys;
}
std::unordered_map<std::string, Kept>& kept_plans() {
  static std::unordered_map<std::string, Kept> plans;
  return plans;
}

// The key is the raw type Oids, a zero byte, then the text: two parameters and 20 characters of
// SQL give 8 + 1 + 20 = 29 bytes. The same text with other types therefore gets its own plan.
std::string key_of(std::string_view sql, std::span<const SpiParam> params) {
  std::string key;
  key.reserve(sql.size() + 1 + params.size() * sizeof(Oid));
  for (const auto& p : params) key.append(reinterpret_cast<const char*>(&p.type), sizeof(Oid));
  key += '\0';
  key.append(sql);
  return key;
}

SPIPlanPtr plan_for(std::string_view sql, std::span<const SpiParam> params) {
  auto& plans = kept_plans();
  auto& recent = recent_keys();
  std::string key = key_of(sql, params);
  if (auto found = plans.find(key); found != plans.end()) {
    // Splicing relinks the node without allocating or copying, so the iterator stored in the map
    // stays valid.
    recent.splice(recent.begin(), recent, found->second.recent);
    return found->second.plan;
  }
  std::vector<Oid> types;
  types.reserve(params.size());
  for (const auto& p : params) types.push_back(p.type);
  std::string text(sql);
  const char* c_sql = text.c_str();
  Oid* t = types.data();
  int n = static_cast<int>(types.size());
  MemoryContext current = CurrentMemoryContext;
  SPIPlanPtr plan = call([=] { return SPI_prepare(c_sql, n, t); });
  MemoryContextSwitchTo(current);
  if (!plan) throw std::runtime_error(std::string("SPI_prepare failed: ") + SPI_result_code_string(SPI_result));
  if (call([plan] { return SPI_keepplan(plan); }) != 0) {
    SPI_freeplan(plan);
    throw std::runtime_error("SPI_keepplan failed");
  }
  // Runs only after the new plan is prepared and kept, so a failing statement evicts nothing. With
  // 256 plans held, the one at the back of the list goes first and the count stays at 256.
  if (plans.size() >= saved_plan_limit) {
    auto oldest = plans.find(recent.back());
    SPI_freeplan(oldest->second.plan);
    plans.erase(oldest);
    recent.pop_back();
  }
  // The list takes its copy before `key` is moved from, and the new node must be in front for
  // `recent.begin()` to name it.
  recent.push_front(key);
  plans.emplace(std::move(key), Kept{plan, recent.begin()});
  return plan;
}

}  // namespace

int execute_saved(Spi&, std::string_view sql, std::span<const SpiParam> params, bool read_only, long limit) {
  SPIPlanPtr plan = plan_for(sql, params);
  std::vector<Datum> values;
  std::vector<char> nulls;
  values.reserve(params.size());
  nulls.reserve(params.size());
  for (const auto& p : params) {
    values.push_back(p.value);
    nulls.push_back(p.is_null ? 'n' : ' ');
  }
  Datum* v = values.data();
  char* z = nulls.data();
  MemoryContext current = CurrentMemoryContext;
  int rc = call([=] { return SPI_execute_plan(plan, v, z, read_only, limit); });
  MemoryContextSwitchTo(current);
  return rc;
}

std::size_t saved_plan_count() { return kept_plans().size(); }

}  // namespace ovra::pg
