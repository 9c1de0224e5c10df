// SummarizeText, the engine of summarize_text, of the aggregate's final function and of the
// SummarizeText pipeline step: the model check and the unchunked, `append` and `reduce` ways of
// summarizing. Every failure is a value. Generation calls take the model-cache lock inside and
// release it, so a caller must not hold it; nothing is held between calls.
#pragma once

#include "error.hpp"
#include "summarize/config.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace ovra {

class SummarizeText {
 public:
  // The empty text gives the empty summary without any model access; otherwise the model is
  // checked and the text summarized as the options say.
  static std::expected<std::string, OVRAError> process(std::string_view text, const SummarizeTextConfig& config);

  // The chunked summarization alone, cut with `chunk_config`; the model is not checked here.
  static std::expected<std::string, OVRAError> process_with_chunk_config(std::string_view text,
                                                                          const ChunkTextConfig& chunk_config,
                                                                          const SummarizeTextConfig& config);
};

}  // namespace ovra
