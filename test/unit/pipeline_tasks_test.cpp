// The step tasks' loops and the retry runner over fake engines, processors, loggers and pauses:
// part ids, where a loop stops, the wrong-kind messages, the batch fallback with its rate-limit
// wait, the count check, the wait's text and cap, and the summarizing prompts.
#include "pipeline_exec/tasks/retry.hpp"
#include "pipeline_exec/tasks/step_task.hpp"
#include "pipeline_exec/tasks/tasks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace ovra;
using namespace std::chrono_literals;

EnvelopeId id(std::string source, std::vector<std::int64_t> parts = {}) { return {std::move(source), std::move(parts)}; }

Envelope of(EnvelopeType type, std::vector<std::pair<std::string, std::string>> items) {
  // Items pushed below carry the part id {7}, so an output id of {7, 0} shows that a task keeps
  // the input's parts and appends its own position.
  Envelope e = Envelope::empty(type);
  for (auto& [source, payload] : items) {
    // Bytes goes to push_bytes and any other type to push_text, so this helper is for the Text and
    // Bytes kinds; vectors come from one_vector.
    auto pushed = type == EnvelopeType::Bytes ? e.push_bytes(id(source, {7}), payload) : e.push_text(id(source, {7}), payload);
    EXPECT_TRUE(pushed);
  }
  return e;
}

Envelope one_vector() {
  Envelope e = Envelope::vectors();
  EXPECT_TRUE(e.push_vector(id("v"), {1.0f}));
  return e;
}

struct Logged {
  // Empty for a row that belongs to the pipeline as a whole rather than to one input item.
  std::optional<EnvelopeId> item;
  std::string message;
  ErrorBlocking category;
};

struct FakeLogger {
  std::vector<Logged> logged;
  // The category is worked out from the error and returned as well as recorded, so the caller can
  // tell from it whether to go on with the next item or stop.
  ErrorBlocking log_item_error(const EnvelopeId& item, const OVRAError& e) {
    logged.push_back({item, e.message(), classify_error(e)});
    return logged.back().category;
  }
  ErrorBlocking log_pipeline_error(const OVRAError& e) {
    logged.push_back({std::nullopt, e.message(), classify_error(e)});
    return logged.back().category;
  }
  // Here the caller chooses the category and passes plain text, so classify_error has no part in
  // the row.
  void log_item_error_with_category(const EnvelopeId& item, std::string_view message, ErrorBlocking category) {
    logged.push_back({item, std::string(message), category});
  }
};

struct FakePause {
  std::vector<std::string> warnings;
  std::vector<std::chrono::nanoseconds> sleeps;
  void warn(std::string_view text) { warnings.emplace_back(text); }
  // The duration is recorded and not waited for, so a case with a 30s wait finishes at once and
  // the exact length can be compared.
  void sleep(std::chrono::nanoseconds d) { sleeps.push_back(d); }
};

// The three helpers cover the categories the tests need: a rate limit is RecordTemporary, a
// PdfRenderError is RecordPermanent and a Generic error is PipelinePermanent.
OVRAError rate_limited(std::chrono::nanoseconds wait) { return OVRAError(model::ModelError::rate_limited(wait)); }
OVRAError record_error(std::string text) { return OVRAError(error::PdfRenderError{std::move(text)}); }
OVRAError pipeline_error(std::string text) { return OVRAError(error::Generic{std::move(text)}); }

// A processor whose answers are scripted per payload: each call of process_one takes the next
// scripted answer of its payload (the last one repeats); process_batch answers once for all.
struct FakeProcessor {
  using Output = std::string;
  std::function<std::expected<std::vector<std::string>, OVRAError>(std::span<const std::string_view>)> batch;
  std::map<std::string, std::vector<std::expected<std::string, OVRAError>>> script;
  std::map<std::string, int> calls;
  int batch_calls = 0;

