// Test-build entry points over the model-hub client, called on the backend thread as a local
// adapter calls it: a file fetched into a cache, a revision purged, one URL downloaded.
#include "model/error/model_error.hpp"
#include "model/hub/cache.hpp"
#include "model/hub/download.hpp"

#include "error.hpp"
#include "pg/datum.hpp"
#include "pg/guard.hpp"
#include "settings.hpp"

#include <filesystem>
#include <string>

namespace {

namespace hub = ovra::model::hub;

ovra::pg::Result failed(ovra::model::ModelError error) {
  return std::unexpected(ovra::pg::ErrorValue(ovra::OVRAError(std::move(error))));
}

// A download gives up on a cancel with an error of its own; the server's interrupt check then
// raises the cancel itself, as every caller of the downloader does.
void check_for_interrupts() {
  ovra::pg::call([] { CHECK_FOR_INTERRUPTS(); });
}

}  // namespace

// The local path of `filename` of `repo_id` at `revision` in the cache `cache_dir`.
OVRA_SQL_FUNCTION(ovra_test_hub_get) {
  std::filesystem::path cache(std::string(ovra::pg::text_arg(fcinfo, 0)));
  hub::Repo repo{std::string(ovra::pg::text_arg(fcinfo, 1)), std::string(ovra::pg::text_arg(fcinfo, 2))};
  std::string filename(ovra::pg::text_arg(fcinfo, 3));
  ovra::settings::refresh_active();
  auto api = hub::get_api(cache);
  if (!api) return failed(std::move(api.error()));
  auto path = api->repo(std::move(repo)).get(filename);
  check_for_interrupts();
  if (!path) return failed(ovra::model::ModelError(std::move(path.error())));
  return ovra::pg::text_datum(path->native());
}

OVRA_SQL_FUNCTION(ovra_test_hub_purge) {
  std::filesystem::path cache(std::string(ovra::pg::text_arg(fcinfo, 0)));
  auto purged = hub::purge_cache(cache, ovra::pg::text_arg(fcinfo, 1), ovra::pg::text_arg(fcinfo, 2));
  if (!purged) return failed(std::move(purged.error()));
  PG_RETURN_VOID();
}

OVRA_SQL_FUNCTION(ovra_test_hub_download) {
  std::string url(ovra::pg::text_arg(fcinfo, 0));
  std::filesystem::path dest(std::string(ovra::pg::text_arg(fcinfo, 1)));
  ovra::settings::refresh_active();
  auto done = hub::download_to(url, dest);
  check_for_interrupts();
  if (!done) return failed(ovra::model::ModelError(std::move(done.error())));
  PG_RETURN_VOID();
}
