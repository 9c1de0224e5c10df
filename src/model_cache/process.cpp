// The process's one model cache: built on first use with the registry reader, the model layer's
// assembler and the settings' egress refresh; never replaced, gone with the process.
#include "model_cache/process.hpp"

#include "model_registry/reader.hpp"
#include "settings.hpp"

namespace ovra::model_cache {

namespace {

std::unique_ptr<ModelCacheManager> make_manager() {
  Services services{
      .read = [](std::string_view name) -> std::expected<RegistryEntry, OVRAError> {
        auto read = model_registry::get_model(name);
        if (!read) return std::unexpected(std::move(read.error()));
        return RegistryEntry{std::move(read->model), static_cast<std::uint32_t>(read->oid),
                             std::move(read->credentials), read->superuser_chosen};
      },
      .assemble = Assembler::model_layer(),
      .refresh_egress = settings::refresh_active,
  };
  return std::make_unique<ModelCacheManager>(std::move(services), capacity_for(total_physical_memory()));
}

}  // namespace

CacheLock& instance() {
  static CacheLock lock(make_manager);
  return lock;
}

std::expected<CacheGuard, OVRAError> ModelCacheManager::singleton() {
  pg::require_main_thread();
  return instance().lock();
}

ModelCacheManager::Result<std::string> ModelCacheManager::validate(std::string_view name) {
  pg::require_main_thread();
  return validate_model(instance(), name);
}

}  // namespace ovra::model_cache