  std::expected<std::vector<Output>, OVRAError> process_batch(std::span<const std::string_view> payloads) {
    ++batch_calls;
    return batch(payloads);
  }
  std::expected<Output, OVRAError> process_one(std::string_view payload) {
    // at() throws for a payload without a script, so a fallback call that a test did not foresee
    // fails that test instead of getting a default answer.
    auto& answers = script.at(std::string(payload));
    // The counter starts at 0 on first use and is raised after it is read, so the first call takes
    // answer 0 while `calls` ends up holding the number of calls.
    int n = calls[std::string(payload)]++;
    // With two scripted answers, calls 0, 1 and 2 take answers 0, 1 and 1. The list needs at least
    // one entry, since size() - 1 would wrap around for an empty one.
    return answers[std::min<std::size_t>(n, answers.size() - 1)];
  }
  // One input gives one output here, so the part appended is a constant 0: the input id {7}
  // becomes {7, 0}.
  static std::expected<void, OVRAError> push_result(Envelope& out, const EnvelopeId& id, Output s) {
    return out.push_text(id.clone_with_part_id(0), std::move(s));
  }
};

std::vector<EnvelopeId> ids_of(const Envelope& e) {
  std::vector<EnvelopeId> out;
  // ids() yields pointers, so each id is copied and the result can be compared without depending
  // on the envelope.
  for (const EnvelopeId* i : e.ids()) out.push_back(*i);
  return out;
}

ChunkTextConfig chunk_config(std::uint64_t desired) {
  auto c = ChunkTextConfig::create(desired, std::nullopt);
  EXPECT_TRUE(c);
  return *c;
}

TEST(ChunkTextTask, EachChunkGetsItsPositionAndEmptyTextsGiveNone) {
  std::string text = "alpha beta gamma delta epsilon zeta eta theta";
  Envelope input = of(EnvelopeType::Text, {{"a", text}, {"b", ""}, {"c", "short"}});
  auto out = run_chunk_text(input, chunk_config(12));
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->type(), EnvelopeType::Text);
  // The expected chunks come from the chunker itself, so this test fixes the ids and the order of
  // the output and leaves the places where a text is split to the chunker.
  auto expected_chunks = ChunkTextImpl::create(chunk_config(12))->chunk(text);
  // With at least three chunks the loop below sees positions 0, 1 and 2; a single chunk could not
  // tell a position from a constant 0.
  ASSERT_GT(expected_chunks.size(), 2u);
  const auto& items = std::get<TextItems>(out->variant()).items;
  // The extra item is the one chunk of "c"; the empty "b" contributes none.
  ASSERT_EQ(items.size(), expected_chunks.size() + 1);
  for (std::size_t i = 0; i < expected_chunks.size(); ++i) {
    EXPECT_EQ(items[i].first, id("a", {7, static_cast<std::int64_t>(i)}));
    EXPECT_EQ(items[i].second, expected_chunks[i]);
  }
  // Positions start again at 0 for each input item and do not run on from the chunks of "a".
  EXPECT_EQ(items.back().first, id("c", {7, 0}));
  EXPECT_EQ(items.back().second, "short");
}

TEST(ChunkTextTask, AnInvalidConfigurationIsReportedBeforeTheInputKind) {
  ChunkTextConfig bad = chunk_config(10);
  bad.overlap_length = 20;  // past the checking constructor
  auto chunker_error = ChunkTextImpl::create(bad);
  ASSERT_FALSE(chunker_error);
  // Both the configuration and the input kind are wrong here, so the message that comes back tells
  // which of the two is checked first.
  auto out = run_chunk_text(of(EnvelopeType::Bytes, {{"a", "x"}}), bad);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), chunker_error.error().message());
}

