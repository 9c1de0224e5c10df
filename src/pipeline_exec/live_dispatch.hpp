// Live dispatch: what a Live pipeline's row trigger runs for every row written to its source, inside
// the writing transaction. An inserted or changed value runs through every step as a batch of one;
// the outputs of a deleted or re-keyed row are removed or re-keyed. Backend thread only.
#pragma once

#include "error.hpp"
#include "pipeline/pipeline.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ovra {

// The value of one row's data column: text borrowed from the SQL argument, or bytes of its own.
// A NULL value is no PipelineInput at all.
class PipelineInput {
 public:
  struct Text {
    std::string_view text;
  };
  struct Bytes {
    std::string bytes;
  };

  static PipelineInput text(std::string_view text) { return PipelineInput(Text{text}); }
  static PipelineInput bytes(std::string bytes) { return PipelineInput(Bytes{std::move(bytes)}); }

  bool is_text() const noexcept { return std::holds_alternative<Text>(v_); }
  // The value's bytes, whatever its kind.
  std::string_view view() const noexcept {
    return is_text() ? std::get<Text>(v_).text : std::string_view(std::get<Bytes>(v_).bytes);
  }

  // The same kind and the same bytes.
  bool operator==(const PipelineInput& other) const noexcept {
    return is_text() == other.is_text() && view() == other.view();
  }

 private:
  explicit PipelineInput(std::variant<Text, Bytes> v) : v_(std::move(v)) {}
  std::variant<Text, Bytes> v_;
};

// The body of both SQL forms of ovra.auto_pipeline_live_dispatch. A key or value that the operation
// needs but lacks is an internal error (thrown), as is a call by a role that may not act as the
// pipeline's owner (42501, raised by the server).
std::expected<void, OVRAError> auto_pipeline_live_dispatch(std::string_view trigger_operation,
                                                           std::int32_t pipeline_id,
                                                           std::optional<std::string_view> old_key,
                                                           std::optional<std::string_view> new_key,
                                                           const std::optional<PipelineInput>& old_value,
                                                           const std::optional<PipelineInput>& new_value);

// One item, keyed by `key` without part ids, through the whole pipeline with the executor. A batch
// that stopped at a pipeline-level error still counts as done: the error is in the error log.
std::expected<void, OVRAError> tmp_execute_and_upsert_single_step(const Pipeline& pipeline, std::string_view key,
                                                                  const PipelineInput& value);

}  // namespace ovra
