// The pipeline worker's start argument. Parsed by hand: std::from_chars refuses the leading '+'
// that the text form accepts.
#include "common/bgworker/worker_params.hpp"

#include <format>
#include <optional>
#include <vector>

namespace ovra::bgworker {

namespace {

// An optional sign then digits, read into a value in [low, high]; leading zeros are fine, so the
// digits are summed with an overflow check rather than counted.
std::optional<std::int64_t> parse_decimal(std::string_view piece, bool minus_allowed, std::int64_t low,
                                          std::int64_t high) {
  bool negative = false;
  if (!piece.empty() && (piece.front() == '+' || (minus_allowed && piece.front() == '-'))) {
    negative = piece.front() == '-';
    piece.remove_prefix(1);
  }
  if (piece.empty()) return std::nullopt;
  const std::int64_t limit = negative ? -low : high;
  std::int64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > limit) return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace

std::string PipelineWorkerParams::to_string() const { return std::format("{}:{}:{}", user_role, db, retriever_id); }

std::expected<PipelineWorkerParams, std::string> PipelineWorkerParams::from_str(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    std::size_t colon = text.find(':', start);
    if (colon == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      break;
    }
    pieces.push_back(text.substr(start, colon - start));
    start = colon + 1;
  }
  if (pieces.size() != 3) return std::unexpected("Invalid format");
  constexpr std::int64_t OID_MAX = 4294967295LL;
  auto user_role = parse_decimal(pieces[0], false, 0, OID_MAX);
  if (!user_role) return std::unexpected("Invalid user_role");
  auto db = parse_decimal(pieces[1], false, 0, OID_MAX);
  if (!db) return std::unexpected("Invalid db");
  auto id = parse_decimal(pieces[2], true, -2147483648LL, 2147483647LL);
  if (!id) return std::unexpected("Invalid retriever_id");
  return PipelineWorkerParams{static_cast<std::uint32_t>(*user_role), static_cast<std::uint32_t>(*db),
                              static_cast<std::int32_t>(*id)};
}

}  // namespace ovra::bgworker
