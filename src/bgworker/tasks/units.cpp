// The pipeline worker's units of work.
#include "bgworker/tasks/units.hpp"

#include "bgworker/loop.hpp"

#include "pg/datum.hpp"
#include "pg/spi.hpp"
#include "pg/spi_row.hpp"
#include "pipeline_exec/pipeline_runnable.hpp"
#include "pipeline_exec/run_id.hpp"
#include "semantic_kb/runnable.hpp"

extern "C" {
#include "access/xact.h"
#include "catalog/pg_type_d.h"
#include "utils/resowner.h"
}

#include <format>
#include <utility>
#include <variant>

namespace ovra::bgworker {

namespace {

constexpr const char* FIRST_STEP_SQL =
    "SELECT ps.*, ps.operation::pg_catalog.text AS operation_text,"
    " ps.destination_type::pg_catalog.text AS destination_type_text"
    " FROM ovra.pipeline_step ps"
    " WHERE ps.pipeline_id OPERATOR(pg_catalog.=) $1 AND ps.step_order OPERATOR(pg_catalog.=) $2";

// What a batch's server error means for the worker: a cancel, a shutdown, exhausted resources, a
// system or internal failure end the process as themselves; anything else (a right the owner
// lacks, a missing table, bad data) is the batch's failure, logged by the loop at every pass.
bool ends_the_worker(int sqlstate) {
  const int category = ERRCODE_TO_CATEGORY(sqlstate);
  for (int fatal : {ERRCODE_OPERATOR_INTERVENTION, ERRCODE_INSUFFICIENT_RESOURCES, ERRCODE_SYSTEM_ERROR,
                    ERRCODE_INTERNAL_ERROR})
    if (category == ERRCODE_TO_CATEGORY(fatal)) return true;
  return false;
}

// Runs the batch in a subtransaction that is kept whatever value the batch returns; a server error
// rolls back the batch's writes alone. So does a stop that arrived while the batch ran: the stop
// cancels the model calls under way, and a batch whose calls were cut short would otherwise keep
// their failures as its items' errors and take its events off the queue, its rows never embedded.
// Rolled back, the events stay queued (a volume's files stay unrecorded) for the next worker.
template <class F>
std::expected<BatchStatus, OVRAError> batch_in_subtransaction(F&& batch) {
  MemoryContext context = CurrentMemoryContext;
  ResourceOwner owner = CurrentResourceOwner;
  auto restore = [&] {
    MemoryContextSwitchTo(context);
    CurrentResourceOwner = owner;
  };
  pg::call([] { BeginInternalSubTransaction(nullptr); });
  MemoryContextSwitchTo(context);
  std::string failure;
  try {
    auto result = batch();
    if (stop_requested()) {
      pg::call([] { RollbackAndReleaseCurrentSubTransaction(); });
      restore();
      return std::unexpected(OVRAError(error::Generic{
          "a stop was requested while the batch ran; its writes are rolled back and its items stay queued"}));
    }
    pg::call([] { ReleaseCurrentSubTransaction(); });
    restore();
    return result;
  } catch (const pg::ServerError& e) {
    pg::call([] { RollbackAndReleaseCurrentSubTransaction(); });
    restore();
    if (ends_the_worker(e.sqlstate())) throw;
    failure = e.what();
  } catch (...) {
    pg::call([] { RollbackAndReleaseCurrentSubTransaction(); });
    restore();
    throw;
  }
  return std::unexpected(OVRAError(error::Generic{std::move(failure)}));
}

}  // namespace

std::expected<PipelineStep, OVRAError> load_first_pipeline_step(std::int32_t pipeline_id, std::int16_t step_order) {
  pg::Spi spi;
  const pg::SpiParam params[] = {{INT4OID, Int32GetDatum(pipeline_id)}, {INT2OID, Int16GetDatum(step_order)}};
  const int rc = spi.execute(FIRST_STEP_SQL, params, true);
  if (rc < 0) return std::unexpected(OVRAError(pg::SpiError::result(SPI_result_code_string(rc))));
  if (spi.rows() == 0)
    return std::unexpected(OVRAError(error::Generic{
        std::format("No steps found for pipeline with ID {} and step_order = {}", pipeline_id, step_order)}));
  pg::SpiTuples tuples{SPI_tuptable, spi.rows()};
  return spi.in_own_memory([&] { return PipelineStep::try_from(tuples.row(0)); });
}

std::expected<std::unique_ptr<Runnable>, OVRAError> build_runnable(const Pipeline& pipeline, const PipelineStep& first) {
  using Out = std::unique_ptr<Runnable>;
  if (const auto* kb = std::get_if<SemanticKBConfig>(&first.config.variant()))
    return Out(std::make_unique<semantic_kb::SemanticKBRunnable>(kb->kb_name, kb->model_name));
  auto steps = Pipeline::get_first_and_last_steps(pipeline.name);
  if (!steps) return std::unexpected(std::move(steps.error()));
  return Out(std::make_unique<PipelineRunnable>(pipeline, std::move(steps->first), std::move(steps->second)));
}

std::expected<volumes::VolumeListIterator, OVRAError> create_volume_iterator(const PipelineSource& source) {
  auto store = build_object_store(source);
  if (!store) return std::unexpected(std::move(store.error()));
  return volumes::VolumeListIterator::create(std::move(*store));
}

std::expected<BatchStatus, OVRAError> run_one_batch(Runnable& runnable, std::optional<volumes::ListBatch> batch) {
  return batch_in_subtransaction([&] { return runnable.run_batch(std::move(batch)); });
}

std::expected<void, OVRAError> finalize_pass(Runnable& runnable, const Pipeline& pipeline) {
  if (auto done = runnable.finalize(); !done) return done;
  return increment_run_id(pipeline.name);
}

}  // namespace ovra::bgworker
