// Loading a pipeline definition in a worker transaction.
#include "bgworker/tasks/load_pipeline.hpp"

#include "bgworker/transaction.hpp"

#include <format>

namespace ovra::bgworker {

// Runs Pipeline::get_by_id in a worker transaction, and sorts load failures into lasting and
// possibly passing ones.
std::expected<Pipeline, OVRAError> load_pipeline_in_transaction(std::int32_t id) {
  return run_in_worker_transaction([id] { return Pipeline::get_by_id(id); });
}

bool pipeline_is_gone(const OVRAError& failure, std::int32_t id) {
  if (failure.is<error::NoSteps>()) return true;
  // A null in another registry column is not taken as gone.
  if (const auto* null = std::get_if<error::RegistryNullValue>(&failure.variant())) return null->column == "owner_role";
  // Compared word for word; the second text must match load_first_pipeline_step's message for
  // step_order 1.
  if (const auto* generic = std::get_if<error::Generic>(&failure.variant()))
    return generic->text == std::format("Pipeline with ID {} not found", id) ||
           generic->text == std::format("No steps found for pipeline with ID {} and step_order = 1", id);
  return false;
}

}  // namespace ovra::bgworker
