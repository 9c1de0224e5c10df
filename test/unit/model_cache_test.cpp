// The model cache without a server: capacity, eviction and the credentials key, the empty-text and
// count rules of the operations, the lock's busy and failed states, and validation's order.
#include "model_cache/manager.hpp"

#include "common/json/text.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>

namespace {

using namespace ovra;
using namespace ovra::model_cache;
namespace m = ovra::model;

constexpr std::uint64_t GiB = 1ULL << 30;

// Whole multiples of 72 GiB, rounded down, but at least one: 143 / 72 gives 1, 144 / 72 gives 2
// and 512 / 72 gives 7. Zero and unknown memory also give 1, so a cache can always hold a model.
TEST(ModelCacheCapacity, MemoryOver72GiBAtLeastOne) {
  const std::vector<std::pair<std::optional<std::uint64_t>, std::size_t>> cases = {
      {64 * GiB, 1}, {143 * GiB, 1}, {144 * GiB, 2}, {150 * GiB, 2}, {512 * GiB, 7}, {0, 1}, {std::nullopt, 1}};
  for (const auto& [memory, capacity] : cases)
    EXPECT_EQ(capacity_for(memory), capacity) << (memory ? *memory / GiB : 0) << " GiB";
}

// What a fake model answers: vectors per text sent (a fixed count when `returned` is set), texts per
// prompt, a probe failure, or an exception thrown on the pool thread.
struct Behaviour {
  std::size_t width = 3;
  // Overrides the number of answers whatever was sent, to provoke the count checks; unset, the
  // fakes answer one for one.
  std::optional<std::size_t> returned = std::nullopt;
  std::optional<std::string> fail = std::nullopt;
  bool throws = false;
};

// `capabilities` decides which builders accept the model, and `id` is what the registry entry
// reports for it.
struct Fake {
  std::set<m::ModelType> capabilities;
  std::uint32_t id;
  Behaviour behaviour;
};

// Vector i is filled with i + 1, so the first is all ones and the second all twos. No answer is
// all zeros, which keeps it distinct from the zeros the cache fills in for empty texts.
std::vector<m::Embedding> vectors(const Behaviour& b, std::size_t count) {
  std::vector<m::Embedding> out;
  for (std::size_t i = 0; i < b.returned.value_or(count); ++i) out.push_back(m::Embedding(b.width, float(i + 1)));
  return out;
}

// Shared ending of the fakes' batch calls. An exception and an error value are separate outcomes
// because the lock treats them differently: the first makes it fail, the second leaves it usable.
template <class T>
m::ModelResult<T> answer(const Behaviour& b, T value) {
  if (b.throws) throw std::runtime_error("adapter broke on the pool");
  if (b.fail) return std::unexpected(m::ModelError::any(*b.fail));
  return value;
}

struct FakeText : m::TextEncoderAdapter {
  Behaviour b;
  // Points into the World that built the adapter, so the World must outlive the cache. The pointer
  // also lets the const encode_batch record what it received.
  std::vector<std::vector<std::string>>* sent;
  // One more than the width of the vectors on purpose: the length of a zero vector then shows
  // whether the cache took it from an answer or from dims().
  m::ModelResult<std::size_t> dims() const override { return b.width + 1; }
  m::ModelResult<std::vector<m::Embedding>> encode_batch(std::span<const std::string_view> texts) const override {
    // Recorded before the answer is formed, so calls that fail or carry no texts are listed too.
    sent->emplace_back(texts.begin(), texts.end());
    return answer(b, vectors(b, texts.size()));
  }
};
struct FakeImage : m::ImageEncoderAdapter {
  Behaviour b;
  m::ModelResult<std::size_t> dims() const override { return b.width; }
  m::ModelResult<std::vector<m::Embedding>> encode_batch(m::ImageInputs images) const override {
    return answer(b, vectors(b, images.size()));
  }
};
struct FakeLanguage : m::LanguageAdapter {
  Behaviour b;
  m::ModelResult<std::vector<std::string>> perform_batch(std::span<const std::string_view> prompts,
                                                         const m::InferenceConfig*) const override {
    return answer(b, std::vector<std::string>(b.returned.value_or(prompts.size()), "text"));
  }
};
struct FakeReranker : m::RerankingAdapter {
  Behaviour b;
  m::ModelResult<std::vector<m::Ranking>> rerank_batch(std::string_view,
                                                       std::span<const std::string_view> docs) const override {
    std::vector<m::Ranking> out;
    // Scores fall as 1, 1/2, 1/3, in the order of the documents; with `returned` at 0 the list is
    // empty, which the validation test relies on.
    for (std::size_t i = 0; i < b.returned.value_or(docs.size()); ++i) out.push_back({std::int32_t(i), 1.0 / double(i + 1)});
    return answer(b, out);
  }
};
struct FakeOcr : m::OcrAdapter {
  Behaviour b;
  m::ModelResult<std::vector<std::vector<std::string>>> perform_ocr_batch(m::ImageInputs images) const override {
    return answer(b, std::vector<std::vector<std::string>>(images.size(), {"line"}));
  }
};

// A registry of fake models (model name = provider name) and the assembler over it, counting builds
// per capability and credentials text.
struct World {
  // The functions handed out by services() capture `this` and read these members at call time. A
  // test can therefore change `credentials` between two calls and act as another role, but the
  // World must stay in place for as long as a cache uses it.
  std::map<std::string, Fake> models;
  std::string credentials = "{}";  // what the current role reads
  std::vector<std::pair<m::ModelType, std::string>> builds;
  std::vector<std::vector<std::string>> sent;

