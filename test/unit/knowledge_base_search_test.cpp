// The page plan of the deduplicating nearest-neighbour search, over a fake table of rows in
// statement order: the LIMIT and OFFSET of every statement, how the search ends and what it keeps.
#include "knowledge_base/search_types.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace ovra;
using namespace ovra::knowledge_base;

// Stands in for the SQL statement: the search calls it with a limit and an offset, and it answers
// with that slice of rows while recording the pair. The tests read the record from their own
// object afterwards, so dedup_search has to call the object it is given and not a copy.
struct FakeTable {
  std::vector<VectorSearchResult> rows;  // in statement order
  std::vector<std::pair<std::int32_t, std::int32_t>> statements;  // (limit, offset)

  std::expected<std::vector<VectorSearchResult>, OVRAError> operator()(std::int32_t limit, std::int32_t offset) {
    statements.emplace_back(limit, offset);
    std::vector<VectorSearchResult> page;
    // An offset at or past the end gives an empty page, not an error, which is how the search
    // learns that a table ended exactly with a full page.
    for (std::size_t i = static_cast<std::size_t>(offset); i < rows.size() && page.size() < static_cast<std::size_t>(limit); ++i)
      page.push_back(rows[i]);
    return page;
  }
};

VectorSearchResult row(std::int32_t pipeline, std::string key, double distance, std::int64_t part = 0) {
  return {pipeline, std::move(key), distance, {part}};
}

// `n` chunks of one source, then `more` single-chunk sources.
FakeTable chunks_then_sources(int n, int more) {
  // Distances rise with the position, so the rows are already nearest first. With n = 2 and more =
  // 1 they are 0, 1 and 2.
  FakeTable t;
  for (int i = 0; i < n; ++i) t.rows.push_back(row(1, "one", i, i));
  for (int i = 0; i < more; ++i) t.rows.push_back(row(1, "s" + std::to_string(i), n + i));
  return t;
}

using Plan = std::vector<std::pair<std::int32_t, std::int32_t>>;

// Page sizes start at topk and double, and each offset is the number of rows read so far. For topk
// 2 the limits 2, 4, 8 and 16 read 30 rows; the cap is 2 * 16 = 32, so the fifth page is cut to 2.
TEST(DedupSearch, PagePlans) {
  struct Case {
    const char* what;
    std::int32_t topk;
    FakeTable table;
    Plan plan;
    // Empty means that no row came at all. Six chunks of one source end as Exhausted although
    // their last page is empty, because earlier pages had rows.
    DedupEnd end;
    std::size_t hits;
  };
  std::vector<Case> cases = {
      {"32 chunks of one source: five pages up to the cap", 2, chunks_then_sources(32, 0),
       {{2, 0}, {4, 2}, {8, 6}, {16, 14}, {2, 30}}, DedupEnd::Cap, 1},
      {"40 chunks: the cap still ends it after 32 rows", 2, chunks_then_sources(40, 5),
       {{2, 0}, {4, 2}, {8, 6}, {16, 14}, {2, 30}}, DedupEnd::Cap, 1},
      {"an empty table", 3, FakeTable{}, {{3, 0}}, DedupEnd::Empty, 0},
      {"fewer rows than topk", 5, chunks_then_sources(0, 3), {{5, 0}}, DedupEnd::Exhausted, 3},
      {"a table that ends with a full page: one more statement, no row", 2, chunks_then_sources(6, 0),
       {{2, 0}, {4, 2}, {8, 6}}, DedupEnd::Exhausted, 1},
      {"the rows end exactly on a page boundary", 2, chunks_then_sources(2, 0), {{2, 0}, {4, 2}}, DedupEnd::Exhausted, 1},
      {"found on the second page", 2, chunks_then_sources(3, 4), {{2, 0}, {4, 2}}, DedupEnd::Found, 2},
      {"found at once", 3, chunks_then_sources(0, 10), {{3, 0}}, DedupEnd::Found, 3},
  };
  // Not const, since calling the table records its statements.
  for (auto& c : cases) {
    auto out = dedup_search(c.topk, c.table);
    ASSERT_TRUE(out) << c.what;
    EXPECT_EQ(c.table.statements, c.plan) << c.what;
    EXPECT_EQ(out->end, c.end) << c.what;
    EXPECT_EQ(out->hits.size(), c.hits) << c.what;
    EXPECT_EQ(out->scan_cap, c.topk * 16) << c.what;
  }
}

// The identity of a hit is pipeline and key together, and the first row seen for it wins, which is
// the nearest one in statement order.
TEST(DedupSearch, KeepsTheNearestRowOfEachPipelineAndSource) {
  FakeTable t;
  // The first page of three rows yields two hits, as the second row repeats the first source. The
  // next page supplies "b" as the third hit, and "c" is no longer needed.
  t.rows = {row(1, "a", 0.1, 2), row(1, "a", 0.2, 0), row(2, "a", 0.3), row(1, "b", 0.4), row(1, "c", 0.5)};
  auto out = dedup_search(3, t);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->hits.size(), 3u);
  EXPECT_EQ(out->hits[0].pipeline_id, 1);
  // Part 2 belongs to the nearer row; part 0 of the same source was dropped, not merged in.
  EXPECT_EQ(out->hits[0].part_ids, std::vector<std::int64_t>{2});
  EXPECT_EQ(out->hits[1].pipeline_id, 2);  // the same source from another pipeline is another hit
  EXPECT_EQ(out->hits[2].key, "b");
  EXPECT_EQ(out->end, DedupEnd::Found);
}

TEST(DedupSearch, HugeTopkSaturatesAndReservesLittle) {
  FakeTable t = chunks_then_sources(0, 10);
  // 200,000,000 * 16 is 3.2 billion, above the 32-bit maximum of 2,147,483,647, so the cap has to
  // saturate instead of overflowing.
  auto out = dedup_search(200'000'000, t);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->scan_cap, std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(t.statements, (Plan{{200'000'000, 0}}));
  EXPECT_EQ(out->hits.size(), 10u);
  // Memory reserved up front is bounded apart from topk; otherwise one large argument would
  // allocate for millions of hits before a row is read.
  EXPECT_LE(out->hits.capacity(), max_reserved_hits);

  // At INT_MAX every page size saturates too: a table of one source ends on the first short page.
  FakeTable one = chunks_then_sources(5, 0);
  auto max = dedup_search(std::numeric_limits<std::int32_t>::max(), one);
  ASSERT_TRUE(max);
  EXPECT_EQ(one.statements, (Plan{{std::numeric_limits<std::int32_t>::max(), 0}}));
  EXPECT_EQ(max->end, DedupEnd::Exhausted);
}

// The first page is full but holds two chunks of one source, so one hit of two is found and a
// second statement is needed. Its error becomes the result of the whole search: the hit already
// found is not returned, and the statement is not tried again.
TEST(DedupSearch, AFailedPageEndsTheSearch) {
  int calls = 0;
  auto out = dedup_search(2, [&](std::int32_t, std::int32_t) -> std::expected<std::vector<VectorSearchResult>, OVRAError> {
    if (++calls == 2) return std::unexpected(OVRAError(error::Generic{"statement failed"}));
    return std::vector<VectorSearchResult>{row(1, "a", 0), row(1, "a", 1, 1)};
  });
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "statement failed");
  EXPECT_EQ(calls, 2);
}

}  // namespace
