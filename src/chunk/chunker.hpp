// The chunkers over the text splitter: ChunkTextImpl hands back views of the text; ChunkTextPrefixImpl
// keeps room for a fixed prefix and returns the prefix joined to every chunk.
#pragma once

#include "chunk/config.hpp"
#include "extract/chunk/splitter.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace ovra {

// The measure of a strategy; an absent strategy counts characters.
extract::DynamicSizer sizer_for(std::optional<SplitStrategy> strategy) noexcept;

class ChunkTextImpl {
 public:
  static std::expected<ChunkTextImpl, OVRAError> create(const ChunkTextConfig& config);

  // Views into `text`, in text order; empty for an empty or white-space-only text.
  std::vector<std::string_view> chunk(std::string_view text, const std::function<bool()>& stop = {}) const {
    return splitter_.chunks(text, stop);
  }
  // Each chunk as a view of `text`, handed over as it is cut, so that no list of them is kept;
  // false when `stop` ended the split.
  bool each(std::string_view text, const std::function<void(std::string_view)>& take,
            const std::function<bool()>& stop = {}) const {
    return splitter_.each(text, [&](const extract::Span& s) { take(text.substr(s.begin, s.end - s.begin)); }, stop);
  }

  const extract::TextSplitter& splitter() const noexcept { return splitter_; }

 private:
  explicit ChunkTextImpl(extract::TextSplitter s) : splitter_(s) {}
  extract::TextSplitter splitter_;
};

class ChunkTextPrefixImpl {
 public:
  static std::expected<ChunkTextPrefixImpl, OVRAError> create(const ChunkTextConfig& config, std::string_view prefix);

  // The prefix followed by each chunk; empty when the text yields no chunk. `stop` as for
  // ChunkTextImpl::chunk: the chunks so far when it turns true.
  std::vector<std::string> chunk(std::string_view text, const std::function<bool()>& stop = {}) const;

  const std::string& prefix() const noexcept { return prefix_; }
  std::uint64_t prefix_size() const noexcept { return prefix_size_; }
  const ChunkTextImpl& chunker() const noexcept { return chunker_; }

 private:
  ChunkTextPrefixImpl(std::string prefix, std::uint64_t size, ChunkTextImpl chunker)
      : prefix_(std::move(prefix)), prefix_size_(size), chunker_(std::move(chunker)) {}
  std::string prefix_;
  std::uint64_t prefix_size_;
  ChunkTextImpl chunker_;
};

}  // namespace ovra
