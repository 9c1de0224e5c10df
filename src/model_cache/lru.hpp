// The least-recently-used store behind each capability of the model cache. A slot is one model (the
// table the name resolved to); within it, one adapter per credentials text, so a role that reads
// other credentials never gets an adapter built with them, while roles that read the same share it.
// Capacity counts slots.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace ovra::model_cache {

template <class A>
class AdapterCache {
 public:
  explicit AdapterCache(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

  // The adapter for the model and credentials, made the most recently used; null when absent.
  const A* find(std::uint32_t id, const std::string& credentials) {
    auto slot = find_slot(id);
    if (slot == slots_.end()) return nullptr;
    auto variant = slot->adapters.find(credentials);
    if (variant == slot->adapters.end()) return nullptr;
    slots_.splice(slots_.begin(), slots_, slot);
    return variant->second.get();
  }

  // Stores an adapter that is already built, as the most recently used; a new model past capacity
  // evicts the least recently used one, so both were in memory while this one was built.
  const A* insert(std::uint32_t id, std::string_view name, const std::string& credentials, std::unique_ptr<A> adapter) {
    auto slot = find_slot(id);
    if (slot == slots_.end()) {
      slots_.push_front(Slot{id, std::string(name), {}});
      slot = slots_.begin();
      if (slots_.size() > capacity_) slots_.pop_back();
    } else {
      slots_.splice(slots_.begin(), slots_, slot);
    }
    auto& stored = slot->adapters[credentials];
    stored = std::move(adapter);
    return stored.get();
  }

  // Every slot looked up under `name`.
  void remove(std::string_view name) {
    slots_.remove_if([name](const Slot& s) { return s.name == name; });
  }

  std::size_t size() const noexcept {
    std::size_t n = 0;
    for (const Slot& s : slots_) n += s.adapters.size();
    return n;
  }

  // (name, credentials) of every adapter, most recently used model first.
  void each(const std::function<void(const std::string&, const std::string&)>& f) const {
    for (const Slot& s : slots_)
      for (const auto& [credentials, adapter] : s.adapters) f(s.name, credentials);
  }

 private:
  struct Slot {
    std::uint32_t id;
    std::string name;
    std::map<std::string, std::unique_ptr<A>, std::less<>> adapters;
  };
  typename std::list<Slot>::iterator find_slot(std::uint32_t id) {
    return std::find_if(slots_.begin(), slots_.end(), [id](const Slot& s) { return s.id == id; });
  }

  std::size_t capacity_;
  std::list<Slot> slots_;
};

}  // namespace ovra::model_cache
