// The fuzz target as a test over seeded inputs (libFuzzer needs clang; this runs in every build):
// corrupted encodings of random settings, random bytes and forged lengths. This executable counts
// allocations, to show that declared lengths, alone or nested, never make the reader reserve what
// the input does not back.
#include "settings_cbor_fuzz.hpp"
#include "model/tests/random_settings.hpp"
#include "model/config/inference_cbor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

namespace {
std::atomic<bool> tracking{false};
std::atomic<std::size_t> allocated{0};
}  // namespace

void* operator new(std::size_t n) {
  if (tracking.load(std::memory_order_relaxed)) allocated.fetch_add(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
// The nothrow forms too, so that every allocation of this program comes from malloc (a sanitizer
// build would otherwise see its own nothrow new freed by our delete).
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return ::operator new(n, t); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Bytes = std::vector<std::uint8_t>;

// Every byte allocated while `input` is read through the fuzzed function, freed or not.
std::size_t allocated_by(const Bytes& input) {
  allocated = 0;
  tracking = true;
  fuzz_settings_cbor(input.data(), input.size());
  tracking = false;
  return allocated;
}

// What reading may allocate: a bounded amount per input byte (each item's own value, its slot in
// a list, the copies made for the write-back check) and a small fixed part for messages.
std::size_t allowance(const Bytes& input) { return 4096 + input.size() * 256; }

Bytes encoded(std::mt19937_64& rng) {
  auto bytes = ovra::model::encode_inference_config(random_settings::random_settings(rng));
  return bytes ? *bytes : Bytes{0xa0};
}

// One corruption of a valid document: flipped bits, a cut, inserted or removed bytes, or a forged
// length head.
void corrupt(Bytes& b, std::mt19937_64& rng) {
  if (b.empty()) return b.push_back(static_cast<std::uint8_t>(rng()));
  std::size_t at = rng() % b.size();
  switch (rng() % 6) {
    case 0:
      b[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      break;
    case 1:
      b.resize(at);
      break;
    case 2:
      b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng()));
      break;
    case 3:
      b.erase(b.begin() + static_cast<std::ptrdiff_t>(at));
      break;
    case 4: {
      // A container or string head claiming up to 2^64 - 1 entries or bytes.
      static constexpr std::uint8_t heads[] = {0x5b, 0x7b, 0x9b, 0xbb};
      Bytes forged{heads[rng() % 4]};
      for (int i = 0; i < 8; ++i) forged.push_back(static_cast<std::uint8_t>(rng() >> (rng() % 64)));
      b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), forged.begin(), forged.end());
      break;
    }
    default:
      b[at] = static_cast<std::uint8_t>(rng());
  }
}

TEST(SettingsCborFuzz, CorruptedDocumentsFailCleanly) {
  std::mt19937_64 rng(4242);
  for (int i = 0; i < 20000; ++i) {
    Bytes b = encoded(rng);
    for (int n = 1 + static_cast<int>(rng() % 4); n > 0; --n) corrupt(b, rng);
    ASSERT_LE(allocated_by(b), allowance(b)) << "input of " << b.size() << " bytes";
  }
}

TEST(SettingsCborFuzz, RandomBytesFailCleanly) {
  std::mt19937_64 rng(99);
  for (int i = 0; i < 20000; ++i) {
    Bytes b(rng() % 64);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng() % 4 == 0 ? 0xa0 | (rng() % 32) : rng());
    fuzz_settings_cbor(b.data(), b.size());
  }
}

TEST(SettingsCborFuzz, ForgedLengthsReserveNothingLarge) {
  auto tools = [](Bytes head) {
    Bytes b{0xa1, 0x65, 't', 'o', 'o', 'l', 's'};
    b.insert(b.end(), head.begin(), head.end());
    return b;
  };
  const Bytes cases[] = {
      tools({0x9b, 0, 0, 0, 1, 0, 0, 0, 0}),                          // 2^32 tools
      tools({0x9b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}),  // 2^64 - 1 tools
      {0xa1, 0x0a, 0x81, 0xa1, 0x01, 0xa1, 0x02, 0x9a, 0xff, 0xff, 0xff,
       0xff},                                                              // parameters of 2^32 - 1 items
      {0xa1, 0x00, 0x7b, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},  // a prompt of 2^63 bytes
      {0xbb, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},              // 2^64 - 1 settings
  };
  for (const auto& b : cases) {
    EXPECT_FALSE(ovra::model::decode_inference_config(b));
    EXPECT_LT(allocated_by(b), 4096u);
  }
  // The count does see allocations: a prompt that is really there is copied.
  Bytes prompt(5005, 'a');
  const std::uint8_t head[] = {0xa1, 0x00, 0x79, 0x13, 0x88};  // {0: a text of 5000 bytes}
  std::copy(std::begin(head), std::end(head), prompt.begin());
  EXPECT_GE(allocated_by(prompt), 5000u);

  // Deep nesting and long tag chains end at the budget, not in the stack.
  Bytes deep(100000, 0x81);
  EXPECT_LT(allocated_by(deep), 4096u);
  Bytes tags(100000, 0xc6);
  EXPECT_EQ(ovra::model::decode_inference_config(tags).error().condition(),
            ovra::cbor::Condition::RecursionLimitExceeded);
}

TEST(SettingsCborFuzz, NestedDeclaredLengthsShareOneReservation) {
  // Arrays declaring 65535 entries each, nested as deep as the budget allows, over 65 KB of nulls
  // that could back any one of them but not all at once.
  auto nested = [](Bytes b, int levels) {
    for (int i = 0; i < levels; ++i) b.insert(b.end(), {0x99, 0xff, 0xff});
    b.insert(b.end(), 65000, 0xf6);
    return b;
  };
  // {"tools": [65535 × {"type": "", "function": {"name": "", "parameters": ...}}]}
  const std::string_view tool =
      "\xa1\x65tools\x99\xff\xff\xa2\x64type\x60\x68"
      "function\xa2\x64name\x60\x6aparameters";
  const Bytes tool_parameters(tool.begin(), tool.end());
  const Bytes cases[] = {
      nested({0xa1, 0x09}, 126),     // extra_args
      nested(tool_parameters, 122),  // a tool list, then a tool's parameters
      nested({0xbf, 0x0c}, 126),     // response_format in an indefinite map
  };
  for (const auto& b : cases) {
    EXPECT_FALSE(ovra::model::decode_inference_config(b));
    EXPECT_LE(allocated_by(b), allowance(b)) << "input of " << b.size() << " bytes";
  }
}

}  // namespace