// Three items; the engine's answer for each, and what the loop leaves.
TEST(ItemLoop, PartIdsAndWhereTheLoopStops) {
  using Answer = std::expected<std::vector<std::string>, OVRAError>;
  struct Case {
    const char* name;
    std::vector<Answer> answers;  // for a, b, c
    std::vector<EnvelopeId> outputs;
    std::vector<std::string> logged_sources;
    // Counts the failing call as well: in the last case "a" succeeds, "b" fails for the pipeline
    // and "c" is not tried, which makes 2.
    int engine_calls;
  } cases[] = {
      {"every item gives pages", {Answer({"p0", "p1", "p2"}), Answer({}), Answer({"q"})},
       {id("a", {7, 0}), id("a", {7, 1}), id("a", {7, 2}), id("c", {7, 0})}, {}, 3},
      {"a record-level failure skips one item",
       {Answer({"x"}), std::unexpected(record_error("bad html")), Answer({"z"})},
       {id("a", {7, 0}), id("c", {7, 0})}, {"b"}, 3},
      {"a pipeline-level failure ends the loop",
       {Answer({"x"}), std::unexpected(pipeline_error("model gone")), Answer({"z"})}, {id("a", {7, 0})}, {"b"}, 2},
  };
  for (auto& c : cases) {
    FakeLogger logger;
    int calls = 0;
    // Payloads are single letters, so payload[0] - 'A' picks the answer: "A" takes index 0, "B"
    // index 1 and "C" index 2.
    auto out = run_item_loop(of(EnvelopeType::Bytes, {{"a", "A"}, {"b", "B"}, {"c", "C"}}), logger, EnvelopeType::Bytes,
                             EnvelopeType::Text, task_description::pdf_parse,
                             [&](std::string_view payload) { ++calls; return c.answers[payload[0] - 'A']; });
    // An engine failure does not make the loop fail, not even a pipeline-level one. The outputs
    // gathered before it are returned and the error is found only in the logger.
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(out->type(), EnvelopeType::Text) << c.name;
    EXPECT_EQ(ids_of(*out), c.outputs) << c.name;
    EXPECT_EQ(calls, c.engine_calls) << c.name;
    std::vector<std::string> sources;
    // The item can be read without a check because the loop logs a pipeline-level engine failure
    // against the item that caused it, as the third case shows for "b".
    for (auto& l : logger.logged) sources.push_back(l.item->source_id);
    EXPECT_EQ(sources, c.logged_sources) << c.name;
  }
  // An empty envelope: an empty output of the output kind, nothing logged.
  FakeLogger logger;
  auto out = run_item_loop(Envelope::bytes(), logger, EnvelopeType::Bytes, EnvelopeType::Bytes,
                           task_description::pdf_to_image, [](std::string_view) {
                             // Reaching the engine is itself the failure here, since an empty
                             // envelope has no payload to pass to it.
                             ADD_FAILURE();
                             return std::expected<std::vector<std::string>, OVRAError>{};
                           });
  ASSERT_TRUE(out);
  EXPECT_EQ(out->type(), EnvelopeType::Bytes);
  EXPECT_TRUE(out->empty());
  EXPECT_TRUE(logger.logged.empty());
}

TEST(StepTasks, EachTaskNamesItselfWhenGivenTheWrongKind) {
  auto loop = [](EnvelopeType in, std::string_view description) {
    // Captures by value, because the returned function is called after `loop` has returned and its
    // parameters are gone.
    return [=](const Envelope& e) {
      FakeLogger logger;
      return run_item_loop(e, logger, in, EnvelopeType::Text, description,
                           [](std::string_view) { return std::expected<std::vector<std::string>, OVRAError>{}; });
    };
  };
  auto retry = [](EnvelopeType in, std::string_view description) {
    return [=](const Envelope& e) {
      FakeLogger logger;
      FakePause pause;
      // Answering no outputs fits the one envelope in this test that passes the kind check, the
      // empty one: 0 outputs for 0 inputs.
      FakeProcessor p{[](auto) { return std::vector<std::string>{}; }, {}, {}, 0};
      return process_task_with_retry(e, logger, p, in, EnvelopeType::Vector, description, pause);
    };
  };
  struct Case {
    std::string_view description;
    EnvelopeType accepts;
    // One signature for the three ways of running a task, so the checks below are the same for
    // chunking, the item loop and the retry runner.
    std::function<std::expected<Envelope, OVRAError>(const Envelope&)> run;
  } cases[] = {
      {task_description::chunk_text, EnvelopeType::Text,
       [](const Envelope& e) { return run_chunk_text(e, chunk_config(100)); }},
      {task_description::html_parse, EnvelopeType::Text, loop(EnvelopeType::Text, task_description::html_parse)},
      {task_description::pdf_parse, EnvelopeType::Bytes, loop(EnvelopeType::Bytes, task_description::pdf_parse)},
      {task_description::perform_ocr, EnvelopeType::Bytes, loop(EnvelopeType::Bytes, task_description::perform_ocr)},
      {task_description::pdf_to_image, EnvelopeType::Bytes, loop(EnvelopeType::Bytes, task_description::pdf_to_image)},
      {task_description::generate_embeddings, EnvelopeType::Bytes,
       retry(EnvelopeType::Bytes, task_description::generate_embeddings)},
      {task_description::summarize_text, EnvelopeType::Text, retry(EnvelopeType::Text, task_description::summarize_text)},
  };
  for (auto& c : cases) {
    // Each task meets two wrong kinds: the other one of Text and Bytes, and a vector envelope. A
    // check that only told Text from Bytes would let the second through.
    for (Envelope wrong : {of(c.accepts == EnvelopeType::Text ? EnvelopeType::Bytes : EnvelopeType::Text, {{"a", "x"}}),
                           one_vector()}) {
      auto out = c.run(wrong);
      ASSERT_FALSE(out) << c.description;
      EXPECT_TRUE(out.error().is<error::InvalidEnvelopeTypeForTask>()) << c.description;
      EXPECT_EQ(out.error().message(), "invalid envelope type passed to task: " + std::string(c.description));
      // The category must be pipeline-level, since a wrong kind concerns the whole envelope and no
      // single item could be blamed or skipped for it.
      EXPECT_TRUE(is_pipeline_level(classify_error(out.error()))) << c.description;
    }
    // An empty envelope of the accepted kind passes, so it is the kind that is refused and not the
    // lack of items.
    auto empty = c.run(Envelope::empty(c.accepts));
    EXPECT_TRUE(empty && empty->empty()) << c.description;
  }
}

