// libFuzzer target over the reader of generation settings in CBOR, whose bytes a client can send:
// any input must end in settings or a clean failure, never a crash, and what was read must write
// and read back. The same function runs as a test over seeded inputs
// (settings_cbor_fuzz_test.cpp).
#include "settings_cbor_fuzz.hpp"

#include "model/config/inference_cbor.hpp"

#include <cstdlib>
#include <span>
#include <utility>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

void fuzz_settings_cbor(const std::uint8_t* data, std::size_t size) {
  auto settings = ovra::model::decode_inference_config(std::span<const std::uint8_t>(data, size));
  if (!settings) {
    check(!settings.error().message().empty());
    check(settings.error().offset() <= size);
    return;
  }
  // Whatever the reader accepts nests within its own budget, so the writer accepts it too, and
  // after one pass (an undefined free value becomes null, which reads as unset) bytes are stable.
  auto write_read = [](const ovra::model::InferenceConfig& c) {
    auto bytes = ovra::model::encode_inference_config(c);
    check(bytes.has_value());
    auto back = ovra::model::decode_inference_config(*bytes);
    check(back.has_value());
    return std::pair(std::move(*bytes), std::move(*back));
  };
  auto once = write_read(*settings).second;
  auto [second, twice] = write_read(once);
  check(write_read(twice).first == second);
}

#ifdef OVRA_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_settings_cbor(data, size);
  return 0;
}
#endif
