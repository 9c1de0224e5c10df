// The process's cache of assembled model adapters, its lock, and the model operations that run
// through it. Server-free: the registry reader, the assembler and the egress refresh are handed in,
// so the server part (process.cpp) and the unit tests build their own.
#pragma once

#include "model/assembler/model_assembler.hpp"
#include "model/capability/adapters.hpp"
#include "model/capability/model_type.hpp"

#include "error.hpp"
#include "model_cache/lru.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace ovra::model_cache {

// The registry's record of a name as the current role sees it: the model, the table it resolved
// to and the credentials text merged into its options. The table and the credentials are the key
// of a cached adapter, never the name alone.
struct RegistryEntry {
  model::Model model;
  std::uint32_t id = 0;
  std::string credentials;
  // Only superusers chose the model's destination: with no egress allow-list, its requests may reach
  // the server's own networks (see runtime::egress::local_refusal()).
  bool superuser_chosen = false;
};
using Reader = std::function<std::expected<RegistryEntry, OVRAError>(std::string_view name)>;

template <class A>
using Build = std::function<model::ModelResult<std::unique_ptr<A>>(model::Model)>;

// One builder per capability; `model_layer()` is ModelAssembler's.
struct Assembler {
  Build<model::TextEncoderAdapter> text_encoder;
  Build<model::ImageEncoderAdapter> image_encoder;
  Build<model::LanguageAdapter> language;
  Build<model::RerankingAdapter> reranker;
  Build<model::OcrAdapter> ocr;

  static Assembler model_layer();
};

struct Services {
  Reader read;
  Assembler assemble;
  std::function<void()> refresh_egress;  // installs the allow-list in force before each batch call
};

// Adapters per capability: the machine's memory over 72 GiB, at least 1; unreadable memory counts
// as none.
std::size_t capacity_for(std::optional<std::uint64_t> total_memory) noexcept;
std::optional<std::uint64_t> total_physical_memory() noexcept;

inline constexpr std::string_view count_mismatch_text =
    "Model input and result must have the same length. input length: {}, result length: {}";

// One row of `entries()`.
struct EntryInfo {
  model::ModelType capability;
  std::string name;
  std::uint64_t builds;  // assemblies of this name for this capability in the process so far
};

class CacheLock;
class CacheGuard;

class ModelCacheManager {
 public:
  using Embeddings = std::vector<model::Embedding>;
  template <class T>
  using Result = std::expected<T, OVRAError>;

  ModelCacheManager(Services services, std::size_t capacity);

  // The process's manager, locked (server part). A lock in the failed state throws CacheUnusable;
  // a lock this thread already holds is the busy error, at once.
  static std::expected<CacheGuard, OVRAError> singleton();
  // Probes the model's first capability (server part); tries the lock, never waits.
  static Result<std::string> validate(std::string_view name);

  std::size_t capacity() const noexcept { return capacity_; }

  // The cached adapter of a capability, assembled on a miss; borrowed while the guard is held.
  Result<const model::TextEncoderAdapter*> get_text_encoder(std::string_view name);
  Result<const model::ImageEncoderAdapter*> get_image_encoder(std::string_view name);
  Result<const model::LanguageAdapter*> get_language(std::string_view name);
  Result<const model::RerankingAdapter*> get_reranker(std::string_view name);
  Result<const model::OcrAdapter*> get_ocr_adapter(std::string_view name);
  // Every entry of the name, of every capability and credentials.
  void remove(std::string_view name);

  // The batch calls run on the CPU pool while the calling thread waits. Empty texts are not sent:
  // they come back as zero vectors of the model's width.
  Result<Embeddings> encode_text_batch(std::string_view name, std::span<const std::string_view> texts);
  Result<Embeddings> encode_text_query_batch(std::string_view name, std::span<const std::string_view> texts);
  Result<model::Embedding> encode_text_query(std::string_view name, std::string_view text);
  Result<Embeddings> encode_image_batch(std::string_view name, model::ImageInputs images);
  Result<model::Embedding> encode_image(std::string_view name, std::unique_ptr<model::SeekableBufferedReader> image);
  // One text per prompt: a pipeline stores the k-th answer at the k-th prompt, so a count that
  // differs fails as the text batches do.
  Result<std::vector<std::string>> perform_text_batch(std::string_view name, std::span<const std::string_view> prompts,
                                                      const model::InferenceConfig* config);
  Result<std::vector<model::Ranking>> rerank_text_batch(std::string_view name, std::string_view query,
                                                        std::span<const std::string_view> documents);
  Result<std::vector<std::vector<std::string>>> perform_ocr_batch(std::string_view name, model::ImageInputs images);