TEST(ProcessTaskWithRetry, ABatchFillsTheOutputInInputOrder) {
  FakeLogger logger;
  FakePause pause;
  FakeProcessor p{[](std::span<const std::string_view> in) {
                    std::vector<std::string> out;
                    for (auto s : in) out.push_back("<" + std::string(s) + ">");
                    return out;
                  },
                  {}, {}, 0};
  auto out = process_task_with_retry(of(EnvelopeType::Text, {{"a", "1"}, {"b", "2"}, {"c", "3"}}), logger, p,
                                     EnvelopeType::Text, EnvelopeType::Text, "summarize text", pause);
  ASSERT_TRUE(out);
  EXPECT_EQ(ids_of(*out), (std::vector<EnvelopeId>{id("a", {7, 0}), id("b", {7, 0}), id("c", {7, 0})}));
  EXPECT_EQ(std::get<TextItems>(out->variant()).items[2].second, "<3>");
  // A batch that succeeds settles all items at once, so process_one is not called.
  EXPECT_TRUE(p.calls.empty());
  EXPECT_TRUE(logger.logged.empty());
}

// A rate-limited batch falls back to one call per item; each item waits at most once.
TEST(ProcessTaskWithRetry, FallbackRetriesEachRateLimitedItemOnce) {
  FakeLogger logger;
  FakePause pause;
  // Of the four items only "a" and "c" are limited when tried alone: "a" recovers on its retry,
  // while "c" is limited both times and is given up.
  FakeProcessor p{[](auto) { return std::unexpected(rate_limited(2s)); },
                  {{"a", {std::unexpected(rate_limited(1s)), std::string("A")}},
                   {"b", {std::string("B")}},
                   {"c", {std::unexpected(rate_limited(1500ms)), std::unexpected(rate_limited(1500ms))}},
                   {"d", {std::string("D")}}},
                  {}, 0};
  auto out = process_task_with_retry(of(EnvelopeType::Text, {{"1", "a"}, {"2", "b"}, {"3", "c"}, {"4", "d"}}), logger,
                                     p, EnvelopeType::Text, EnvelopeType::Text, "summarize text", pause);
  ASSERT_TRUE(out);
  EXPECT_EQ(ids_of(*out), (std::vector<EnvelopeId>{id("1", {7, 0}), id("2", {7, 0}), id("4", {7, 0})}));
  EXPECT_EQ(p.batch_calls, 1);
  // The limited items are called twice, the first attempt and one retry. "c" stops there even
  // though its last answer was again a rate limit.
  EXPECT_EQ(p.calls, (std::map<std::string, int>{{"a", 2}, {"b", 1}, {"c", 2}, {"d", 1}}));
  // The 2s asked for by the failed batch is not slept: the runner goes straight to single calls,
  // and only the limits met by "a" and "c" cause a wait.
  EXPECT_EQ(pause.sleeps, (std::vector<std::chrono::nanoseconds>{1s, 1500ms}));
  EXPECT_EQ(pause.warnings, (std::vector<std::string>{"ovra: rate limited by model service, waiting 1s before retry",
                                                      "ovra: rate limited by model service, waiting 1.5s before retry"}));
  ASSERT_EQ(logger.logged.size(), 1u);  // the batch failure itself is not recorded
  // The row names the input id {7}, not the output id {7, 0}, because no output was made for this
  // item.
  EXPECT_EQ(logger.logged[0].item, id("3", {7}));
  EXPECT_EQ(logger.logged[0].category, ErrorBlocking::RecordTemporary);
}

