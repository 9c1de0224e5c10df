// The runner of the model-calling steps: one batch call for the whole envelope, and only when that
// fails for a record-level reason, one call per item with at most one wait after a rate limit. The
// processor, the error collector and the pause (warning and sleep) are parameters, so the runner
// runs without a server. Server-free.
#pragma once

#include "error.hpp"
#include "model/error/model_error.hpp"
#include "pipeline_exec/envelope.hpp"
#include "pipeline_exec/error_blocking.hpp"
#include "pipeline_exec/tasks/step_task.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <expected>
#include <format>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovra {

// The longest rate-limit wait a step sits out, whatever an adapter reports: the model layer's own
// Retry-After cap.
inline constexpr std::chrono::nanoseconds max_rate_limit_wait = std::chrono::seconds(30);

// The wait a rate-limited model call asks for, capped; none for any other error.
inline std::optional<std::chrono::nanoseconds> rate_limit_wait(const OVRAError& error) {
  const auto* m = std::get_if<error::ModelError>(&error.variant());
  if (!m || m->error.kind() != model::ModelError::Kind::RateLimited) return std::nullopt;
  auto wait = m->error.retry_after().value_or(std::chrono::nanoseconds::zero());
  return std::clamp(wait, std::chrono::nanoseconds::zero(), max_rate_limit_wait);
}

inline std::string rate_limit_warning(std::chrono::nanoseconds wait) {
  return std::format("ovra: rate limited by model service, waiting {} before retry", model::format_duration(wait));
}

// `process_batch` returned a list whose length is not the input's.
inline OVRAError batch_count_mismatch(std::size_t outputs, std::size_t inputs) {
  return OVRAError(error::Generic{std::format("process_batch returned {} outputs for {} inputs", outputs, inputs)});
}

// What makes a model's embedding unfit for a vector column: no values, a value that is not finite
// (pgvector refuses both, and the refusal would end the whole batch's transaction), or another
// length than the column's (`dimension`; none when the column declares none). Nothing when fit.
inline std::optional<std::string> embedding_problem(const std::vector<float>& vector,
                                                    std::optional<std::size_t> dimension) {
  if (dimension ? vector.size() != *dimension : vector.empty())
    return dimension ? std::format("the model returned an embedding of {} values for a vector column of {} dimensions",
                                   vector.size(), *dimension)
                     : std::string("the model returned an embedding of 0 values");
  for (float value : vector)
    if (!std::isfinite(value)) return std::string("the model returned an embedding with a value that is not finite");
  return std::nullopt;
}

// Processor (one per step kind):
//   using Output;
//   process_batch(std::span<const std::string_view>) -> std::expected<std::vector<Output>, OVRAError>
//   process_one(std::string_view) -> std::expected<Output, OVRAError>
//   push_result(Envelope&, const EnvelopeId&, Output) -> std::expected<void, OVRAError>
//   and optionally check(const Output&) -> std::optional<std::string>, a reason to refuse the output:
//   the item then gets a RecordPermanent error with that text and no output, and the rest goes on.
// Logger: log_item_error(const EnvelopeId&, const OVRAError&) and log_pipeline_error(const OVRAError&),
//   each returning the ErrorBlocking category, and (for a processor with check)
//   log_item_error_with_category(const EnvelopeId&, std::string_view, ErrorBlocking).
// Pause: warn(std::string_view) (which decides itself whether the warning is shown) and
//   sleep(std::chrono::nanoseconds), which returns only when the wait is over.
template <class Processor, class Logger, class Pause>
std::expected<Envelope, OVRAError> process_task_with_retry(const Envelope& input, Logger& logger,
                                                           Processor& processor, EnvelopeType input_kind,
                                                           EnvelopeType output_kind, std::string_view description,
                                                           Pause& pause) {
  auto items = string_items_of(input, input_kind, description);
  if (!items) return std::unexpected(std::move(items).error());
  Envelope output = Envelope::empty(output_kind);

  std::vector<std::string_view> payloads;
  payloads.reserve(items->size());
  for (const auto& item : *items) payloads.emplace_back(item.second);

  // An output the processor refuses costs its item only: one RecordPermanent row, no output.
  auto push = [&](const EnvelopeId& id, auto result) -> std::expected<void, OVRAError> {
    if constexpr (requires { processor.check(result); }) {
      if (auto problem = processor.check(result)) {
        logger.log_item_error_with_category(id, *problem, ErrorBlocking::RecordPermanent);
        return {};
      }
    }
    return processor.push_result(output, id, std::move(result));
  };

  auto batch = processor.process_batch(std::span<const std::string_view>(payloads));
  if (batch && batch->size() == payloads.size()) {
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      if (auto pushed = push((*items)[i].first, std::move((*batch)[i])); !pushed)
        return std::unexpected(std::move(pushed).error());
    }
    return output;
  }
  OVRAError failure = batch ? batch_count_mismatch(batch->size(), payloads.size()) : std::move(batch).error();
  if (is_pipeline_level(classify_error(failure))) {
    logger.log_pipeline_error(failure);
    return output;
  }

  for (std::size_t i = 0; i < payloads.size(); ++i) {
    const EnvelopeId& id = (*items)[i].first;
    auto one = processor.process_one(payloads[i]);
    if (!one) {
      if (auto wait = rate_limit_wait(one.error())) {
        pause.warn(rate_limit_warning(*wait));
        pause.sleep(*wait);
        one = processor.process_one(payloads[i]);
      }
    }
    if (one) {
      if (auto pushed = push(id, std::move(*one)); !pushed)
        return std::unexpected(std::move(pushed).error());
      continue;
    }
    if (is_pipeline_level(logger.log_item_error(id, one.error()))) break;
  }
  return output;
}

}  // namespace ovra
