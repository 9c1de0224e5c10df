// The model cache without the server: lookups, eviction, the operations on the CPU pool, the lock
// and validation.
#include "model_cache/manager.hpp"

#include "runtime/egress/allowlist.hpp"
#include "runtime/threading/cpu_threads.hpp"

#include <unistd.h>

#include <format>

namespace ovra::model_cache {

namespace m = ovra::model;

// The builders that construct real adapters. lookup calls one only on a cache miss, and each must
// return an owned adapter or a model error.
Assembler Assembler::model_layer() {
  return Assembler{
      .text_encoder = m::ModelAssembler::get_text_encoder_adapter,
      .image_encoder = m::ModelAssembler::get_image_encoder_adapter,
      .language = m::ModelAssembler::get_language_adapter,
      .reranker = m::ModelAssembler::get_reranking_adapter,
      .ocr = m::ModelAssembler::get_ocr_adapter,
  };
}

// Allows one slot per 72 GiB of memory, rounded down but never below one: 256 GiB gives 3, while
// 64 GiB or an unknown size gives 1.
std::size_t capacity_for(std::optional<std::uint64_t> total_memory) noexcept {
  constexpr std::uint64_t per_adapter = 72ULL << 30;
  std::uint64_t n = total_memory.value_or(0) / per_adapter;
  return n < 1 ? 1 : static_cast<std::size_t>(n);
}

std::optional<std::uint64_t> total_physical_memory() noexcept {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page_size = ::sysconf(_SC_PAGE_SIZE);
  // sysconf reports failure as -1, which the unsigned casts below would turn into an enormous
  // size.
  if (pages <= 0 || page_size <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

// The capacity applies to each capability separately, so 3 allows three models in each of the five
// caches. The caches are built from the clamped member, so capacity_ must be declared before them
// in the class.
ModelCacheManager::ModelCacheManager(Services services, std::size_t capacity)
    : services_(std::move(services)),
      capacity_(capacity < 1 ? 1 : capacity),
      text_encoders_(capacity_),
      image_encoders_(capacity_),
      languages_(capacity_),
      rerankers_(capacity_),
      ocr_adapters_(capacity_) {}

// The path behind every get_* method: read the entry, try the cache, and build and store on a
// miss. The returned pointer is owned by the cache and may dangle after a later insert or remove,
// so use it before the next lookup.
template <class A>
ModelCacheManager::Result<const A*> ModelCacheManager::lookup(AdapterCache<A>& cache, const Build<A>& build,
                                                              m::ModelType type, std::string_view name) {
  // Recorded before any work, so that if something throws, the guard's destructor knows which
  // model to drop.
  operating_on_.assign(name);
  // Read on hits too, because the cache key is the id and credentials in the entry, not the name.
  auto entry = services_.read(name);
  if (!entry) return std::unexpected(std::move(entry.error()));
  // Set before the hit returns, so cached and newly built adapters both run under the rule of the
  // current entry.
  refuse_local_ = !entry->superuser_chosen;
  if (const A* hit = cache.find(entry->id, entry->credentials)) return hit;
  auto adapter = build(std::move(entry->model));
  if (!adapter) return std::unexpected(OVRAError(std::move(adapter.error())));
  // Counts successful builds only. The count is kept by type and name and is not reset when the
  // adapter is evicted or removed, so it shows rebuilds.
  ++builds_[{type, std::string(name)}];
  // May evict the least recently used model of this capability, destroying all its adapters.
  return cache.insert(entry->id, name, entry->credentials, std::move(*adapter));
}

ModelCacheManager::Result<const m::TextEncoderAdapter*> ModelCacheManager::get_text_encoder(std::string_view name) {
  return lookup(text_encoders_, services_.assemble.text_encoder, m::ModelType::TextEncoder, name);
}
ModelCacheManager::Result<const m::ImageEncoderAdapter*> ModelCacheManager::get_image_encoder(std::string_view name) {
  return lookup(image_encoders_, services_.assemble.image_encoder, m::ModelType::ImageEncoder, name);
}
ModelCacheManager::Result<const m::LanguageAdapter*> ModelCacheManager::get_language(std::string_view name) {
  return lookup(languages_, services_.assemble.language, m::ModelType::Language, name);
}
ModelCacheManager::Result<const m::RerankingAdapter*> ModelCacheManager::get_reranker(std::string_view name) {
  return lookup(rerankers_, services_.assemble.reranker, m::ModelType::Reranking, name);
}
ModelCacheManager::Result<const m::OcrAdapter*> ModelCacheManager::get_ocr_adapter(std::string_view name) {
  return lookup(ocr_adapters_, services_.assemble.ocr, m::ModelType::Ocr, name);
}

// One name can be cached under several capabilities, so all five stores are searched. The build
// counts stay.
void ModelCacheManager::remove(std::string_view name) {
  text_encoders_.remove(name);
  image_encoders_.remove(name);
  languages_.remove(name);
  rerankers_.remove(name);
  ocr_adapters_.remove(name);
}

// After the lookup, so that an adapter assembled by it fetched its files under the list in force
// before; a replaced pool finishes this call and is dropped with the reference.
// The clients an adapter builds during the call take the egress rule of the model looked up: with no
// allow-list, a destination that a role other than a superuser chose never reaches the server's own
// networks.
template <class F>
auto ModelCacheManager::on_pool(F&& f) {
  services_.refresh_egress();
  auto pool = runtime::threading::get_thread_pool();
  // Copied to a local and captured by value, so the scope can be opened inside the task that runs
  // f.
  const bool refuse_local = refuse_local_;
  try {
    return pool->install([&f, refuse_local]() -> decltype(auto) {
      runtime::egress::LocalAddressScope scope(refuse_local);
      return f();
    });
  } catch (...) {
    // Only an exception gets here; adapter errors are returned as values. The flag makes the
    // guard's destructor mark the whole cache failed instead of dropping one model.
    pool_failed_ = true;
    throw;
  }
}

// Lets callers without a result use the same egress and failure handling; the 0 is a placeholder
// for the value on_pool returns.
void ModelCacheManager::run_on_pool(const std::function<void()>& f) {
  on_pool([&f] {
    f();
    return 0;
  });
}

// The adapter's batch call on the pool, its result as it is; a lookup error is returned before any
// pool work.
template <class A, class F>
auto ModelCacheManager::run_batch(Result<const A*> adapter, F&& call)
    -> Result<typename std::invoke_result_t<F&, const A&>::value_type> {
  if (!adapter) return std::unexpected(std::move(adapter.error()));
  // The reference stays valid through the call because no other lookup happens in between.
  const A& a = **adapter;
  auto out = on_pool([&] { return call(a); });
  if (!out) return std::unexpected(OVRAError(std::move(out.error())));
  return std::move(*out);
}

namespace {
OVRAError count_mismatch(std::size_t sent, std::size_t returned) {
  return OVRAError(error::Generic{std::format(count_mismatch_text, sent, returned)});
}
}  // namespace

// Empty texts are not sent to the encoder and come back as zero vectors. For "a", "", "b" it sends
// "a" and "b", remembers positions 0 and 2, and fills position 1 with zeros of the model's width.
// The result has one vector per input, in input order.
ModelCacheManager::Result<ModelCacheManager::Embeddings> ModelCacheManager::encode_texts(
    std::string_view name, std::span<const std::string_view> texts, bool query) {
  auto adapter = get_text_encoder(name);
  if (!adapter) return std::unexpected(std::move(adapter.error()));
  const m::TextEncoderAdapter& encoder = **adapter;

  // Stays parallel to sent and in ascending order, which the merge loop below relies on.
  std::vector<std::size_t> positions;
  std::vector<std::string_view> sent;
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (!texts[i].empty()) {
      positions.push_back(i);
      sent.push_back(texts[i]);
    }

  auto vectors = on_pool([&] { return query ? encoder.encode_query_batch(sent) : encoder.encode_batch(sent); });
  if (!vectors) return std::unexpected(OVRAError(std::move(vectors.error())));

  // Taken from the first returned vector when there is one. Otherwise, as when every text was
  // empty, the encoder is asked for its dimensions.
  std::size_t width;
  if (!vectors->empty()) {
    width = vectors->front().size();
  } else {
    // dims() may contact a remote service and is called outside on_pool here, so it needs its own
    // egress scope.
    runtime::egress::LocalAddressScope scope(refuse_local_);
    auto dims = encoder.dims();
    if (!dims) return std::unexpected(OVRAError(std::move(dims.error())));
    width = *dims;
  }
  // Checked before the merge, because fewer vectors than positions would make the loop read past
  // the end.
  if (vectors->size() != sent.size()) return std::unexpected(count_mismatch(sent.size(), vectors->size()));

  Embeddings out(texts.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // next is the first vector not yet placed. In the example above, i = 0 takes vector 0, i = 1
    // does not match position 2 and gets zeros, and i = 2 takes vector 1.
    if (next < positions.size() && positions[next] == i)
      out[i] = std::move((*vectors)[next++]);
    else
      out[i].assign(width, 0.0f);
  }
  return out;
}

ModelCacheManager::Result<ModelCacheManager::Embeddings> ModelCacheManager::encode_text_batch(
    std::string_view name, std::span<const std::string_view> texts) {
  return encode_texts(name, texts, false);
}

ModelCacheManager::Result<ModelCacheManager::Embeddings> ModelCacheManager::encode_text_query_batch(
    std::string_view name, std::span<const std::string_view> texts) {
  return encode_texts(name, texts, true);
}

ModelCacheManager::Result<m::Embedding> ModelCacheManager::encode_text_query(std::string_view name,
                                                                            std::string_view text) {
  // The span covers the text parameter itself, which lives until this call returns.
  auto out = encode_text_query_batch(name, std::span(&text, 1));
  if (!out) return std::unexpected(std::move(out.error()));
  if (out->empty()) return std::unexpected(OVRAError(error::NoResult{}));
  return std::move(out->front());
}

ModelCacheManager::Result<ModelCacheManager::Embeddings> ModelCacheManager::encode_image_batch(std::string_view name,
                                                                                             m::ImageInputs images) {
  // The images are moved out inside the lambda, so it must run at most once.
  return run_batch(get_image_encoder(name),
                   [&](const m::ImageEncoderAdapter& a) { return a.encode_batch(std::move(images)); });
}

ModelCacheManager::Result<m::Embedding> ModelCacheManager::encode_image(
    std::string_view name, std::unique_ptr<m::SeekableBufferedReader> image) {
  // The readers are move-only, so the one-element batch is filled with push_back.
  m::ImageInputs images;
  images.push_back(std::move(image));
  auto out = encode_image_batch(name, std::move(images));
  if (!out) return std::unexpected(std::move(out.error()));
  if (out->empty()) return std::unexpected(OVRAError(error::NoResult{}));
  return std::move(out->front());
}

ModelCacheManager::Result<std::vector<std::string>> ModelCacheManager::perform_text_batch(
    std::string_view name, std::span<const std::string_view> prompts, const m::InferenceConfig* config) {
  auto out = run_batch(get_language(name),
                       [&](const m::LanguageAdapter& a) { return a.perform_batch(prompts, config); });
  // Answers are matched to prompts by position, so a different count fails the whole batch instead
  // of pairing answers with the wrong prompts.
  if (out && out->size() != prompts.size()) return std::unexpected(count_mismatch(prompts.size(), out->size()));
  return out;
}

ModelCacheManager::Result<std::vector<m::Ranking>> ModelCacheManager::rerank_text_batch(
    std::string_view name, std::string_view query, std::span<const std::string_view> documents) {
  // Each ranking carries its own index, and neither the count nor the indexes are checked here; a
  // caller must check an index before using it on the documents.
  return run_batch(get_reranker(name),
                   [&](const m::RerankingAdapter& a) { return a.rerank_batch(query, documents); });
}

ModelCacheManager::Result<std::vector<std::vector<std::string>>> ModelCacheManager::perform_ocr_batch(
    std::string_view name, m::ImageInputs images) {
  return run_batch(get_ocr_adapter(name),
                   [&](const m::OcrAdapter& a) { return a.perform_ocr_batch(std::move(images)); });
}

namespace {
// True only for a model error of this kind; any other error variant makes get_if return null and
// the answer false.
bool is_type_mismatch(const OVRAError& e) {
  const auto* wrapped = std::get_if<error::ModelError>(&e.variant());
  return wrapped && wrapped->error.kind() == m::ModelError::Kind::AdapterTypeMismatch;
}
}  // namespace

// Tries the capabilities in a fixed order and returns the display name of the first one that
// builds and passes its probe. Only a type mismatch moves on to the next: if the text encoder is a
// mismatch and the language adapter validates, the language name is returned and the rest are
// never built.
ModelCacheManager::Result<std::string> ModelCacheManager::validate_capabilities(std::string_view name) {
  // Each step: the lookup's error, or the probe's outcome once an adapter is there.
  using Step = std::function<std::optional<Result<void>>()>;
  auto probe = [this](auto adapter) -> std::optional<Result<void>> {
    if (!adapter) {
      // An empty optional means "not this capability, try the next"; any other lookup error is a
      // real failure and ends the search.
      if (is_type_mismatch(adapter.error())) return std::nullopt;
      return Result<void>(std::unexpect, std::move(adapter.error()));
    }
    const auto& a = **adapter;
    auto passed = on_pool([&a] { return a.validate(); });
    if (!passed) return Result<void>(std::unexpect, OVRAError(std::move(passed.error())));
    return Result<void>();
  };
  // The lookups sit inside lambdas so that each adapter is built only when its turn comes.
  const std::pair<m::ModelType, Step> order[] = {
      {m::ModelType::TextEncoder, [&] { return probe(get_text_encoder(name)); }},
      {m::ModelType::Language, [&] { return probe(get_language(name)); }},
      {m::ModelType::ImageEncoder, [&] { return probe(get_image_encoder(name)); }},
      {m::ModelType::Reranking, [&] { return probe(get_reranker(name)); }},
      {m::ModelType::Ocr, [&] { return probe(get_ocr_adapter(name)); }},
  };
  for (const auto& [type, step] : order) {
    auto outcome = step();
    if (!outcome) continue;
    // A capability that was built but failed its probe decides the outcome; later ones are not
    // tried.
    if (!*outcome) return std::unexpected(std::move(outcome->error()));
    return std::string(m::display_name(type));
  }
  return std::unexpected(OVRAError(error::Generic{std::format(
      "Model '{}' could not be validated: its provider does not support any known model capability", name)}));
}

// Gives one item per adapter, so a model cached with two credentials texts appears twice, both
// with the same build count because counts are kept by type and name.
std::vector<EntryInfo> ModelCacheManager::entries() const {
  std::vector<EntryInfo> out;
  auto list = [&](const auto& cache, m::ModelType type) {
    cache.each([&](const std::string& name, const std::string&) {
      auto it = builds_.find({type, name});
      out.push_back(EntryInfo{type, name, it == builds_.end() ? 0 : it->second});
    });
  };
  list(text_encoders_, m::ModelType::TextEncoder);
  list(image_encoders_, m::ModelType::ImageEncoder);
  list(languages_, m::ModelType::Language);
  list(rerankers_, m::ModelType::Reranking);
  list(ocr_adapters_, m::ModelType::Ocr);
  return out;
}

CacheUnusable::CacheUnusable()
    : std::runtime_error(
          "Unable to access the model cache due to an error in a previous operation. To resolve this, please close "
          "and reopen your SQL session to restart the extension") {}

// Stores the number of exceptions already in flight, so the destructor reacts only to a new one. A
// guard made while 1 is unwinding sees 1 again on a normal exit and treats it as success.
CacheGuard::CacheGuard(CacheLock* lock) noexcept : lock_(lock), exceptions_(std::uncaught_exceptions()) {
  lock_->held_ = true;
}

// The source loses its lock pointer, so only one destructor releases the lock.
CacheGuard::CacheGuard(CacheGuard&& other) noexcept : lock_(other.lock_), exceptions_(other.exceptions_) {
  other.lock_ = nullptr;
}

// Releases the lock and decides what a thrown exception costs. A failure on the pool marks the
// cache failed for good; one anywhere else drops only the model being worked on. Errors returned
// as values cost nothing.
CacheGuard::~CacheGuard() {
  if (!lock_) return;
  if (std::uncaught_exceptions() > exceptions_) {
    ModelCacheManager& manager = lock_->manager();
    if (manager.pool_failed_) {
      lock_->failed_ = true;
    } else {
      // Releasing adapters never throws; the name was copied before any work began.
      manager.remove(manager.operating_on_);
    }
  }
  ModelCacheManager& manager = lock_->manager();
  // Cleared on every release, so the next holder does not inherit this call's failure flag or
  // model name.
  manager.pool_failed_ = false;
  manager.operating_on_.clear();
  lock_->held_ = false;
}

ModelCacheManager* CacheGuard::operator->() const noexcept { return &lock_->manager(); }
ModelCacheManager& CacheGuard::operator*() const noexcept { return lock_->manager(); }

// Creates the manager on first use and keeps it, with its adapters, for the life of the lock.
ModelCacheManager& CacheLock::manager() {
  if (!manager_) manager_ = make_();
  return *manager_;
}

// A failed cache throws, while a lock already held is returned as an error value. The held check
// stops a nested call from using the manager while an outer one is still working with it.
std::expected<CacheGuard, OVRAError> CacheLock::lock() {
  manager();
  if (failed_) throw CacheUnusable();
  if (held_) return std::unexpected(OVRAError(error::Generic{std::string(busy_text)}));
  return CacheGuard(this);
}

// The form for validation: a failed cache is returned as a value instead of thrown, and a busy
// lock is reported first if both apply.
std::expected<CacheGuard, OVRAError> CacheLock::try_lock() {
  manager();
  if (held_) return std::unexpected(OVRAError(error::Generic{std::string(busy_text)}));
  if (failed_) return std::unexpected(OVRAError(error::Generic{std::string(unusable_validation_text)}));
  return CacheGuard(this);
}

// The guard is held across both removals and the probe. Removing the name first forces a fresh
// build, so an adapter cached earlier cannot answer for the current entry.
std::expected<std::string, OVRAError> validate_model(CacheLock& lock, std::string_view name) {
  auto guard = lock.try_lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  (*guard)->remove(name);
  // The outcome is kept aside, so the removal after it runs whether validation passed or failed
  // and no probe adapter stays cached.
  auto out = (*guard)->validate_capabilities(name);
  (*guard)->remove(name);
  return out;
}

}  // namespace ovra::model_cache