TEST(ProcessTaskWithRetry, APipelineLevelItemFailureEndsTheFallback) {
  FakeLogger logger;
  FakePause pause;
  // The batch fails with a record-level error and no rate limit, and the items are still tried one
  // by one, since one bad item may have spoiled the batch for the others.
  FakeProcessor p{[](auto) { return std::unexpected(record_error("one bad item")); },
                  {{"a", {std::unexpected(record_error("bad"))}},
                   {"b", {std::unexpected(pipeline_error("service gone"))}},
                   {"c", {std::string("C")}}},
                  {}, 0};
  auto out = process_task_with_retry(of(EnvelopeType::Text, {{"1", "a"}, {"2", "b"}, {"3", "c"}}), logger, p,
                                     EnvelopeType::Text, EnvelopeType::Text, "summarize text", pause);
  ASSERT_TRUE(out);
  // "a" fails alone, "b" ends the loop, and "c" would have succeeded had it been called, so the
  // output holds nothing.
  EXPECT_TRUE(out->empty());
  EXPECT_EQ(p.calls.count("c"), 0u);
  ASSERT_EQ(logger.logged.size(), 2u);
  EXPECT_EQ(logger.logged[0].category, ErrorBlocking::RecordPermanent);
  EXPECT_EQ(logger.logged[1].category, ErrorBlocking::PipelinePermanent);
  // Neither error asks for a wait, so no retry is made and each failing item is called once.
  EXPECT_TRUE(pause.sleeps.empty());
}

// A batch that fails for the whole pipeline, or answers the wrong number of items, is one
// pipeline-level row and an empty output; no item is tried alone.
TEST(ProcessTaskWithRetry, PipelineLevelBatchFailures) {
  struct Case {
    // The first two cases answer one output too few and one too many for three inputs. Either way
    // the outputs can't be matched to items by position, so none of them is used.
    std::function<std::expected<std::vector<std::string>, OVRAError>(std::span<const std::string_view>)> batch;
    std::string message;
  } cases[] = {
      {[](auto) { return std::vector<std::string>{"x", "y"}; }, "process_batch returned 2 outputs for 3 inputs"},
      {[](auto) { return std::vector<std::string>{"w", "x", "y", "z"}; }, "process_batch returned 4 outputs for 3 inputs"},
      {[](auto) { return std::unexpected(pipeline_error("no such model")); }, "no such model"},
  };
  for (auto& c : cases) {
    FakeLogger logger;
    FakePause pause;
    FakeProcessor p{c.batch, {}, {}, 0};
    auto out = process_task_with_retry(of(EnvelopeType::Text, {{"1", "a"}, {"2", "b"}, {"3", "c"}}), logger, p,
                                       EnvelopeType::Text, EnvelopeType::Vector, "generate embeddings", pause);
    ASSERT_TRUE(out) << c.message;
    // The output has the requested kind even when nothing could be written to it, so a later step
    // still gets the kind it expects.
    EXPECT_EQ(out->type(), EnvelopeType::Vector);
    EXPECT_TRUE(out->empty()) << c.message;
    EXPECT_TRUE(p.calls.empty()) << c.message;
    ASSERT_EQ(logger.logged.size(), 1u) << c.message;
    // An unset item means that the row came through log_pipeline_error; a batch failure of this
    // kind can't be pinned on one input.
    EXPECT_FALSE(logger.logged[0].item);
    EXPECT_EQ(logger.logged[0].message, c.message);
    EXPECT_TRUE(is_pipeline_level(logger.logged[0].category));
  }
}

