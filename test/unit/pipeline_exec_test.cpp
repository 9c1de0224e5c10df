// Envelopes, the classification of pipeline errors, part-id texts, volume keys, the cleaning of
// stored messages and the status rule of the metrics.
#include "pipeline_exec/envelope.hpp"
#include "pipeline_exec/error_blocking.hpp"
#include "pipeline_exec/status.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace ovra;

EnvelopeId id(std::string source, std::vector<std::int64_t> parts = {}) { return {std::move(source), std::move(parts)}; }

Envelope texts(int n) {
  Envelope e = Envelope::text();
  for (int i = 0; i < n; ++i) EXPECT_TRUE(e.push_text(id("s" + std::to_string(i)), "t" + std::to_string(i)));
  return e;
}

// The item lists an iterator yields, as source ids.
std::vector<std::vector<std::string>> batches(Envelope e, std::size_t size) {
  std::vector<std::vector<std::string>> out;
  EnvelopeBatchIter it(std::move(e), size);
  while (auto next = it.next()) {
    // The list is added before the ids are read, so an empty batch shows as an empty inner list
    // and not as no batch.
    auto& batch = out.emplace_back();
    for (const EnvelopeId* i : next->ids()) batch.push_back(i->source_id);
    // Ends the loop if the iterator never finishes, as could happen if a batch size of 0 did not
    // move on. The limit is far above the three batches that the longest case expects.
    if (out.size() > 1000) break;
  }
  return out;
}

TEST(Envelope, PartIdsAreCopiedNeverShared) {
  EnvelopeId root = id("a");
  EXPECT_EQ(root.clone_with_part_id(0).part_ids, (std::vector<std::int64_t>{0}));
  EnvelopeId chunk = id("a", {2});
  // The number goes on the end of a copy: {2} extended by 5 is {2, 5}, while the id it came from
  // still reads {2} and can be extended again.
  EnvelopeId next = chunk.clone_with_part_id(5);
  EXPECT_EQ(next.part_ids, (std::vector<std::int64_t>{2, 5}));
  EXPECT_EQ(next.source_id, "a");
  EXPECT_EQ(chunk.part_ids, (std::vector<std::int64_t>{2}));
}

