// Merging JSON values.
#include "common/json/merge.hpp"

namespace ovra::json {

// Folds the overlay into a copy of the base, recursing on shared keys: {"a":{"x":1}} with
// {"a":{"y":2}} gives {"a":{"x":1,"y":2}}.
Value merge_json_values(const Value& base, const Value& overlay) {
  if (!base.is_object() || !overlay.is_object()) return overlay;
  Value out = base;
  for (auto it = overlay.begin(); it != overlay.end(); ++it) {
    auto found = out.find(it.key());
    if (found != out.end())
      *found = merge_json_values(*found, *it);
    else
      out[it.key()] = *it;
  }
  return out;
}

}  // namespace ovra::json
