// libFuzzer target: JSON text through the bounded parser, the strict reader of a few records,
// the writer, the dropped-key comparison and the merge; and raw bytes through the decoder.
// Every invariant broken is a crash that libFuzzer keeps.
#include "common/tests/fixtures.hpp"
#include "common/json/merge.hpp"
#include "common/json/strict.hpp"
#include "common/json/text.hpp"
#include "common/text/encoding.hpp"
#include "common/text/utf8.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using ovra::json::Value;

void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void strict_round_trip(const Value& v) {
  auto first = ovra::json::strict_from_value<T>(v);
  if (!first) {
    check(!first.error().message().empty());
    return;
  }
  // What the reader accepted, written back, reads again to the same document.
  Value written = ovra::json::to_value(*first);
  auto again = ovra::json::strict_from_value<T>(written);
  check(again.has_value());
  check(ovra::json::to_value(*again) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // Decoded text is UTF-8 without U+0000, or the decoding fails.
  if (auto decoded = ovra::text::detect_and_convert_to_utf8(std::string(text)))
    check(!ovra::text::find_invalid_utf8(*decoded) && decoded->find('\0') == std::string::npos);

  std::vector<std::string> duplicates;
  auto value = ovra::json::parse(text, duplicates);
  if (!value) {
    // Parse errors quote the input: their messages are valid text whatever the input.
    check(!ovra::text::find_invalid_utf8(value.error().message()));
    return 0;
  }
  (void)ovra::json::from_text<fixtures::Step>(text);
  check(ovra::json::depth_of(*value) <= static_cast<std::size_t>(ovra::json::max_depth));
  check(ovra::json::collect_dropped_keys(*value, *value).empty());
  check(ovra::json::merge_json_values(*value, *value) == *value);
  strict_round_trip<fixtures::Step>(*value);
  strict_round_trip<fixtures::Settings>(*value);
  strict_round_trip<fixtures::Remote>(*value);
  strict_round_trip<fixtures::Tool>(*value);
  strict_round_trip<fixtures::Strict>(*value);
  return 0;
}
