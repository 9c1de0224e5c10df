// Reading and writing the untagged tool choice.
#include "model/config/tools.hpp"

namespace ovra::json {

using model::ToolChoice;

ToolChoice Codec<ToolChoice>::read(const Value& v, Reader& r) {
  if (v.is_string()) return ToolChoice::mode(v.get<std::string>());
  if (v.is_object()) {
    auto untracked = r.untracked();
    try {
      auto s = Codec<ToolChoice::Specific>::read(v, r);
      // Only the kind and the function's name are carried over, so the parsed Specific can be
      // moved from.
      return ToolChoice::specific(std::move(s.kind), std::move(s.function.name));
    } catch (const Error&) {
    }
  }
  // An object that fails as Specific leaves the empty catch and ends here with numbers, arrays and
  // null, so they share one message.
  throw Error(std::string(model::tool_choice_mismatch));
}

void Codec<ToolChoice>::write(const ToolChoice& c, Value& out) {
  if (c.is_mode())
    out = c.mode();
  else
    Codec<ToolChoice::Specific>::write(c.specific(), out);
}

}  // namespace ovra::json
