// The background upkeep of a semantic knowledge base: the runnable that the pipeline worker drives
// for the knowledge base's own pipeline ("_semantic_kb_" + name, whose single step is SemanticKB).
// Each batch reads the registry row again and either applies up to 100 queued DDL events, oldest
// first, or, for a knowledge base that bypasses the event triggers, compares the stored relations
// and columns with the catalogue and repairs what differs.
#pragma once

#include "pipeline_exec/runnable.hpp"

#include "error.hpp"

#include <expected>
#include <optional>
#include <span>
#include <string>

namespace ovra::semantic_kb {

// Events applied by one batch at most.
inline constexpr int max_events_per_batch = 100;

class SemanticKBRunnable final : public Runnable {
 public:
  SemanticKBRunnable(std::string kb_name, std::string model_name)
      : kb_name_(std::move(kb_name)), model_name_(std::move(model_name)) {}

  // The source is empty: `batch` is ignored. Continue when the batch changed something, Done when
  // nothing is left for this pass. Runs in the caller's transaction; an event or a repair that
  // fails ends the batch with its error (what was applied before it stays), a cancel or a
  // termination is raised.
  std::expected<BatchStatus, OVRAError> run_batch(std::optional<volumes::ListBatch> batch) override;
  // Nothing happens at the end of a pass.
  std::expected<void, OVRAError> finalize() override;

  std::expected<BatchStatus, OVRAError> run_event_processing();
  std::expected<BatchStatus, OVRAError> run_catalog_diff(std::span<const std::string> schemas);

  const std::string& kb_name() const { return kb_name_; }
  const std::string& model_name() const { return model_name_; }

 private:
  std::string kb_name_;
  std::string model_name_;
};

}  // namespace ovra::semantic_kb
