// Test-build entry points over the pipeline runnable: one batch, the end of a pass, and a whole
// volume pass as the pipeline worker drives it, each in the caller's transaction.
#include "pipeline/pipeline.hpp"
#include "pipeline_exec/pipeline_runnable.hpp"
#include "pipeline_exec/run_id.hpp"
#include "pipeline_exec/runnable.hpp"
#include "pg/datum.hpp"
#include "pg/guard.hpp"
#include "pg/interrupts.hpp"
#include "pg/jsonb.hpp"

#include <algorithm>
#include <format>
#include <memory>
#include <string>

namespace {

namespace pg = ovra::pg;

struct Loaded {
  std::unique_ptr<ovra::Pipeline> pipeline;
  std::unique_ptr<ovra::PipelineRunnable> runnable;
};

std::expected<Loaded, ovra::OVRAError> load(const std::string& name) {
  auto pipeline = ovra::Pipeline::get_by_name(name);
  if (!pipeline) return std::unexpected(std::move(pipeline.error()));
  auto steps = ovra::Pipeline::get_first_and_last_steps(name);
  if (!steps) return std::unexpected(std::move(steps.error()));
  Loaded loaded;
  loaded.pipeline = std::make_unique<ovra::Pipeline>(std::move(*pipeline));
  loaded.runnable = std::make_unique<ovra::PipelineRunnable>(*loaded.pipeline, std::move(steps->first),
                                                             std::move(steps->second));
  return loaded;
}

const char* status_text(ovra::BatchStatus status) { return status == ovra::BatchStatus::Done ? "Done" : "Continue"; }

const char* stage_text(ovra::PassStage stage) {
  switch (stage) {
    case ovra::PassStage::Runnable: return "runnable";
    case ovra::PassStage::Listing: return "listing";
    case ovra::PassStage::Batch: return "batch";
    case ovra::PassStage::Finalize: return "finalize";
  }
  return "?";
}

}  // namespace

// 'Continue' or 'Done'; the batch's error raised.
OVRA_SQL_FUNCTION(ovra_test_pipeline_run_batch) {
  auto loaded = load(std::string(pg::text_arg(fcinfo, 0)));
  if (!loaded) return std::unexpected(pg::ErrorValue(loaded.error()));
  auto status = loaded->runnable->run_batch(std::nullopt);
  if (!status) return std::unexpected(pg::ErrorValue(status.error()));
  return pg::text_datum(status_text(*status));
}

OVRA_SQL_FUNCTION(ovra_test_pipeline_finalize) {
  auto loaded = load(std::string(pg::text_arg(fcinfo, 0)));
  if (!loaded) return std::unexpected(pg::ErrorValue(loaded.error()));
  if (auto done = loaded->runnable->finalize(); !done) return std::unexpected(pg::ErrorValue(done.error()));
  return Datum(0);
}

// A volume pass as the worker runs it: the source's store, its listing in batches of the
// pipeline's batch size, one run_batch per batch, finalize and the run-id advance. The number of
// batches; an error raised as "<stage>: <message>".
OVRA_SQL_FUNCTION(ovra_test_pipeline_volume_pass) {
  auto loaded = load(std::string(pg::text_arg(fcinfo, 0)));
  if (!loaded) return std::unexpected(pg::ErrorValue(loaded.error()));
  const ovra::Pipeline& pipeline = *loaded->pipeline;
  auto store = ovra::build_object_store(pipeline.source);
  if (!store) return std::unexpected(pg::ErrorValue(store.error()));
  auto listing = ovra::volumes::VolumeListIterator::create(std::move(*store));
  ovra::PassHooks hooks;
  hooks.before_unit = [] { pg::check_for_interrupts(); };
  hooks.advance_run_id = [&] { return ovra::increment_run_id(pipeline.name); };
  auto pass = ovra::drive_volume_pass(*loaded->runnable, ovra::listing_batches(listing, pipeline.batch_size), hooks);
  // A listing stopped by a cancel is the server's cancel, not a listing error.
  pg::check_for_interrupts();
  if (!pass)
    return std::unexpected(pg::ErrorValue(std::format("{}: {}", stage_text(pass.error().stage), pass.error().error.message())));
  return Int32GetDatum(static_cast<std::int32_t>(pass->batches));
}

// get_all_values: [{"source_id", "length"}] in source-id order (bytes as their count of bytes).
OVRA_SQL_FUNCTION(ovra_test_pipeline_all_values) {
  auto loaded = load(std::string(pg::text_arg(fcinfo, 0)));
  if (!loaded) return std::unexpected(pg::ErrorValue(loaded.error()));
  auto envelope = loaded->runnable->get_all_values();
  if (!envelope) return std::unexpected(pg::ErrorValue(envelope.error()));
  std::vector<std::pair<std::string, std::size_t>> items;
  std::visit(
      [&](const auto& list) {
        if constexpr (requires { list.items.front().second.size(); })
          for (const auto& [id, payload] : list.items) items.emplace_back(id.source_id, payload.size());
      },
      envelope->variant());
  std::sort(items.begin(), items.end());
  ovra::json::Value out = ovra::json::Value::array();
  for (const auto& [id, length] : items) out.push_back({{"source_id", id}, {"length", length}});
  return pg::value_to_jsonb(out);
}

// A manual volume run's record without its executor: get_all_values, then
// upsert_volume_state_from_envelope. The number of items recorded.
OVRA_SQL_FUNCTION(ovra_test_pipeline_record_volume_run) {
  auto loaded = load(std::string(pg::text_arg(fcinfo, 0)));
  if (!loaded) return std::unexpected(pg::ErrorValue(loaded.error()));
  auto envelope = loaded->runnable->get_all_values();
  if (!envelope) return std::unexpected(pg::ErrorValue(envelope.error()));
  if (auto recorded = loaded->runnable->state_events().upsert_volume_state_from_envelope(*envelope); !recorded)
    return std::unexpected(pg::ErrorValue(recorded.error()));
  return Int32GetDatum(static_cast<std::int32_t>(envelope->size()));
}

// The library's run-id operations.
OVRA_SQL_FUNCTION(ovra_test_pipeline_increment_run_id) {
  if (auto done = ovra::increment_run_id(std::string(pg::text_arg(fcinfo, 0))); !done)
    return std::unexpected(pg::ErrorValue(done.error()));
  return Datum(0);
}

OVRA_SQL_FUNCTION(ovra_test_pipeline_current_run_id) {
  auto id = ovra::get_pipeline_current_run_id(std::string(pg::text_arg(fcinfo, 0)));
  if (!id) return std::unexpected(pg::ErrorValue(id.error()));
  return Int64GetDatum(*id);
}

// Whether the pass lock of the pipeline id was free (it is then held until the transaction ends).
OVRA_SQL_FUNCTION(ovra_test_pipeline_try_pass_lock) {
  auto locked = ovra::try_lock_pipeline_pass(PG_GETARG_INT32(0));
  if (!locked) return std::unexpected(pg::ErrorValue(locked.error()));
  return BoolGetDatum(*locked);
}
