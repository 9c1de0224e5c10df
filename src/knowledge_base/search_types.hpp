// What a nearest-neighbour search over a knowledge base's vector table gives back, and the paging
// of the deduplicating search over it. Server-free, so the page plan is tested without a server.
#pragma once

#include "error.hpp"

#include <algorithm>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace ovra::knowledge_base {

// One row of the vector table near the query.
struct VectorSearchResult {
  std::int32_t pipeline_id = 0;
  std::string key;  // the row's source_id
  double distance = 0;
  std::vector<std::int64_t> part_ids;
};

// At most this many hits are reserved before rows arrive: `topk` may be as large as INT_MAX.
inline constexpr std::size_t max_reserved_hits = 1024;

inline std::int32_t saturating_i32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// How a deduplicating search ended.
enum class DedupEnd {
  Found,      // topk distinct (pipeline, source) pairs
  Exhausted,  // a page came back short, or empty after the first
  Empty,      // the first page had no row: the table is likely empty
  Cap,        // 16·topk rows read without finding topk pairs
};

struct DedupOutcome {
  std::vector<VectorSearchResult> hits;
  DedupEnd end = DedupEnd::Found;
  std::int32_t scan_cap = 0;
};

// The deduplicating search: pages of topk, 2·topk, 4·topk, ... rows until topk distinct
// (pipeline id, key) pairs are found or topk·16 rows (saturating at INT_MAX) have been read. Only the
// nearest row of each pair is kept. `fetch(limit, offset)` runs one page and returns its rows in
// order as std::expected<std::vector<VectorSearchResult>, OVRAError>.
template <class Fetch>
std::expected<DedupOutcome, OVRAError> dedup_search(std::int32_t topk, Fetch&& fetch) {
  DedupOutcome out;
  out.scan_cap = saturating_i32(std::int64_t{topk} * 16);
  std::int32_t batch = topk;
  std::int32_t page = std::min(out.scan_cap, topk);
  std::int32_t offset = 0;
  const std::size_t reserve = std::min<std::size_t>(static_cast<std::size_t>(topk), max_reserved_hits);
  out.hits.reserve(reserve);
  // A pair is the pipeline id's four bytes followed by the key.
  std::unordered_set<std::string> seen;
  seen.reserve(reserve);
  std::string pair;
  while (true) {
    auto rows = fetch(page, offset);
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (auto& row : *rows) {
      pair.assign(reinterpret_cast<const char*>(&row.pipeline_id), sizeof row.pipeline_id);
      pair += row.key;
      if (!seen.insert(pair).second) continue;
      out.hits.push_back(std::move(row));
      if (out.hits.size() >= static_cast<std::size_t>(topk)) {
        out.end = DedupEnd::Found;
        return out;
      }
    }
    const auto returned = static_cast<std::int64_t>(rows->size());
    if (returned == 0) {
      out.end = offset == 0 ? DedupEnd::Empty : DedupEnd::Exhausted;
      return out;
    }
    if (returned < page) {
      out.end = DedupEnd::Exhausted;
      return out;
    }
    offset = saturating_i32(std::int64_t{offset} + returned);
    batch = saturating_i32(std::int64_t{batch} * 2);
    page = std::min(saturating_i32(std::int64_t{out.scan_cap} - offset), batch);
    if (page <= 0) {
      out.end = DedupEnd::Cap;
      return out;
    }
  }
}

}  // namespace ovra::knowledge_base
