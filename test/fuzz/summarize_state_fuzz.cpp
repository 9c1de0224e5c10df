// libFuzzer target over the summarize aggregate's state readers, whose input a client controls
// (binary receive, text input, a forged stored value): any input must end in a state or a clean
// failure, never a crash, and a state read must write and read back to the same record and bytes.
// Built by bench/fuzz_summarize_state.sh.
#include "summarize/state.hpp"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <span>
#include <string_view>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void round_trip(const ovra::SummarizeTextAggregateState& state) {
  auto bytes = ovra::encode_state(state, std::numeric_limits<std::size_t>::max());
  // Text of a forged item reads as UTF-8 and its options nest within the reader's budget, but the
  // writer may still refuse options nested deeper once they sit inside the state.
  if (!bytes) {
    check(!bytes.error().message().empty());
    return;
  }
  // Bytes, not records, are compared: a NaN setting never equals itself.
  auto back = ovra::decode_state(*bytes);
  check(back.has_value());
  auto again = ovra::encode_state(*back, std::numeric_limits<std::size_t>::max());
  check(again.has_value() && *again == *bytes);
  auto text = ovra::state_from_json_text(ovra::state_to_json_text(state));
  check(text.has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto state = ovra::decode_state(std::span<const std::uint8_t>(data, size));
  if (state) {
    round_trip(*state);
  } else {
    check(!state.error().message().empty());
    check(state.error().offset() <= size);
  }
  if (auto from_text = ovra::state_from_json_text(std::string_view(reinterpret_cast<const char*>(data), size)))
    round_trip(*from_text);
  return 0;
}
