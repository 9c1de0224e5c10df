// Safetensors weights files, mapped read-only: an 8-byte little-endian header length, a UTF-8 JSON
// header naming each tensor's element type, shape and byte range, then the raw data. Every check of
// the header runs when the file is opened, so a file that opens serves every tensor it lists.
#pragma once
#include "ovra/cpp_only.hpp"

#include "model/error/model_error.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::model::tensor {

enum class Dtype : std::uint8_t {
  BOOL,
  U8,
  I8,
  F8_E5M2,
  F8_E4M3,
  F8_E8M0,
  I16,
  U16,
  F16,
  BF16,
  I32,
  U32,
  F32,
  F64,
  I64,
  U64,
  F4,
  F6_E2M3,
  F6_E3M2,
};

// Bits per element.
std::size_t dtype_bits(Dtype d) noexcept;
std::string_view dtype_name(Dtype d) noexcept;

// Headers larger than this are refused before anything is read from them.
inline constexpr std::uint64_t MAX_HEADER_SIZE = 100'000'000;

struct TensorView {
  Dtype dtype;
  std::vector<std::uint64_t> shape;
  std::span<const std::byte> data;  // inside the mapping
  std::uint64_t elements() const noexcept;
};

class SafetensorsFile {
 public:
  // Maps and checks `path`. A failure is a TensorError whose kind names the damage and whose text
  // names the file.
  static std::expected<SafetensorsFile, TensorError> open(const std::filesystem::path& path);

  SafetensorsFile(SafetensorsFile&&) noexcept = default;
  SafetensorsFile& operator=(SafetensorsFile&&) noexcept = default;

  const std::filesystem::path& path() const noexcept { return path_; }
  // Tensor names in ascending order.
  std::vector<std::string> names() const;
  bool contains(std::string_view name) const { return tensors_.find(name) != tensors_.end(); }
  // TensorNotFound for a name the header does not list.
  std::expected<TensorView, TensorError> tensor(std::string_view name) const;
  // The tensor's values as 32-bit floats: F32 copied, F16 and BF16 widened; other types refused.
  std::expected<std::vector<float>, TensorError> to_f32(std::string_view name) const;

  // The whole mapping, for handing regions of it to the tensor framework without a copy.
  std::span<const std::byte> mapping() const noexcept;

 private:
  struct Entry {
    Dtype dtype;
    std::vector<std::uint64_t> shape;
    std::uint64_t begin, end;  // relative to the data section
  };
  struct Mapping;
  SafetensorsFile(std::filesystem::path path, std::shared_ptr<Mapping> map, std::uint64_t data_start,
                  std::map<std::string, Entry, std::less<>> tensors)
      : path_(std::move(path)), map_(std::move(map)), data_start_(data_start), tensors_(std::move(tensors)) {}

  std::filesystem::path path_;
  std::shared_ptr<Mapping> map_;
  std::uint64_t data_start_ = 0;
  std::map<std::string, Entry, std::less<>> tensors_;
};

// IEEE half and bfloat16 to float, exactly (every such value is a float).
float f16_to_f32(std::uint16_t h) noexcept;
float bf16_to_f32(std::uint16_t b) noexcept;

}  // namespace ovra::model::tensor