TEST(RateLimitWait, CompactDurationsAndTheCap) {
  struct Case {
    // A wait of up to 30s is slept as asked and a longer one is cut to 30s, so both 120s and a
    // year become 30s. A wait of 0ns still gives a warning and a sleep.
    std::chrono::nanoseconds asked;
    std::chrono::nanoseconds slept;
    // The text shows the wait after the cap, in the largest unit that fits: 1500ms reads "1.5s",
    // but 250ms stays "250ms".
    const char* shown;
  } cases[] = {
      {30s, 30s, "30s"},   {1500ms, 1500ms, "1.5s"}, {250ms, 250ms, "250ms"}, {1us, 1us, "1\u00b5s"},
      {120s, 30s, "30s"},  {std::chrono::hours(24 * 365), 30s, "30s"},       {0ns, 0ns, "0ns"},
  };
  for (auto& c : cases) {
    FakeLogger logger;
    FakePause pause;
    // Batch and first single call are both limited, which forces exactly one wait; the second
    // answer "ok" then lets the item through.
    FakeProcessor p{[&](auto) { return std::unexpected(rate_limited(c.asked)); },
                    {{"a", {std::unexpected(rate_limited(c.asked)), std::string("ok")}}}, {}, 0};
    auto out = process_task_with_retry(of(EnvelopeType::Text, {{"1", "a"}}), logger, p, EnvelopeType::Text,
                                       EnvelopeType::Text, "summarize text", pause);
    ASSERT_TRUE(out && out->size() == 1) << c.shown;
    EXPECT_EQ(pause.sleeps, std::vector<std::chrono::nanoseconds>{c.slept}) << c.shown;
    EXPECT_EQ(pause.warnings,
              std::vector<std::string>{std::string("ovra: rate limited by model service, waiting ") + c.shown +
                                       " before retry"});
  }
  // An error that is not a rate limit yields no wait, which is how the runner can tell whether a
  // retry is due.
  EXPECT_FALSE(rate_limit_wait(pipeline_error("x")));
}

TEST(EmbeddingPush, NoVectorAddsNoItem) {
  Envelope out = Envelope::vectors();
  // A missing vector is a success that adds nothing. Returning an error here would turn an item
  // without a vector into a failed one.
  EXPECT_TRUE(TextEmbeddingStep::push_result(out, id("a", {1}), std::nullopt));
  EXPECT_TRUE(TextEmbeddingStep::push_result(out, id("b", {1}), FloatVector{0.5f}));
  EXPECT_EQ(ids_of(out), std::vector<EnvelopeId>{id("b", {1, 0})});
}

// An embedding processor with the real output check over scripted vectors: the batch answers one
// vector per payload ("ok", "nan", ...), or fails with a rate limit so that every item goes alone.
struct FakeEmbedding : EmbeddingStepBase {
  bool batch_fails = false;
  FakeEmbedding(std::optional<std::size_t> dimension, bool fails) : EmbeddingStepBase("m", dimension), batch_fails(fails) {}
  static Output vector_for(std::string_view payload) {
    if (payload == "ok") return FloatVector{1, 2, 3};
    // This vector has the full three values, as does the "inf" one, so with a dimension of 3 only
    // the check for finite values can refuse it.
    if (payload == "nan") return FloatVector{1, std::numeric_limits<float>::quiet_NaN(), 3};
    if (payload == "inf") return FloatVector{-std::numeric_limits<float>::infinity(), 2, 3};
    if (payload == "short") return FloatVector{1, 2};
    if (payload == "empty") return FloatVector{};
    // Any other payload, such as "none", stands for an item for which the model has no vector;
    // that differs from "empty", a vector with no values.
    return std::nullopt;
  }
  std::expected<std::vector<Output>, OVRAError> process_batch(std::span<const std::string_view> payloads) {
    // The limit only serves to push the runner into single calls. With process_one answering from
    // the same vector_for, both routes see the same vectors.
    if (batch_fails) return std::unexpected(rate_limited(0ns));
    std::vector<Output> out;
    for (auto p : payloads) out.push_back(vector_for(p));
    return out;
  }
  std::expected<Output, OVRAError> process_one(std::string_view payload) { return vector_for(payload); }
};