  // The first capability of the provider whose probe answers, by its display name.
  Result<std::string> validate_capabilities(std::string_view name);

  // The egress rule of the model looked up last, for a call of its adapter on this thread.
  bool refuses_local() const noexcept { return refuse_local_; }

  // `f` on the CPU pool as the operations run their batch calls (a test entry raises through it).
  void run_on_pool(const std::function<void()>& f);

  std::vector<EntryInfo> entries() const;

 private:
  template <class A>
  Result<const A*> lookup(AdapterCache<A>& cache, const Build<A>& build, model::ModelType type, std::string_view name);
  template <class F>
  auto on_pool(F&& f);
  template <class A, class F>
  auto run_batch(Result<const A*> adapter, F&& call) -> Result<typename std::invoke_result_t<F&, const A&>::value_type>;
  Result<Embeddings> encode_texts(std::string_view name, std::span<const std::string_view> texts, bool query);

  // What an exception that leaves an operation means for the lock (CacheGuard): one rethrown from the
  // CPU pool leaves adapters in a state nobody knows; one raised on this thread (a cancel during a
  // download, a server error while the registry is read) only ends the operation, whose model is
  // evicted so that nothing half built stays.
  friend class CacheGuard;
  bool pool_failed_ = false;
  std::string operating_on_;
  // The egress rule of the model the operation looked up last (RegistryEntry::superuser_chosen).
  bool refuse_local_ = true;

  Services services_;
  std::size_t capacity_;
  AdapterCache<model::TextEncoderAdapter> text_encoders_;
  AdapterCache<model::ImageEncoderAdapter> image_encoders_;
  AdapterCache<model::LanguageAdapter> languages_;
  AdapterCache<model::RerankingAdapter> rerankers_;
  AdapterCache<model::OcrAdapter> ocr_adapters_;
  std::map<std::pair<model::ModelType, std::string>, std::uint64_t> builds_;
};

// Raised (not returned) by `lock()` once a failure escaped a pool thread while the lock was held: the
// adapters' state is unknown, so the process serves no model until the client reconnects.
class CacheUnusable : public std::runtime_error {
 public:
  CacheUnusable();
};

inline constexpr std::string_view busy_text =
    "the model cache is already in use on this connection, so this operation would deadlock. This usually means "
    "model validation was triggered while another model operation holds the cache (e.g. creating a model from "
    "within an in-progress inference). Run it as a standalone statement instead.";
inline constexpr std::string_view unusable_validation_text =
    "the model cache is unusable due to an error in a previous operation. Close and reopen your SQL session to "
    "restart the extension.";

// Releases the lock however its scope ends. Left by an exception rethrown from the CPU pool it leaves
// the lock failed; left by any other (a server error carried up by pg::call, a cancel) it evicts the
// model the operation was working on and leaves the lock usable.
class CacheGuard {
 public:
  CacheGuard(CacheGuard&& other) noexcept;
  CacheGuard& operator=(CacheGuard&&) = delete;
  ~CacheGuard();

  ModelCacheManager* operator->() const noexcept;
  ModelCacheManager& operator*() const noexcept;

 private:
  friend class CacheLock;
  explicit CacheGuard(CacheLock* lock) noexcept;
  CacheLock* lock_;
  int exceptions_;
};

// The lock of one manager. Only the process's own thread takes it, so it is a flag: a held lock
// seen by `lock()` is held by the caller's own operation, and waiting would never end.
class CacheLock {
 public:
  using Make = std::function<std::unique_ptr<ModelCacheManager>()>;
  explicit CacheLock(Make make) : make_(std::move(make)) {}

  // Throws CacheUnusable in the failed state; the busy error when held.
  std::expected<CacheGuard, OVRAError> lock();
  // Validation's entry: both states as values, in validation's words.
  std::expected<CacheGuard, OVRAError> try_lock();

  bool held() const noexcept { return held_; }
  bool failed() const noexcept { return failed_; }

 private:
  friend class CacheGuard;
  ModelCacheManager& manager();
  Make make_;
  std::unique_ptr<ModelCacheManager> manager_;
  bool held_ = false;
  bool failed_ = false;
};

// Validation against one lock: evicts the name, probes, evicts it again whatever the outcome.
std::expected<std::string, OVRAError> validate_model(CacheLock& lock, std::string_view name);

}  // namespace ovra::model_cache