  template <class A, class F>
  Build<A> builder(m::ModelType type) {
    return [this, type](m::Model model) -> m::ModelResult<std::unique_ptr<A>> {
      const Fake& fake = models.at(model.provider);
      // Refused before the build is recorded, so `builds` counts adapters that were really made
      // and a mismatch leaves no trace in it.
      if (!fake.capabilities.contains(type)) return std::unexpected(m::ModelError::adapter_type_mismatch(model.provider, type));
      // The record reads name, space, options, as in "A {}"; built() depends on the space after
      // the name.
      builds.emplace_back(type, model.name + " " + model.options.dump());
      auto adapter = std::make_unique<F>();
      adapter->b = fake.behaviour;
      // A compile-time branch, because FakeText is the one fake with a `sent` member; a plain `if`
      // would not compile for the others.
      if constexpr (std::is_same_v<F, FakeText>) adapter->sent = &sent;
      return adapter;
    };
  }

  Services services() {
    return Services{
        .read = [this](std::string_view name) -> std::expected<RegistryEntry, OVRAError> {
          auto it = models.find(std::string(name));
          if (it == models.end()) return std::unexpected(OVRAError(error::ModelNameNotFound{std::string(name)}));
          // The credentials go in twice: parsed as the options of the model, and as the raw text.
          // Invalid JSON in a test would make value() throw here.
          return RegistryEntry{m::Model{it->first, it->first, json::parse(credentials).value()}, it->second.id,
                               credentials};
        },
        .assemble =
            Assembler{
                .text_encoder = builder<m::TextEncoderAdapter, FakeText>(m::ModelType::TextEncoder),
                .image_encoder = builder<m::ImageEncoderAdapter, FakeImage>(m::ModelType::ImageEncoder),
                .language = builder<m::LanguageAdapter, FakeLanguage>(m::ModelType::Language),
                .reranker = builder<m::RerankingAdapter, FakeReranker>(m::ModelType::Reranking),
                .ocr = builder<m::OcrAdapter, FakeOcr>(m::ModelType::Ocr),
            },
        .refresh_egress = [] {},
    };
  }

