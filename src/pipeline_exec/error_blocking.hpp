// How a failed pipeline item blocks: the categories of the error log, the classification of an
// OVRAError into one, the text form of part ids that the log's statements use, and the cleaning that
// makes any message storable. Server-free.
#pragma once

#include "error.hpp"
#include "pipeline_common/enums.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ovra {

// The order of the SQL enum ovra.ErrorBlocking. Record*: the error concerns one item; Pipeline*:
// it blocks the pipeline.
enum class ErrorBlocking { RecordTemporary, RecordPermanent, PipelineTemporary, PipelinePermanent };

template <>
struct EnumLabels<ErrorBlocking> {
  static constexpr std::string_view type = "ErrorBlocking";
  static constexpr std::array<std::string_view, 4> labels{"RecordTemporary", "RecordPermanent", "PipelineTemporary",
                                                          "PipelinePermanent"};
};

ErrorBlocking classify_error(const OVRAError& error);

// "{2,0}" for [2, 0], read back with a cast to bigint[]; none for no part ids.
std::optional<std::string> part_ids_text(std::span<const std::int64_t> part_ids);

// The longest message the error log stores, in bytes.
inline constexpr std::size_t max_stored_message_bytes = 64 * 1024;

// A message from outside data made fit for a text column and a log line: zero bytes and bytes that
// are not UTF-8 become U+FFFD, and a message longer than max_stored_message_bytes is cut at a
// character boundary and ends with "…" (the whole within the limit).
std::string storable_message(std::string_view message);

}  // namespace ovra