// A vector unfit for its column costs its item one RecordPermanent row, in the batch and in the
// fallback alike; the other items are written and an item without a vector costs nothing.
TEST(ProcessTaskWithRetry, UnfitVectorsCostTheirItemOnly) {
  const std::string not_finite = "the model returned an embedding with a value that is not finite";
  struct Case {
    // The length a vector must have. When it is unset, "short" passes with its two values, but
    // "empty" is still refused.
    std::optional<std::size_t> dimension;
    std::vector<std::pair<std::string, std::string>> inputs;
    std::vector<EnvelopeId> outputs;
    std::vector<std::pair<std::string, std::string>> logged;  // source, message
  } cases[] = {
      {3,
       {{"1", "ok"}, {"2", "nan"}, {"3", "short"}, {"4", "inf"}, {"5", "none"}, {"6", "empty"}, {"7", "ok"}},
       {id("1", {7, 0}), id("7", {7, 0})},
       {{"2", not_finite},
        {"3", "the model returned an embedding of 2 values for a vector column of 3 dimensions"},
        {"4", not_finite},
        {"6", "the model returned an embedding of 0 values for a vector column of 3 dimensions"}}},
      // A column without a declared dimension takes any length, but never none.
      {std::nullopt,
       {{"1", "short"}, {"2", "empty"}, {"3", "nan"}},
       {id("1", {7, 0})},
       {{"2", "the model returned an embedding of 0 values"}, {"3", not_finite}}},
  };
  // The same cases run through the batch and through single calls with the same expectations, so
  // the output check has to apply on both routes.
  for (bool fallback : {false, true}) {
    for (auto& c : cases) {
      FakeLogger logger;
      FakePause pause;
      FakeEmbedding p(c.dimension, fallback);
      auto out = process_task_with_retry(of(EnvelopeType::Text, c.inputs), logger, p, EnvelopeType::Text,
                                         EnvelopeType::Vector, "generate embeddings", pause);
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(ids_of(*out), c.outputs) << "fallback " << fallback;
      std::vector<std::pair<std::string, std::string>> logged;
      for (auto& l : logger.logged) {
        EXPECT_EQ(l.category, ErrorBlocking::RecordPermanent);
        logged.emplace_back(l.item->source_id, l.message);
      }
      // In the first case the seven inputs split into two outputs, four rows and item "5", which
      // appears in neither list because it has no vector.
      EXPECT_EQ(logged, c.logged) << "fallback " << fallback;
    }
  }
}

// Empty texts are never sent to an embedding model: they get no vector, and a batch of them no call.
TEST(EmbedNonEmpty, EmptyTextsAreNotSent) {
  struct Case {
    std::vector<std::string_view> texts;
    std::vector<std::string> sent;  // none: no call
    // One flag per input text, in input order, so the result keeps the length of the input
    // although fewer texts are sent.
    std::vector<bool> has_vector;
  } cases[] = {
      {{"", "a", "", "b"}, {"a", "b"}, {false, true, false, true}},
      {{"", ""}, {}, {false, false}},
      {{}, {}, {}},
      {{"x"}, {"x"}, {true}},
  };
  for (auto& c : cases) {
    std::vector<std::vector<std::string>> calls;
    auto out = embed_non_empty(c.texts, [&](std::span<const std::string_view> sent) {
      // The texts arrive as views, so they are copied into strings to be compared after the call.
      calls.emplace_back(sent.begin(), sent.end());
      std::vector<FloatVector> vectors;
      // Vectors are numbered by position among the texts sent: for {"", "a", "", "b"} the model
      // sees two texts and answers {0} and {1}, which belong at indexes 1 and 3.
      for (std::size_t i = 0; i < sent.size(); ++i) vectors.push_back({float(i)});
      return std::expected<std::vector<FloatVector>, OVRAError>(std::move(vectors));
    });
    ASSERT_TRUE(out);
    std::vector<bool> has;
    for (auto& v : *out) has.push_back(v.has_value());
    EXPECT_EQ(has, c.has_vector);
    // The comparison covers the number of calls too: the non-empty texts must go out together in
    // one call, in their original order.
    if (c.sent.empty()) EXPECT_TRUE(calls.empty());
    else EXPECT_EQ(calls, std::vector<std::vector<std::string>>{c.sent});
  }
  // A short answer is the runner's count failure, counted over the texts sent.
  std::vector<std::string_view> texts{"a", "", "b"};
  auto short_answer = embed_non_empty(texts, [](std::span<const std::string_view>) {
    return std::expected<std::vector<FloatVector>, OVRAError>(std::vector<FloatVector>{{1.0f}});
  });
  ASSERT_FALSE(short_answer);
  // Three texts were given but only "a" and "b" were sent, so the message counts 2 inputs and not
  // 3.
  EXPECT_EQ(short_answer.error().message(), "process_batch returned 1 outputs for 2 inputs");
}

