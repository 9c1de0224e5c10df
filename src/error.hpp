// OVRAError: the extension's error (fifty variants). Its message is the text users see; the variants that wrap a
// component's error show that error's own text unchanged. Server-free: reporting is in pg/report.hpp.
#pragma once

#include "common/error/any_error.hpp"
#include "common/error/component_errors.hpp"
#include "common/json/error.hpp"
#include "pg/spi_error.hpp"
#include "pipeline_common/kinds.hpp"
#include "common/text/utf8.hpp"
#include "model/error/model_error.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace ovra {

namespace error {
// Conditions of the extension itself, in declaration order.
struct Generic { std::string text; };
struct MissingValue { std::string what; };
struct InvalidConfig { std::string text; };
struct WrongSourceType {};
struct ModelRegistryNullValue { std::string item; };
struct WrongDataFormat { std::string format; };
struct NullError { std::string what; };
struct EmptyTupTable { std::string hint; };
struct StringParse { std::string column; std::string detail; };
struct RegistryNullValue { std::string column; };
struct InvalidConfiguration { std::string text; };
struct NoSteps { std::string pipeline; };
struct PdfRenderError { std::string text; };
struct QueryReturnedNull { std::string what; };
struct TypeMismatch { EnvelopeType expected; EnvelopeType found; };
struct InvalidEnvelopeTypeForTask { std::string text; };
struct InvalidStepChain {
  std::string prev_step_desc;
  std::string next_step_desc;
  std::int16_t prev_step_order;
  std::int16_t next_step_order;
  std::string prev_step_output;
  std::string next_step_input;
};
struct InvalidParameters { std::string text; };
struct ToolError { std::string text; };
struct UnsupportedDestination { std::string step_kind; std::string destination_kind; std::int32_t pipeline_id; std::int16_t step; };
struct NoSuchModel { std::string reason; std::string model; };
struct NoResult {};
struct UnsupportedVolumeSourceLiveAutoProcessing {};
struct UnsupportedVolumeDestinationLiveAutoProcessing { std::string pipeline; };
struct PipelineStepNotFound { std::string pipeline; };
struct UnsupportedDataFormat { PipelineDataFormat format; };
struct ModelNameNotFound { std::string model; };
struct KnowledgeBaseNotFound { std::string knowledge_base; };
struct InvalidStepOptions { std::int16_t step; std::string inner; };
struct MissingStep { std::vector<std::int16_t> steps; };
struct PipelineNameTooLong {};
struct DestinationTableAlreadyExists { std::string table; };
struct StateTableAlreadyExists { std::string table; };
struct MissingSource { std::string source; };
struct MissingSourcePrivileges { std::string source; };
struct MissingTableColumn { std::string column; std::string table; };
struct PipelineSourceTypeMismatch { std::string message; };
// Wrappers of other components' errors.
struct JsonError { json::Error error; };
struct AnyError { ovra::AnyError error; };
struct SpiError { pg::SpiError error; };
struct FromUtf8Error { text::FromUtf8Error error; };
struct ObjectStoreError { ovra::ObjectStoreError error; };
struct ModelError { model::ModelError error; };
struct ModelServerError { model::ModelServerError error; };
struct HtmlRenderError { ovra::HtmlRenderError error; };
struct HtmlParseError { ovra::HtmlParseError error; };
struct PdfParseError { ovra::PdfParseError error; };
struct PdfParsingError { ovra::PdfParsingError error; };
// Failures of whole pipeline operations.
struct CreatePipeline { std::string pipeline; std::string msg; };
struct ManualExecution { std::string pipeline; std::string msg; };
}  // namespace error

// The longest pipeline name that leaves room for the names of intermediate step tables.
inline constexpr int max_pipeline_name_length = 46;

class OVRAError {
 public:
  using Variant = std::variant<
      error::Generic, error::MissingValue, error::InvalidConfig, error::WrongSourceType, error::ModelRegistryNullValue,
      error::WrongDataFormat, error::NullError, error::EmptyTupTable, error::StringParse, error::RegistryNullValue,
      error::InvalidConfiguration, error::NoSteps, error::PdfRenderError, error::QueryReturnedNull, error::TypeMismatch,
      error::InvalidEnvelopeTypeForTask, error::InvalidStepChain, error::InvalidParameters, error::ToolError,
      error::UnsupportedDestination, error::NoSuchModel, error::NoResult, error::UnsupportedVolumeSourceLiveAutoProcessing,
      error::UnsupportedVolumeDestinationLiveAutoProcessing, error::PipelineStepNotFound, error::UnsupportedDataFormat,
      error::ModelNameNotFound, error::KnowledgeBaseNotFound, error::InvalidStepOptions, error::MissingStep,
      error::PipelineNameTooLong, error::DestinationTableAlreadyExists, error::StateTableAlreadyExists, error::MissingSource,
      error::MissingSourcePrivileges, error::MissingTableColumn, error::PipelineSourceTypeMismatch, error::JsonError,
      error::AnyError, error::SpiError, error::FromUtf8Error, error::ObjectStoreError, error::ModelError,
      error::ModelServerError, error::HtmlRenderError, error::HtmlParseError, error::PdfParseError, error::PdfParsingError,
      error::CreatePipeline, error::ManualExecution>;

  // Built from a variant: OVRAError(error::ModelNameNotFound{"m"}).
  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  OVRAError(V&& v) : v_(std::forward<V>(v)) {}

  // A failure of a wrapped component becomes its variant with no text added.
  OVRAError(json::Error e) : v_(error::JsonError{std::move(e)}) {}
  OVRAError(ovra::AnyError e) : v_(error::AnyError{std::move(e)}) {}
  OVRAError(pg::SpiError e) : v_(error::SpiError{std::move(e)}) {}
  OVRAError(text::FromUtf8Error e) : v_(error::FromUtf8Error{e}) {}
  OVRAError(ovra::ObjectStoreError e) : v_(error::ObjectStoreError{std::move(e)}) {}
  OVRAError(model::ModelError e) : v_(error::ModelError{std::move(e)}) {}
  OVRAError(model::ModelServerError e) : v_(error::ModelServerError{std::move(e)}) {}
  OVRAError(ovra::HtmlRenderError e) : v_(error::HtmlRenderError{std::move(e)}) {}
  OVRAError(ovra::HtmlParseError e) : v_(error::HtmlParseError{std::move(e)}) {}
  OVRAError(ovra::PdfParseError e) : v_(error::PdfParseError{std::move(e)}) {}
  OVRAError(ovra::PdfParsingError e) : v_(error::PdfParsingError{std::move(e)}) {}

  // The text users see.
  std::string message() const;
  // The text to embed in another error's message: the bare inner text of InvalidConfig,
  // InvalidConfiguration, InvalidEnvelopeTypeForTask and InvalidParameters, else message().
  std::string nested_message() const;
  // The variant's name and fields, for diagnostics.
  std::string debug() const;
  // The cause: none for the extension's own variants; for a wrapper, the wrapped error's cause.
  std::shared_ptr<const ovra::AnyError> source() const;

  // A JSON reader's error with this message, for checks that run while a record is read.
  json::Error into_json_error() &&;
  // The generic error with this message and cause.
  ovra::AnyError into_any_error() &&;

  const Variant& variant() const noexcept { return v_; }
  template <class V>
  bool is() const noexcept {
    return std::holds_alternative<V>(v_);
  }

 private:
  Variant v_;
};

}  // namespace ovra
