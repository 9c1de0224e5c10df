// Opening and checking safetensors files.
#include "model/tensor/safetensors.hpp"

#include "common/json/text.hpp"
#include "common/text/utf8.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <format>
#include <limits>
#include <system_error>

namespace ovra::model::tensor {

namespace {

// Sizes are kept in bits, not bytes, because the F4 and F6 types do not fill whole bytes.
struct DtypeRow {
  Dtype dtype;
  std::string_view name;
  std::size_t bits;
};
// Both directions of lookup scan this one table, so a Dtype without a row here is refused by
// open() as unknown and has 0 bits.
constexpr DtypeRow DTYPES[] = {
    {Dtype::BOOL, "BOOL", 8},       {Dtype::U8, "U8", 8},           {Dtype::I8, "I8", 8},
    {Dtype::F8_E5M2, "F8_E5M2", 8}, {Dtype::F8_E4M3, "F8_E4M3", 8}, {Dtype::F8_E8M0, "F8_E8M0", 8},
    {Dtype::I16, "I16", 16},        {Dtype::U16, "U16", 16},        {Dtype::F16, "F16", 16},
    {Dtype::BF16, "BF16", 16},      {Dtype::I32, "I32", 32},        {Dtype::U32, "U32", 32},
    {Dtype::F32, "F32", 32},        {Dtype::F64, "F64", 64},        {Dtype::I64, "I64", 64},
    {Dtype::U64, "U64", 64},        {Dtype::F4, "F4", 4},           {Dtype::F6_E2M3, "F6_E2M3", 6},
    {Dtype::F6_E3M2, "F6_E3M2", 6},
};

// The match is exact, case included. Null stands for an unknown name, which open() reports as
// InvalidTensorInfo.
const DtypeRow* dtype_by_name(std::string_view name) {
  for (const auto& r : DTYPES)
    if (r.name == name) return &r;
  return nullptr;
}

TensorError fail(const std::filesystem::path& path, TensorErrorKind kind, std::string what) {
  return TensorError{std::format("safetensors file {}: {}", path.string(), what), nullptr, kind};
}

// Whether the tensor framework can count the elements of `shape`. It multiplies every size above 1
// in its own order (the innermost, last, first) and ends the process once the product would pass
// INT64_MAX, also when another size is 0 and the tensor has no elements at all; so a size of 0
// counts as 1 here, and the same test is made at every step.
bool countable(const std::vector<std::uint64_t>& shape) {
  constexpr auto LIMIT = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t product = 1;
  for (auto it = shape.rbegin(); it != shape.rend(); ++it) {
    if (*it <= 1) continue;
    // Dividing first keeps the test itself from overflowing. With a product of 2^31 and a size of
    // 2^32, the quotient is 2^31 - 1, not above the product, so the shape is refused; with 2^30 it
    // passes and the product becomes 2^62.
    if (LIMIT / *it <= product) return false;
    product *= *it;
  }
  return true;
}

// Copies the two bytes because `p` can be odd: the data section starts right after a header of
// arbitrary length. The file stores them little-endian, hence the swap on a big-endian host.
std::uint16_t load_u16(const std::byte* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

}  // namespace

std::size_t dtype_bits(Dtype d) noexcept {
  for (const auto& r : DTYPES)
    if (r.dtype == d) return r.bits;
  return 0;
}

std::string_view dtype_name(Dtype d) noexcept {
  for (const auto& r : DTYPES)
    if (r.dtype == d) return r.name;
  return "?";
}

// An empty shape is a scalar and counts one element; a size of 0 makes the count 0.
std::uint64_t TensorView::elements() const noexcept {
  std::uint64_t n = 1;
  for (auto d : shape) n *= d;  // below 2^63: checked when the file was opened
  return n;
}

// Owns the mapped region. `base` stays null until mmap has succeeded, so dropping the object after
// a failed map unmaps nothing.
struct SafetensorsFile::Mapping {
  void* base = nullptr;
  std::size_t size = 0;
  ~Mapping() {
    if (base) ::munmap(base, size);
  }
};

std::expected<SafetensorsFile, TensorError> SafetensorsFile::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fail(path, TensorErrorKind::Io, std::system_category().message(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved before close(), which may overwrite errno.
    int e = errno;
    ::close(fd);
    return std::unexpected(fail(path, TensorErrorKind::Io, std::system_category().message(e)));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Besides holding the length field, 8 bytes keep `size - 8` from wrapping below and spare mmap a
  // length of 0, which it refuses.
  if (size < 8) {
    ::close(fd);
    return std::unexpected(fail(path, TensorErrorKind::HeaderTooSmall, "header too small"));
  }
  auto map = std::make_shared<Mapping>();
  // The mapping outlives the descriptor, so the file is closed at once on success and failure
  // alike, with errno saved first.
  void* base = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  int e = errno;
  ::close(fd);
  if (base == MAP_FAILED)
    return std::unexpected(fail(path, TensorErrorKind::Io, std::system_category().message(e)));
  map->base = base;
  map->size = size;
  const auto* bytes = static_cast<const std::byte*>(base);

  std::uint64_t n = 0;
  // Built from the most significant byte, bytes[7], down, so the host's byte order does not
  // matter: 10 00 00 00 00 00 00 00 in hex gives 16.
  for (int i = 7; i >= 0; --i) n = (n << 8) | std::to_integer<std::uint64_t>(bytes[i]);
  if (n > MAX_HEADER_SIZE)
    return std::unexpected(
        fail(path, TensorErrorKind::HeaderTooLarge, std::format("header too large ({} bytes)", n)));
  // `n` is at most MAX_HEADER_SIZE here, so adding 8 cannot wrap.
  if (n + 8 > size)
    return std::unexpected(fail(path, TensorErrorKind::InvalidHeaderLength,
                                std::format("invalid header length {} for a file of {} bytes", n, size)));
  std::string_view header(reinterpret_cast<const char*>(bytes + 8), n);
  if (auto fault = text::find_invalid_utf8(header))
    return std::unexpected(fail(path, TensorErrorKind::InvalidHeaderUtf8, "header is not valid UTF-8"));
  // Looks at the very first byte, so white space before the brace is refused although JSON would
  // permit it.
  if (header.empty() || header.front() != '{')
    return std::unexpected(
        fail(path, TensorErrorKind::InvalidHeaderStart, "header does not start with \"{\""));
  auto doc = json::parse(header);
  if (!doc || !doc->is_object())
    return std::unexpected(
        fail(path, TensorErrorKind::InvalidHeaderJson,
             std::format("header is not valid JSON: {}", doc ? "not an object" : doc.error().message())));

  std::map<std::string, Entry, std::less<>> tensors;
  for (const auto& [name, info] : doc->items()) {
    // This key holds notes about the file, not a tensor, and takes no part in the tiling check.
    if (name == "__metadata__") continue;
    auto bad = [&](std::string_view why) {
      return std::unexpected(
          fail(path, TensorErrorKind::InvalidTensorInfo, std::format("tensor {}: {}", name, why)));
    };
    if (!info.is_object()) return bad("not an object");
    auto dt = info.find("dtype");
    auto sh = info.find("shape");
    auto off = info.find("data_offsets");
    if (dt == info.end() || !dt->is_string()) return bad("no dtype");
    const DtypeRow* row = dtype_by_name(dt->get_ref<const std::string&>());
    if (!row) return bad(std::format("unknown dtype {}", dt->get_ref<const std::string&>()));
    if (sh == info.end() || !sh->is_array()) return bad("no shape");
    Entry entry{row->dtype, {}, 0, 0};
    for (const auto& d : *sh) {
      // Negative and fractional sizes fail here, before they could be converted to an unsigned
      // value.
      if (!d.is_number_unsigned()) return bad("shape is not a list of sizes");
      entry.shape.push_back(d.get<std::uint64_t>());
    }
    if (off == info.end() || !off->is_array() || off->size() != 2 || !(*off)[0].is_number_unsigned() ||
        !(*off)[1].is_number_unsigned())
      return bad("data_offsets is not a pair of offsets");
    entry.begin = (*off)[0].get<std::uint64_t>();
    entry.end = (*off)[1].get<std::uint64_t>();
    // Keeps `end - begin` from wrapping, both in the size comparison below and in tensor().
    if (entry.begin > entry.end) return bad("data_offsets end before they begin");
    tensors.emplace(name, std::move(entry));
  }

  // The tensors must tile the data section from its start, without gaps or overlaps.
  std::vector<std::pair<const std::string*, const Entry*>> order;
  for (const auto& [name, entry] : tensors) order.emplace_back(&name, &entry);
  // The end breaks ties so that an empty tensor comes before the one sharing its start. [0, 0)
  // then [0, 16) tiles; in the other order the empty one would begin at 0 where 16 is expected.
  std::ranges::sort(order, [](const auto& a, const auto& b) {
    return std::pair(a.second->begin, a.second->end) < std::pair(b.second->begin, b.second->end);
  });
  std::uint64_t end = 0;
  for (const auto& [name, entry] : order) {
    // One equality catches gaps and overlaps. After [0, 16), a tensor at 20 leaves a gap and one
    // at 8 overlaps; both differ from 16.
    if (entry->begin != end)
      return std::unexpected(
          fail(path, TensorErrorKind::InvalidOffset, std::format("invalid offset of tensor {}", *name)));
    if (!countable(entry->shape))
      return std::unexpected(
          fail(path, TensorErrorKind::Overflow, std::format("size of tensor {} overflows", *name)));
    std::uint64_t count = 1;
    for (auto d : entry->shape) count *= d;  // below 2^63, as countable() found
    std::uint64_t bits;
    // A countable shape can still overflow in bits: 2^60 elements of F64 need 2^66.
    if (__builtin_mul_overflow(count, dtype_bits(entry->dtype), &bits))
      return std::unexpected(
          fail(path, TensorErrorKind::Overflow, std::format("size of tensor {} overflows", *name)));
    // Four F6 elements take 24 bits, or 3 bytes, and pass; three take 18 bits and are refused.
    if (bits % 8 != 0)
      return std::unexpected(fail(path, TensorErrorKind::MisalignedSlice,
                                  std::format("tensor {} does not end on a byte boundary", *name)));
    if (bits / 8 != entry->end - entry->begin)
      return std::unexpected(fail(path, TensorErrorKind::ShapeBufferMismatch,
                                  std::format("tensor {}: shape and type need {} bytes, its buffer holds {}",
                                              *name, bits / 8, entry->end - entry->begin)));
    end = entry->end;
  }
  // As the tensors tile without gaps, `end` is their total size. Equality with the data section
  // also keeps every range inside the mapping, which tensor() relies on. A header without tensors
  // passes only if no data follows it.
  if (end != size - 8 - n)
    return std::unexpected(fail(path, TensorErrorKind::MetadataIncompleteBuffer,
                                std::format("metadata covers {} of the {} data bytes", end, size - 8 - n)));
  return SafetensorsFile(path, std::move(map), 8 + n, std::move(tensors));
}

std::vector<std::string> SafetensorsFile::names() const {
  std::vector<std::string> out;
  for (const auto& [name, _] : tensors_) out.push_back(name);
  return out;
}

std::span<const std::byte> SafetensorsFile::mapping() const noexcept {
  return {static_cast<const std::byte*>(map_->base), map_->size};
}

// The returned span points into the mapping but does not keep it alive, so the view must not
// outlive the file object, or another owner of the mapping. The shape is a copy.
std::expected<TensorView, TensorError> SafetensorsFile::tensor(std::string_view name) const {
  auto it = tensors_.find(name);
  if (it == tensors_.end())
    return std::unexpected(
        fail(path_, TensorErrorKind::TensorNotFound, std::format("cannot find tensor {}", name)));
  const Entry& e = it->second;
  return TensorView{e.dtype, e.shape, mapping().subspan(data_start_ + e.begin, e.end - e.begin)};
}

std::expected<std::vector<float>, TensorError> SafetensorsFile::to_f32(std::string_view name) const {
  auto view = tensor(name);
  if (!view) return std::unexpected(std::move(view.error()));
  const std::byte* p = view->data.data();
  // The inner test avoids dividing by zero for types under a byte: F4 gives 4 / 8 = 0 and divides
  // by 1. Such a count is never used, since those types end in the default case.
  const std::size_t count =
      view->data.size() / (dtype_bits(view->dtype) / 8 ? dtype_bits(view->dtype) / 8 : 1);
  std::vector<float> out;
  switch (view->dtype) {
    case Dtype::F32:
      out.resize(count);
      std::memcpy(out.data(), p, count * sizeof(float));
      break;
    case Dtype::F16:
      out.reserve(count);
      for (std::size_t i = 0; i < count; ++i) out.push_back(f16_to_f32(load_u16(p + 2 * i)));
      break;
    case Dtype::BF16:
      out.reserve(count);
      for (std::size_t i = 0; i < count; ++i) out.push_back(bf16_to_f32(load_u16(p + 2 * i)));
      break;
    default:
      return std::unexpected(
          TensorError{std::format("tensor {} of {} is {}, not a floating-point type that widens to F32", name,
                                  path_.string(), dtype_name(view->dtype)),
                      nullptr});
  }
  return out;
}

// Moves the sign to bit 31, widens the 10-bit mantissa to 23 bits and shifts the exponent bias
// from 15 to 127, a difference of 112. For 1.0, 0x3C00, the exponent 15 becomes 127 and the result
// is 0x3F800000.
float f16_to_f32(std::uint16_t h) noexcept {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  std::uint32_t exp = (h >> 10) & 0x1fu;
  std::uint32_t mant = h & 0x3ffu;
  std::uint32_t bits;
  if (exp == 0x1f) {
    // An exponent of all ones is infinity or NaN and must stay all ones; the mantissa bits of a
    // NaN are carried over.
    bits = sign | 0x7f800000u | (mant << 13);
  } else if (exp != 0) {
    bits = sign | ((exp + 112) << 23) | (mant << 13);
  } else if (mant == 0) {
    bits = sign;
  } else {
    // Subnormal half: normalise into a float exponent.
    int e = -1;
    // The mantissa is not zero here, so the loop ends once its leading one reaches bit 10. For h =
    // 1 that takes ten shifts, e is 9, and the exponent 112 - 9 = 103 stands for 2^-24.
    do {
      ++e;
      mant <<= 1;
    } while ((mant & 0x400u) == 0);
    bits = sign | (static_cast<std::uint32_t>(112 - e) << 23) | ((mant & 0x3ffu) << 13);
  }
  return std::bit_cast<float>(bits);
}

float bf16_to_f32(std::uint16_t b) noexcept {
  // A bfloat16 is the upper half of a float, so the lower 16 mantissa bits are zero.
  return std::bit_cast<float>(static_cast<std::uint32_t>(b) << 16);
}

}  // namespace ovra::model::tensor
