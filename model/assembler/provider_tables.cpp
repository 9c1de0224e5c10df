// The provider tables, read off the provider registry.
#include "model/assembler/provider_tables.hpp"

#include "model/assembler/provider.hpp"

namespace ovra::model {

// Derives three tables from the provider registry, each filled by a lambda that initialises a
// function static, so it is built once even when threads race on the first call, and later calls
// return the same object. Names, tags and descriptions are held as views, not copies, so the text
// behind the registry rows must outlive the tables.
const std::vector<std::string_view>& provider_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const ProviderDescriptor& p : providers()) out.push_back(p.name);
    return out;
  }();
  return names;
}

const std::unordered_map<std::string_view, std::vector<std::string_view>>& MODEL_FUNCTIONS() {
  static const std::unordered_map<std::string_view, std::vector<std::string_view>> table = [] {
    std::unordered_map<std::string_view, std::vector<std::string_view>> t;
    // A provider without tags gets no key, while one with an empty tag list gets a key with an
    // empty vector, so a lookup can tell the two apart.
    for (const ProviderDescriptor& p : providers())
      if (p.functions) t.emplace(p.name, std::vector<std::string_view>(p.functions->begin(), p.functions->end()));
    return t;
  }();
  return table;
}

const std::unordered_map<std::string_view, std::string_view>& MODEL_DESCRIPTIONS() {
  static const std::unordered_map<std::string_view, std::string_view> table = [] {
    std::unordered_map<std::string_view, std::string_view> t;
    // A size hint that spares rehashing, not a limit: the table grows past it if needed.
    t.reserve(20);
    for (const ProviderDescriptor& p : providers())
      if (p.description) t.emplace(p.name, *p.description);
    return t;
  }();
  return table;
}

}  // namespace ovra::model