TEST(SummarizeBatch, OnePromptPerNonEmptyTextAndNoCallForNone) {
  struct Case {
    std::vector<std::string_view> texts;
    // Put before each text with a colon and a space: "tl;dr" gives "tl;dr: x". When it is unset,
    // the word used is "summarize".
    std::optional<std::string> prompt;
    // Validation depends on there being texts at all, not on their content: two empty texts are
    // still validated though no prompt is sent, while an empty list skips both steps.
    bool validated;
    std::vector<std::string> prompts;  // of the one call; none for no call
    // One summary per input text, with an empty string in the place of an empty text, so that
    // positions still match the input ids.
    std::vector<std::string> summaries;
  } cases[] = {
      {{"", "abc"}, std::nullopt, true, {"summarize: abc"}, {"", "S0"}},
      {{"x", "", "y"}, std::string("tl;dr"), true, {"tl;dr: x", "tl;dr: y"}, {"S0", "", "S1"}},
      {{"", ""}, std::nullopt, true, {}, {"", ""}},
      {{}, std::nullopt, false, {}, {}},
  };
  for (auto& c : cases) {
    SummarizeTextConfig config;
    config.model = "m";
    config.prompt = c.prompt;
    bool validated = false;
    std::vector<std::vector<std::string>> calls;
    auto out = summarize_batch(
        c.texts, config,
        [&]() -> std::expected<void, OVRAError> {
          // Records that the check ran and lets the work go on; the model call is a separate
          // callback, so a case can see one without the other.
          validated = true;
          return {};
        },
        [&](std::vector<std::string> prompts) -> std::expected<std::vector<std::string>, OVRAError> {
          calls.push_back(prompts);
          std::vector<std::string> answers;
          // Answers are numbered by prompt: for {"x", "", "y"} the second prompt belongs to "y",
          // so "S1" must land at index 2 and not at index 1.
          for (std::size_t i = 0; i < prompts.size(); ++i) answers.push_back("S" + std::to_string(i));
          return answers;
        });
    ASSERT_TRUE(out);
    EXPECT_EQ(validated, c.validated);
    EXPECT_EQ(*out, c.summaries);
    if (c.prompts.empty()) EXPECT_TRUE(calls.empty());
    else EXPECT_EQ(calls, std::vector<std::vector<std::string>>{c.prompts});
  }
  // An adapter answering fewer prompts than it was given puts no summary under the wrong item.
  SummarizeTextConfig config;
  config.model = "m";
  std::vector<std::string_view> texts{"a", "b"};
  auto short_answer = summarize_batch(texts, config, [] { return std::expected<void, OVRAError>{}; },
                                      [](std::vector<std::string>) {
                                        return std::expected<std::vector<std::string>, OVRAError>(
                                            std::vector<std::string>{"only one"});
                                      });
  // Two prompts with one answer must fail as a whole, because nothing in the answer says which of
  // the two texts it belongs to.
  EXPECT_FALSE(short_answer);
}

}  // namespace