  // Matches the name with the space that follows it, so that a name which is only the beginning of
  // another one is not counted for it.
  std::size_t built(m::ModelType type, const std::string& name) const {
    std::size_t n = 0;
    for (const auto& [t, what] : builds)
      if (t == type && what.starts_with(name + " ")) ++n;
    return n;
  }
};

const std::set<m::ModelType> text_only = {m::ModelType::TextEncoder};
const std::set<m::ModelType> all_but_reranking = {m::ModelType::TextEncoder, m::ModelType::ImageEncoder,
                                                  m::ModelType::Language, m::ModelType::Ocr};

// The views are copied into the vector but not their characters, so callers pass literals, which
// outlive the call.
std::vector<std::string_view> texts(std::initializer_list<std::string_view> t) { return t; }

// Capacity applies to each capability separately. At capacity 1 a language call for B leaves the
// text encoder of A alone, while a text call for B evicts it, and the next text call for A has to
// build it again.
TEST(ModelCache, EvictsTheLeastRecentlyUsedModelPerCapability) {
  World w;
  w.models = {{"A", {all_but_reranking, 1, {}}}, {"B", {all_but_reranking, 2, {}}}};
  ModelCacheManager cache(w.services(), 1);
  auto x = texts({"x"});
  ASSERT_TRUE(cache.encode_text_batch("A", x));
  // If all capabilities shared one slot, this call would push A out and the next line would build
  // it a second time.
  ASSERT_TRUE(cache.perform_text_batch("B", x, nullptr));  // another capability's cache
  ASSERT_TRUE(cache.encode_text_batch("A", x));
  EXPECT_EQ(w.built(m::ModelType::TextEncoder, "A"), 1u) << "a language call evicted the text encoder";
  ASSERT_TRUE(cache.encode_text_batch("B", x));
  // The second build of A: B took the only text slot one line earlier.
  ASSERT_TRUE(cache.encode_text_batch("A", x));
  EXPECT_EQ(w.built(m::ModelType::TextEncoder, "A"), 2u);
  EXPECT_EQ(w.built(m::ModelType::TextEncoder, "B"), 1u);
  EXPECT_EQ(w.built(m::ModelType::Language, "B"), 1u);

  // At capacity 2 both stay.
  World w2;
  w2.models = w.models;
  ModelCacheManager roomy(w2.services(), 2);
  // Four calls alternating between two models need just two builds, since neither pushes the other
  // out.
  for (auto name : {"A", "B", "A", "B"}) ASSERT_TRUE(roomy.encode_text_batch(name, x));
  EXPECT_EQ(w2.builds.size(), 2u);
}

// Two credentials alternate over four calls at capacity 1, yet only two adapters are built. Each
// credentials text has its own adapter, but both belong to one model, so they do not compete for
// the single slot.
TEST(ModelCache, CredentialsAreOneKeyWithTheModel) {
  World w;
  w.models = {{"A", {text_only, 1, {}}}};
  ModelCacheManager cache(w.services(), 1);
  auto x = texts({"x"});
  for (auto credentials : {R"({"api_key":"k"})", "{}", R"({"api_key":"k"})", "{}"}) {
    w.credentials = credentials;
    ASSERT_TRUE(cache.encode_text_batch("A", x));
  }
  ASSERT_EQ(w.builds.size(), 2u) << "roles reading the same credentials share one adapter";
  EXPECT_EQ(w.builds[0].second, R"(A {"api_key":"k"})");
  EXPECT_EQ(w.builds[1].second, "A {}");

  cache.remove("A");
  EXPECT_TRUE(cache.entries().empty()) << "remove evicts every credentials of the name";
  // Removing a name that was never cached is allowed and does nothing the caller has to handle.
  cache.remove("never_loaded");
}

// At capacity 1, a slot cleared before the new adapter exists would lose A on each failed call.
// The test fails a lookup in two ways, wrong capability and unknown name, and then checks that A
// is still served without a rebuild.
TEST(ModelCache, AFailedLookupInsertsAndEvictsNothing) {
  World w;
  w.models = {{"A", {text_only, 1, {}}}, {"R", {{m::ModelType::Reranking}, 2, {}}}};
  ModelCacheManager cache(w.services(), 1);
  auto x = texts({"x"});
  ASSERT_TRUE(cache.encode_text_batch("A", x));
  auto mismatch = cache.encode_text_batch("R", x);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(),
            "Provider 'R' does not support text embedding operations. This operation requires a text embedding model.");
  auto missing = cache.encode_text_batch("nope", x);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Model not found: nope");
  ASSERT_TRUE(cache.encode_text_batch("A", x));
  // Still the first build of A: the mismatch was refused before being recorded, and the last call
  // found A in the cache.
  EXPECT_EQ(w.builds.size(), 1u);
  ASSERT_EQ(cache.entries().size(), 1u);
  EXPECT_EQ(cache.entries()[0].name, "A");
  // The two entries are the first and the last call for A.
  EXPECT_EQ(w.sent.size(), 2u) << "a failed lookup sent nothing";
}

