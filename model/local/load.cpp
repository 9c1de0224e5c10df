// The parts of the local load procedure that do not depend on the adapter.
#include "model/local/load.hpp"

#include "common/json/text.hpp"
#include "common/text/utf8.hpp"
#include "runtime/host/hooks.hpp"

#include <cerrno>
#include <format>
#include <fstream>
#include <sstream>

namespace ovra::model::local {

// Supplies the non-template steps that load_attempt() and load_with_retry() call. Within an
// attempt, fetch() obtains paths, read_config() parses the configuration and map_weights() opens
// the weights, each handing failures back as a ModelError that ends the attempt. Afterwards
// qualifies_for_retry() accepts only four tensor header errors, so hub, configuration and
// tokenizer failures are returned without touching the cache. warn_and_purge() then runs before
// the second attempt, which has to fetch again.
bool qualifies_for_retry(const ModelError& error) noexcept {
  const TensorError* t = error.tensor_error();
  if (!t) return false;
  switch (t->kind) {
    case TensorErrorKind::InvalidHeaderUtf8:
    case TensorErrorKind::InvalidHeaderJson:
    case TensorErrorKind::InvalidHeaderLength:
    case TensorErrorKind::MetadataIncompleteBuffer:
      return true;
    default:
      return false;
  }
}

namespace detail {

void notice_loading(std::string_view tag, const LoadRequest& req) {
  runtime::host::log::notice(std::format("[{}] loading {} (rev {}) -> {}", tag, req.model, req.revision,
                                hub::cache_file_path(req.cache_dir, req.model, req.revision).string()));
}

void notice_mmap(std::string_view tag, const std::filesystem::path& weights, std::string_view requested) {
  std::string name = weights.filename().native();
  // The log line needs valid UTF-8, which a file name need not be, so the requested name stands
  // in.
  if (name.empty() || text::find_invalid_utf8(name)) name = requested;
  runtime::host::log::notice(std::format("[{}] mmap {}", tag, name));
}

ModelResult<std::filesystem::path> fetch(const hub::ApiRepo& repo, const std::string& name) {
  auto path = repo.get(name);
  if (!path) return std::unexpected(ModelError(std::move(path.error())));
  return std::move(*path);
}

ModelResult<json::Value> read_config(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A failed stream open need not set errno, so ENOENT is used when it is 0.
  if (!in)
    return std::unexpected(
        ModelError(IoError(std::error_code(errno ? errno : ENOENT, std::system_category()))));
  std::ostringstream s;
  s << in.rdbuf();
  // Catches a read that fails midway, which would otherwise pass a cut text to the parser.
  if (in.bad()) return std::unexpected(ModelError(IoError(std::error_code(EIO, std::system_category()))));
  std::string text = std::move(s).str();
  if (text::find_invalid_utf8(text))
    return std::unexpected(ModelError(IoError("stream did not contain valid UTF-8")));
  auto value = json::parse(text);
  if (!value) return std::unexpected(ModelError(std::move(value.error())));
  return std::move(*value);
}

ModelResult<tensor::WeightStore> map_weights(const std::filesystem::path& path) {
  auto file = tensor::SafetensorsFile::open(path);
  if (!file) return std::unexpected(ModelError(std::move(file.error())));
  // The opened file is moved into load(), so `file` must not be used after this line.
  auto store = tensor::WeightStore::load(std::move(*file));
  if (!store) return std::unexpected(ModelError(std::move(store.error())));
  return std::move(*store);
}

void warn_and_purge(const LoadRequest& req, const ModelError& error) {
  runtime::host::log::warning(std::format("[hf] safetensors error for {}@{} ({}); purging cache and retrying once",
                                 req.model, req.revision, error.message()));
  // A purge that fails changes nothing: the next attempt still runs and reports what it finds.
  (void)hub::purge_cache(req.cache_dir, req.model, req.revision);
}

}  // namespace detail

}  // namespace ovra::model::local
