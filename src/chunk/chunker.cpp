// Building the chunkers from a ChunkTextConfig.
#include "chunk/chunker.hpp"

namespace ovra {

// Turns a ChunkTextConfig into a splitter with a capacity, an overlap and a unit of measure. The
// prefix variant measures its prefix in that same unit, shrinks the configuration by it, builds a
// plain chunker from the rest and later glues the prefix onto each chunk.
extract::DynamicSizer sizer_for(std::optional<SplitStrategy> strategy) noexcept {
  return extract::DynamicSizer::from(strategy == SplitStrategy::ByWords ? extract::SizeUnit::Words
                                                                        : extract::SizeUnit::Chars);
}

std::expected<ChunkTextImpl, OVRAError> ChunkTextImpl::create(const ChunkTextConfig& config) {
  // Without max_length the hard limit equals the desired length.
  const extract::Capacity capacity{config.desired_length, config.max_length.value_or(config.desired_length)};
  const std::uint64_t overlap = config.overlap_length.value_or(0);
  // The config's fields are public, so they may have changed since its own checks.
  if (overlap >= capacity.desired)
    return std::unexpected(error::InvalidParameters{"The overlap is larger than or equal to the desired chunk capacity"});
  return ChunkTextImpl(extract::TextSplitter(capacity, overlap, sizer_for(config.strategy)));
}

std::expected<ChunkTextPrefixImpl, OVRAError> ChunkTextPrefixImpl::create(const ChunkTextConfig& config,
                                                                          std::string_view prefix) {
  const SplitStrategy strategy = config.strategy.value_or(SplitStrategy::ByChars);
  const std::uint64_t size = sizer_for(strategy).size(prefix);
  // Also keeps the unsigned subtraction below from wrapping or reaching 0.
  if (size >= config.desired_length)
    return std::unexpected(error::InvalidParameters{"'prefix_size' must be less than 'desired_length'"});
  std::optional<std::uint64_t> max;
  if (config.max_length) max = *config.max_length > size ? *config.max_length - size : 0;
  // With desired 100, max 120 and a prefix of 10, the chunker gets 90 and 110. The overlap is not
  // reduced, so 95 passes against 100 but is refused here against 90.
  auto reduced = ChunkTextConfig::new_with_strategy(config.desired_length - size, max, config.overlap_length, strategy);
  if (!reduced) return std::unexpected(std::move(reduced.error()));
  auto chunker = ChunkTextImpl::create(*reduced);
  if (!chunker) return std::unexpected(std::move(chunker.error()));
  return ChunkTextPrefixImpl(std::string(prefix), size, std::move(*chunker));
}

std::vector<std::string> ChunkTextPrefixImpl::chunk(std::string_view text, const std::function<bool()>& stop) const {
  std::vector<std::string> out;
  for (std::string_view c : chunker_.chunk(text, stop)) {
    std::string joined;
    joined.reserve(prefix_.size() + c.size());
    joined.append(prefix_).append(c);
    out.push_back(std::move(joined));
  }
  return out;
}

}  // namespace ovra