// Empty texts are not sent to the model; the cache puts zero vectors in their places so that
// results line up with the input. The zeros take the width of the vectors the model returned, or
// of dims() when nothing was sent.
TEST(ModelCache, EmptyTextsComeBackAsZerosOfTheModelsWidth) {
  World w;
  w.models = {{"A", {text_only, 1, {.width = 3}}}};
  ModelCacheManager cache(w.services(), 1);

  // Only "x" is sent. Its vector of ones goes back to index 1, and indexes 0 and 2 get zeros of
  // the same width, 3.
  auto mixed = cache.encode_text_batch("A", texts({"", "x", ""}));
  ASSERT_TRUE(mixed);
  EXPECT_EQ(*mixed, (std::vector<m::Embedding>{{0, 0, 0}, {1, 1, 1}, {0, 0, 0}}));
  EXPECT_EQ(w.sent.back(), std::vector<std::string>{"x"});

  // Nothing sent: the width is dims() (4 here, unlike the vectors' 3).
  auto empties = cache.encode_text_query_batch("A", texts({"", ""}));
  ASSERT_TRUE(empties);
  EXPECT_EQ(*empties, (std::vector<m::Embedding>{{0, 0, 0, 0}, {0, 0, 0, 0}}));
  EXPECT_TRUE(w.sent.back().empty()) << "the adapter is called with the empty list";

  // No input gives no output and is a success, unlike a list of empty texts, which gives one zero
  // vector for each.
  auto none = cache.encode_text_batch("A", {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto query = cache.encode_text_query("A", "");
  ASSERT_TRUE(query);
  EXPECT_EQ(*query, (m::Embedding{0, 0, 0, 0}));
}

// Text and generation batches compare the number of answers with the number of inputs sent, so
// that a short answer is not paired with the wrong texts. A single image reports a missing result
// instead, and an image batch is passed through without a check.
TEST(ModelCache, ResultCountsMustMatchWhatWasSent) {
  World w;
  w.models = {{"short", {all_but_reranking, 1, {.returned = 2}}}, {"silent", {all_but_reranking, 2, {.returned = 0}}}};
  ModelCacheManager cache(w.services(), 2);
  // The empty text is left out before sending, so the message below speaks of input length 3, not
  // 4.
  auto three = texts({"a", "", "b", "c"});  // three sent

  struct Case {
    const char* what;
    std::expected<void, OVRAError> outcome;
    std::string message;
  };
  // The operations return different value types; dropping the value gives them one type, so they
  // fit in one table.
  auto drop = [](auto r) -> std::expected<void, OVRAError> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  const std::vector<Case> cases = {
      {"text batch", drop(cache.encode_text_batch("short", three)),
       "Model input and result must have the same length. input length: 3, result length: 2"},
      {"generation", drop(cache.perform_text_batch("short", texts({"a", "b", "c"}), nullptr)),
       "Model input and result must have the same length. input length: 3, result length: 2"},
      {"query answered with nothing", drop(cache.encode_text_query("silent", "q")),
       "Model input and result must have the same length. input length: 1, result length: 0"},
      {"image answered with nothing",
       drop(cache.encode_image("silent", std::make_unique<m::MemoryReader>(std::vector<std::uint8_t>{1}))),
       "The model did not output a result, this should not happen"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.outcome) << c.what;
    EXPECT_EQ(c.outcome.error().message(), c.message) << c.what;
  }

  // The batches that return the adapter's answer as it is.
  m::ImageInputs two;
  for (int i = 0; i < 2; ++i) two.push_back(std::make_unique<m::MemoryReader>(std::vector<std::uint8_t>{1}));
  // Two images go in and none come back, and the call still succeeds: comparing the counts is left
  // to the caller.
  auto images = cache.encode_image_batch("silent", std::move(two));
  ASSERT_TRUE(images);
  EXPECT_TRUE(images->empty());
}

// The lock has three states: free, held and failed. Taking it while held returns an error at once,
// an error returned by an operation changes nothing, and an exception that passes through the
// guard makes it fail for good. A failed lock throws when taken, whereas validate_model reports
// both conditions as ordinary errors.
TEST(ModelCacheLock, BusyWhileHeldAndFailedAfterARaisedError) {
  World w;
  w.models = {{"A", {text_only, 1, {}}}, {"boom", {text_only, 2, {.throws = true}}}};
  // The lock gets a function that makes the manager, not a finished one. The function captures `w`
  // by reference, so `w` is declared first and destroyed last.
  CacheLock lock([&] { return std::make_unique<ModelCacheManager>(w.services(), 1); });
  {
    auto guard = lock.lock();
    ASSERT_TRUE(guard);
    ASSERT_TRUE((*guard)->encode_text_batch("A", texts({"x"})));
    // Taken on the thread that already holds it, where waiting would never end.
    auto again = lock.lock();
    ASSERT_FALSE(again) << "the holder's own thread must not wait for itself";
    EXPECT_EQ(again.error().message(), busy_text);
    // Validation takes the same lock itself, so a caller holding a guard gets the busy text.
    auto validation = validate_model(lock, "A");
    ASSERT_FALSE(validation);
    EXPECT_EQ(validation.error().message(), busy_text);
    EXPECT_EQ((*guard)->entries().size(), 1u) << "a busy validation evicts nothing";
  }
  // Errors returned as values leave it usable.
  {
    auto guard = lock.lock();
    ASSERT_TRUE(guard);
    EXPECT_FALSE((*guard)->encode_text_batch("missing", texts({"x"})));
  }
  EXPECT_FALSE(lock.held());
  // The model not found above came back as a value, so the guard was released normally.
  EXPECT_FALSE(lock.failed());

  // An exception thrown on a pool thread comes back here and leaves the lock failed.
  EXPECT_THROW(
      {
        auto guard = lock.lock();
        (void)guard.value()->encode_text_batch("boom", texts({"x"}));
      },
      std::runtime_error);
  // Unwinding destroyed the guard, which both released the lock and marked it failed: not held any
  // more, but not usable either.
  EXPECT_FALSE(lock.held());
  EXPECT_TRUE(lock.failed());
  // Written out instead of using EXPECT_THROW, because the text of the exception is checked as
  // well.
  try {
    (void)lock.lock();
    ADD_FAILURE() << "a failed lock was handed out";
  } catch (const CacheUnusable& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with(
        "Unable to access the model cache due to an error in a previous operation. To resolve this, please close "
        "and reopen your SQL session to restart the extension"));
  }
  // The same failed state that made lock() throw arrives here as an error value with its own text.
  auto validation = validate_model(lock, "A");
  ASSERT_FALSE(validation);
  EXPECT_EQ(validation.error().message(), unusable_validation_text);
}

// Validation probes one capability, the first in a fixed order that the model supports, and
// returns its name. Text embedding comes before image and language, as nim_clip and refused show.
// The result of that probe is final, and the model is evicted whether it passed or failed.
TEST(ModelCacheValidation, FirstCapabilityInOrderAndEvictionEitherWay) {
  using T = m::ModelType;
  World w;
  w.models = {
      {"dummy", {all_but_reranking, 1, {}}},
      {"nim_clip", {{T::TextEncoder, T::ImageEncoder}, 2, {}}},
      {"completions", {{T::Language}, 3, {}}},
      {"nim_reranking", {{T::Reranking}, 4, {}}},
      {"nim_paddle_ocr", {{T::Ocr}, 5, {}}},
      {"unknown_server", {{}, 6, {}}},
      {"refused", {{T::TextEncoder, T::Language}, 7, {.fail = "HTTP status client error (401 Unauthorized)"}}},
      {"no_rankings", {{T::Reranking}, 8, {.returned = 0}}},
  };
  // Room for all eight registered models, so an entry missing at the end was removed by validation
  // and not pushed out for lack of space.
  CacheLock lock([&] { return std::make_unique<ModelCacheManager>(w.services(), 8); });
  const std::vector<std::pair<std::string, std::string>> passes = {
      {"dummy", "text embedding"}, {"nim_clip", "text embedding"}, {"completions", "language"},
      {"nim_reranking", "reranking"}, {"nim_paddle_ocr", "OCR"},
  };
  for (const auto& [name, capability] : passes) {
    auto out = validate_model(lock, name);
    ASSERT_TRUE(out) << name << ": " << out.error().message();
    EXPECT_EQ(*out, capability) << name;
  }
  EXPECT_EQ(w.built(T::ImageEncoder, "nim_clip"), 0u) << "the image side is not probed";

  // Four separate reasons: no capability to probe, an error from the probe passed on unchanged, a
  // probe that succeeds but returns no rankings, and a name the registry does not have.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {"unknown_server",
       "Model 'unknown_server' could not be validated: its provider does not support any known model capability"},
      {"refused", "HTTP status client error (401 Unauthorized)"},
      {"no_rankings", "reranking model validation produced no rankings"},
      {"no_such_model", "Model not found: no_such_model"},
  };
  for (const auto& [name, message] : failures) {
    auto out = validate_model(lock, name);
    ASSERT_FALSE(out) << name;
    EXPECT_EQ(out.error().message(), message) << name;
  }
  // The model also supports language, but after the text probe failed no second capability was
  // tried, so no language adapter was built.
  EXPECT_EQ(w.built(T::Language, "refused"), 0u) << "a failed probe ends the search";

  // A model cached before is gone after, whichever way validation ends.
  w.credentials = R"({"api_key":"k"})";
  // The guard lives for one round of the loop. It has to be gone before validate_model runs below,
  // which would otherwise report the lock as busy.
  for (auto name : {"dummy", "refused"}) {
    auto guard = lock.lock();
    // A text call on "refused" returns its configured error, so the condition lets that name
    // through; "dummy" has to succeed.
    ASSERT_TRUE((*guard)->encode_text_batch(name, texts({"x"})) || std::string(name) == "refused");
  }
  EXPECT_TRUE(validate_model(lock, "dummy"));
  EXPECT_FALSE(validate_model(lock, "refused"));
  auto guard = lock.lock();
  ASSERT_TRUE(guard);
  // Empty after one validation that passed and one that failed, so neither outcome leaves an
  // adapter behind.
  EXPECT_TRUE((*guard)->entries().empty());
}

}  // namespace
