// The gathered provider registry.
#include "model/assembler/provider.hpp"

#include <vector>

namespace ovra::model {

// Written by the build: one span per adapter family.
std::vector<std::span<const ProviderDescriptor>> provider_families();

std::span<const ProviderDescriptor> providers() {
  static const std::vector<ProviderDescriptor> all = [] {
    std::vector<ProviderDescriptor> out;
    for (auto family : provider_families()) out.insert(out.end(), family.begin(), family.end());
    return out;
  }();
  return all;
}

const ProviderDescriptor* find_provider(std::string_view name) {
  for (const ProviderDescriptor& p : providers())
    if (p.name == name) return &p;
  return nullptr;
}

}  // namespace ovra::model