TEST(Envelope, PushOntoAnotherKindFailsAndChangesNothing) {
  struct Case {
    Envelope envelope;
    std::string pushed;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({Envelope::bytes(), "text", "Expected envelope of type Text, but found Bytes"});
  cases.push_back({Envelope::text(), "bytes", "Expected envelope of type Bytes, but found Text"});
  cases.push_back({Envelope::text(), "vector", "Expected envelope of type Vector, but found Text"});
  cases.push_back({Envelope::vectors(), "text", "Expected envelope of type Text, but found Vector"});
  for (auto& c : cases) {
    // Starts out as success, so a row whose pushed text matches none of the three names fails at
    // the ASSERT below instead of passing unnoticed.
    std::expected<void, OVRAError> r;
    if (c.pushed == "text") r = c.envelope.push_text(id("a"), "x");
    if (c.pushed == "bytes") r = c.envelope.push_bytes(id("a"), "x");
    if (c.pushed == "vector") r = push_optional_vector(c.envelope, id("a"), FloatVector{1.0f});
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(c.envelope.size(), 0u);
  }
}

TEST(Envelope, OptionalVectorExtendsTheIdByZeroAndNoneAddsNothing) {
  Envelope e = Envelope::vectors();
  ASSERT_TRUE(push_optional_vector(e, id("a", {2}), std::nullopt));
  EXPECT_EQ(e.size(), 0u);
  ASSERT_TRUE(push_optional_vector(e, id("a", {2}), FloatVector{1.0f, 2.0f}));
  auto view = EnvelopeInput<FloatVector>::extract(e);
  ASSERT_TRUE(view);
  ASSERT_EQ(view->size(), 1u);
  EXPECT_EQ((*view)[0].first, id("a", {2, 0}));
  // Nothing to push succeeds whatever the envelope's kind.
  Envelope t = Envelope::text();
  EXPECT_TRUE(push_optional_vector(t, id("a"), std::nullopt));
}

TEST(Envelope, ExtractNamesTheKindItExpected) {
  Envelope t = texts(2);
  EXPECT_EQ(EnvelopeInput<std::string>::extract(t)->size(), 2u);
  // Extraction names only the kind it wanted, where a failed push also names the one it found. A
  // failure must leave the envelope whole, which the size check at the end confirms.
  EXPECT_EQ(EnvelopeInput<BytesPayload>::extract(t).error().message(), "invalid envelope type passed to task: expected Bytes");
  EXPECT_EQ(EnvelopeInput<FloatVector>::extract(t).error().message(), "invalid envelope type passed to task: expected Vector");
  EXPECT_EQ(EnvelopeInput<std::string>::extract(Envelope::bytes()).error().message(),
            "invalid envelope type passed to task: expected Text");
  EXPECT_EQ(t.size(), 2u);
}

TEST(EnvelopeBatchIter, CutsInOrderAndHandsOutSmallEnvelopesWhole) {
  using B = std::vector<std::vector<std::string>>;
  struct Case {
    int items;
    std::size_t batch_size;
    B expected;
  };
  // No items still make one batch, an empty one. A batch size of 0 acts as 1, so three items give
  // three batches. A size at or above the item count hands the envelope out in one piece.
  const std::vector<Case> cases = {
      {0, 100, B{{}}},
      {1, 0, B{{"s0"}}},
      {1, 100, B{{"s0"}}},
      {3, 0, B{{"s0"}, {"s1"}, {"s2"}}},
      {3, 3, B{{"s0", "s1", "s2"}}},
      {3, 2, B{{"s0", "s1"}, {"s2"}}},
      {3, 1000, B{{"s0", "s1", "s2"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(batches(texts(c.items), c.batch_size), c.expected) << c.items << " items, batch size " << c.batch_size;

  auto big = batches(texts(250), 100);
  ASSERT_EQ(big.size(), 3u);
  EXPECT_EQ(big[0].size(), 100u);
  EXPECT_EQ(big[1].size(), 100u);
  EXPECT_EQ(big[2].size(), 50u);
  EXPECT_EQ(big[2].back(), "s249");
}

TEST(EnvelopeBatchIter, MovesPayloadsWithoutCopying) {
  Envelope e = Envelope::bytes();
  // The length matters. A long string keeps its text in a heap block that a move hands over, so
  // data() stays the same; a short one may lie inside the string object itself and change address
  // even when moved.
  std::string large(1 << 20, 'x');
  ASSERT_TRUE(e.push_bytes(id("a"), large));
  ASSERT_TRUE(e.push_bytes(id("b"), large));
  const char* first = std::get<BytesItems>(e.variant()).items[0].second.data();
  EnvelopeBatchIter it(std::move(e), 1);
  auto one = it.next();
  ASSERT_TRUE(one);
  EXPECT_EQ(one->type(), EnvelopeType::Bytes);
  EXPECT_EQ(std::get<BytesItems>(one->variant()).items[0].second.data(), first);
  EXPECT_TRUE(it.next());
  EXPECT_FALSE(it.next());
  EXPECT_FALSE(it.next());
}

model::ModelError bad_status(std::uint16_t status) {
  return model::ModelError(model::HfDownloadError::bad_status("https://hub/x", status, ""));
}

TEST(ErrorBlocking, Classification) {
  // The HTTP status decides for download errors: 400 and 404 are permanent, while 408, 429, 503
  // and also 302 are temporary. The error type matters as well: a download status of 429 counts
  // for the pipeline, a rate_limited model error for the record. Errors about content, such as a
  // bad image or invalid UTF-8, are permanent for the record.
  const std::vector<std::pair<OVRAError, ErrorBlocking>> cases = {
      {bad_status(404), ErrorBlocking::PipelinePermanent},
      {bad_status(400), ErrorBlocking::PipelinePermanent},
      {bad_status(408), ErrorBlocking::PipelineTemporary},
      {bad_status(429), ErrorBlocking::PipelineTemporary},
      {bad_status(503), ErrorBlocking::PipelineTemporary},
      {bad_status(302), ErrorBlocking::PipelineTemporary},
      {model::ModelError(model::HfDownloadError::invalid_path("x")), ErrorBlocking::PipelinePermanent},
      {model::ModelError(model::HfDownloadError::length_mismatch("u", 1, 2)), ErrorBlocking::PipelineTemporary},
      {model::ModelError::rate_limited(std::chrono::seconds(3)), ErrorBlocking::RecordTemporary},
      {model::ModelError(model::ImageError{"bad image", nullptr}), ErrorBlocking::RecordPermanent},
      {model::ModelError(model::IoError("disk")), ErrorBlocking::PipelineTemporary},
      {model::ModelError(model::JoinError::cancelled()), ErrorBlocking::PipelineTemporary},
      {model::ModelError::model_name_not_found("m"), ErrorBlocking::PipelinePermanent},
      {model::ModelError(model::ModelServerError::any("x")), ErrorBlocking::PipelinePermanent},
      {model::ModelServerError::missing_key("k"), ErrorBlocking::PipelinePermanent},
      {pg::SpiError::result("SPI_ERROR_UNCONNECTED"), ErrorBlocking::PipelineTemporary},
      {ObjectStoreError{"gone", nullptr}, ErrorBlocking::PipelineTemporary},
      {text::FromUtf8Error{3, 1}, ErrorBlocking::RecordPermanent},
      {error::PdfRenderError{"p"}, ErrorBlocking::RecordPermanent},
      {HtmlParseError{HtmlRenderError{}}, ErrorBlocking::RecordPermanent},
      {error::Generic{"g"}, ErrorBlocking::PipelinePermanent},
      {error::InvalidParameters{"p"}, ErrorBlocking::PipelinePermanent},
  };
  for (const auto& [e, category] : cases) EXPECT_EQ(classify_error(e), category) << e.debug();
}

TEST(ErrorBlocking, PartIdTextAndVolumeKey) {
  const std::vector<std::int64_t> two_zero{2, 0}, big{-1, 9'000'000'000}, three_one{3, 1}, zero{0};
  EXPECT_EQ(part_ids_text(two_zero), "{2,0}");
  EXPECT_EQ(part_ids_text(big), "{-1,9000000000}");
  // No parts give nullopt, not the text "{}"; the volume key below likewise stays the bare source
  // id.
  EXPECT_EQ(part_ids_text({}), std::nullopt);

  EXPECT_EQ(generate_volume_key("reports/q1.pdf", three_one), "reports/q1.pdf.part.3.1");
  EXPECT_EQ(generate_volume_key("a.pdf", zero), "a.pdf.part.0");
  EXPECT_EQ(generate_volume_key("a.pdf", {}), "a.pdf");
}

TEST(ErrorBlocking, StorableMessages) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string ellipsis = "\xE2\x80\xA6";
  // PostgreSQL text cannot hold a NUL, so it is replaced like a broken byte. The length is given
  // because a plain literal would end at the NUL.
  EXPECT_EQ(storable_message(std::string("a\0b", 3)), "a" + fffd + "b");
  // 0xC3 opens a two-byte character, but "(" cannot continue it, so only 0xC3 is replaced and the
  // bracket stays. In the next check the last two bytes are one cut-off character and give a
  // single replacement.
  EXPECT_EQ(storable_message("x\xC3("), "x" + fffd + "(");
  EXPECT_EQ(storable_message("x\xE2\x82"), "x" + fffd);
  EXPECT_EQ(storable_message("\xF0\x9F\x98\x80 ok"), "\xF0\x9F\x98\x80 ok");
  EXPECT_EQ(storable_message("plain"), "plain");

  // Exactly the limit is kept whole; 70 KiB of two-byte characters is cut between two of them.
  std::string at_limit(max_stored_message_bytes, 'a');
  EXPECT_TRUE(storable_message(at_limit) == at_limit);
  std::string wide;
  while (wide.size() < 70 * 1024) wide += "\xC3\xA9";
  std::string cut = storable_message(wide);
  EXPECT_LE(cut.size(), max_stored_message_bytes);
  // The lower bound shows that hardly more is dropped than needed: the cut makes room for the
  // three bytes of the ellipsis and at most one byte of a split character. It is an ASSERT because
  // the substr calls need at least three bytes.
  ASSERT_GT(cut.size(), max_stored_message_bytes - 8);
  EXPECT_EQ(cut.substr(cut.size() - 3), ellipsis);
  EXPECT_TRUE(storable_message(cut.substr(0, cut.size() - 3)) == cut.substr(0, cut.size() - 3)) << "whole characters only";
  EXPECT_EQ((cut.size() - 3) % 2, 0u);
}

// The rules where their order decides: an unknown destination or source first, then queued
// events in Background mode, blocking errors, an empty destination, record errors, events in other
// modes, and last the comparison, on the full signed 64-bit range.
TEST(PipelineStatus, FirstRuleThatHolds) {
  using M = PipelineAutoProcessingMode;
  using S = PipelineStatus;
  constexpr auto none = std::nullopt;
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  struct Case {
    M mode;
    PipelineCounts counts;  // events, source, known objects, destination, record errors, pipeline errors
    S expected;
  };
  // The third and fourth rows have the same counts and differ only in mode: queued events win in
  // Background, the pipeline error in Live. With record errors unset an empty destination is
  // NoResults, with 2 it is PartialErrors. Known objects stand in when the source count is missing
  // (4 and 4 is up to date) but do not override it: with a source of 5, a destination of 4 is
  // stale although just 1 is known.
  const Case cases[] = {
      {M::Background, {5, 10, none, none, 0, 1}, S::Unknown},
      {M::Background, {5, none, none, 3, 0, 1}, S::Unknown},
      {M::Background, {5, 10, none, 3, 0, 1}, S::Processing},
      {M::Live, {5, 10, none, 3, 0, 1}, S::BlockingErrors},
      {M::Live, {5, 10, none, 0, none, none}, S::NoResults},
      {M::Live, {5, 10, none, 0, 2, none}, S::PartialErrors},
      {M::Live, {5, 10, none, 30, none, 0}, S::Unknown},
      {M::Disabled, {-1, 10, none, 30, 0, 0}, S::Unknown},
      {M::Disabled, {none, none, 4, 4, none, none}, S::UpToDate},
      {M::Disabled, {none, 5, 1, 4, none, none}, S::Stale},
      {M::Disabled, {0, max, none, max, 0, 0}, S::UpToDate},
      {M::Disabled, {0, max, none, max - 1, 0, 0}, S::Stale},
  };
  // The last two rows differ by one at the top of the range, which a comparison in floating point
  // would miss: as doubles, max and max - 1 are equal. Names are compared so that a failure prints
  // readable statuses.
  for (const Case& c : cases) EXPECT_EQ(to_string(pipeline_status(c.mode, c.counts)), to_string(c.expected));
}

}  // namespace
