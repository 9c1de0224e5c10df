// A tokenizer built from a "tokenizer.json" file: normalizer, pre-tokenizer, model, post-processor
// and decoder as the file declares them, with its truncation and padding.
#pragma once

#include "model/error/model_error.hpp"
#include "ovra/cpp_only.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::model::tokenizer {

template <class T>
using TokenizerResult = std::expected<T, TokenizerError>;

enum class Direction { Left, Right };

struct TruncationParams {
  Direction direction = Direction::Right;
  std::size_t max_length = 512;
  std::size_t stride = 0;
};

struct PaddingParams {
  // Absent: pad to the longest encoding of the batch.
  std::optional<std::size_t> fixed_length;
  Direction direction = Direction::Right;
  std::optional<std::size_t> pad_to_multiple_of;
  std::uint32_t pad_id = 0;
  std::uint32_t pad_type_id = 0;
  std::string pad_token = "[PAD]";
};

struct Encoding {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> type_ids;
  std::vector<std::uint32_t> attention_mask;
  std::vector<std::uint32_t> special_tokens_mask;
  std::size_t size() const noexcept { return ids.size(); }
};

namespace detail {
struct Pipeline;
}

class Tokenizer {
 public:
  static TokenizerResult<Tokenizer> from_file(const std::filesystem::path& path);
  static TokenizerResult<Tokenizer> from_json(std::string_view text);

  // One text, truncated and padded as the file says.
  TokenizerResult<Encoding> encode(std::string_view text, bool add_special_tokens = true) const;
  // Texts encoded on the CPU pool, in input order; `padding` replaces the file's padding for this
  // call only.
  TokenizerResult<std::vector<Encoding>> encode_batch(std::span<const std::string_view> texts,
                                                      bool add_special_tokens = true,
                                                      const std::optional<PaddingParams>& padding = std::nullopt) const;
  // As encode_batch, on the calling thread.
  TokenizerResult<std::vector<Encoding>> encode_batch_here(std::span<const std::string_view> texts,
                                                           bool add_special_tokens = true,
                                                           const std::optional<PaddingParams>& padding = std::nullopt) const;

  TokenizerResult<std::string> decode(std::span<const std::uint32_t> ids, bool skip_special_tokens = true) const;

  // The added vocabulary first, then the model's.
  std::optional<std::uint32_t> token_to_id(std::string_view token) const;
  std::optional<std::string> id_to_token(std::uint32_t id) const;
  // The model's vocabulary only.
  std::optional<std::uint32_t> model_token_to_id(std::string_view token) const;

  const std::optional<TruncationParams>& truncation() const noexcept;
  const std::optional<PaddingParams>& padding() const noexcept;

 private:
  explicit Tokenizer(std::shared_ptr<const detail::Pipeline> p) : p_(std::move(p)) {}
  std::shared_ptr<const detail::Pipeline> p_;
};

}  // namespace ovra::model::tokenizer
