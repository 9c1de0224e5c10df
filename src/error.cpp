// Messages, causes and conversions of OVRAError.
#include "error.hpp"

#include <format>

namespace ovra {
namespace {

// Merges a set of lambdas into one callable whose overload set holds each of their call operators,
// so std::visit picks the lambda by the type of the alternative held. The using declaration is
// needed because call operators from several bases would otherwise be ambiguous. An alternative
// that no lambda accepts is a compile error, which is what keeps the visits below complete when
// Variant grows.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};

// Renders step numbers for both the user text and the debug form of MissingStep, in the order
// given, without sorting or removing duplicates: {2, 4} gives [2, 4], and an empty vector gives
// [].
std::string list_form(const std::vector<std::int16_t>& steps) {
  std::string out = "[";
  // The separator goes before each element except the one at index 0, so no trailing comma has to
  // be removed.
  for (std::size_t i = 0; i < steps.size(); ++i) out += std::format("{}{}", i ? ", " : "", steps[i]);
  return out + "]";
}

// Rust-like quoting for the debug form.
std::string debug_quote(std::string_view s) {
  // The text is walked byte by byte. Only ASCII characters are replaced, and in UTF-8 these never
  // occur inside a multi-byte sequence, so non-ASCII text comes through intact.
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      // Backslashes are doubled so that escapes stay unambiguous: a real line break prints as \n,
      // while a backslash followed by the letter n in the text prints as \\n.
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      // Everything else is copied as it is, including control characters that have no case above.
      default:
        out += c;
    }
  }
  return out + "\"";
}

// Builds the debug form of a variant whose fields are shown by position. The fields must be
// strings already rendered by the caller, since nothing is quoted here: StringParse with column a
// and detail b, both passed through debug_quote, gives StringParse("a", "b"). Without fields it
// would leave empty parentheses, which is why variants without fields return their bare name
// instead.
template <class... S>
std::string unnamed(std::string_view name, const S&... fields) {
  std::string out(name);
  out += '(';
  // Starts empty and becomes a comma and space once the first field is written. The fold over the
  // comma operator runs strictly left to right, so the fields keep their argument order and the
  // separator falls only between them.
  std::string_view sep;
  ((out += sep, out += fields, sep = ", "), ...);
  return out + ')';
}

// Renders one field for named(). The value is inserted as given, so string fields must go through
// debug_quote first, while numbers and enum names are passed bare.
std::string kv(std::string_view key, const std::string& value) { return std::format("{}: {}", key, value); }

// Counterpart of unnamed() for variants whose fields are shown with their names. It expects each
// argument to come from kv(): column id and table docs give MissingTableColumn { column: "id",
// table: "docs" }.
template <class... S>
std::string named(std::string_view name, const S&... fields) {
  std::string out(name);
  out += " { ";
  // Same separator scheme as in unnamed(): empty before the first field, a comma and space before
  // each later one.
  std::string_view sep;
  ((out += sep, out += fields, sep = ", "), ...);
  return out + " }";
}

}  // namespace

// Formats the text anew on each call from the fields of the alternative held; nothing is cached.
// Wrappers delegate to the message() of the error they hold and add no prefix, so wrapping a
// component's failure does not change its wording.
std::string OVRAError::message() const {
  using namespace error;
  // All handlers must return the same type, hence the explicit std::string around plain literals.
  // Some types are written with error:: because the same name also exists directly in ovra, for
  // example AnyError, and the using directive alone would leave the short name ambiguous. There is
  // no catch-all handler, so a new alternative does not compile until it has a text here.
  return std::visit(
      overloaded{
          [](const Generic& e) { return e.text; },
          [](const MissingValue& e) { return std::format("Missing value: {}", e.what); },
          [](const InvalidConfig& e) { return std::format("Invalid config: {}", e.text); },
          [](const WrongSourceType&) { return std::string("Wrong / unexpected data source for knowledge_base"); },
          [](const ModelRegistryNullValue& e) { return std::format("Model registry value for `{}` is null", e.item); },
          [](const WrongDataFormat& e) { return std::format("Unsupported data format for knowledge_base: {}", e.format); },
          [](const NullError& e) { return std::format("unexpected null received ({})", e.what); },
          [](const EmptyTupTable& e) { return std::format("Query returned no data. Hint: {}", e.hint); },
          [](const StringParse& e) { return std::format("Unable to parse column as string {}: {}", e.column, e.detail); },
          [](const RegistryNullValue& e) { return std::format("Registry value for column `{}` is null", e.column); },
          [](const InvalidConfiguration& e) { return std::format("Invalid configuration: {}", e.text); },
          [](const NoSteps& e) { return std::format("Pipeline has no steps: {}", e.pipeline); },
          [](const PdfRenderError& e) { return std::format("PDF render error: {}", e.text); },
          [](const QueryReturnedNull& e) { return std::format("Query returned NULL: {}", e.what); },
          [](const TypeMismatch& e) {
            return std::format("Expected envelope of type {}, but found {}", to_string(e.expected), to_string(e.found));
          },
          [](const InvalidEnvelopeTypeForTask& e) { return std::format("invalid envelope type passed to task: {}", e.text); },
          [](const InvalidStepChain& e) {
            // The arguments follow the sentence, not the field order of the struct: output type,
            // description and number of the earlier step, then the same three for the later one.
            // Swapping two of the string arguments would still compile and only garble the text.
            return std::format(
                "Output type '{}' of the {} step (#{}) does not match input type '{}' of the next {} step (#{})",
                e.prev_step_output, e.prev_step_desc, e.prev_step_order, e.next_step_input, e.next_step_desc,
                e.next_step_order);
          },
          [](const InvalidParameters& e) { return std::format("Invalid parameters: {}", e.text); },
          [](const ToolError& e) { return std::format("Tool error: {}", e.text); },
          [](const UnsupportedDestination& e) {
            // Kind values come first and numbers last: step kind A, destination kind B, pipeline 7
            // and step 2 read "A: B destinations unsupported for pipeline 7, step #2".
            return std::format("{}: {} destinations unsupported for pipeline {}, step #{}", e.step_kind, e.destination_kind,
                               e.pipeline_id, e.step);
          },
          [](const NoSuchModel& e) { return std::format("{}: {}", e.reason, e.model); },
          [](const NoResult&) { return std::string("The model did not output a result, this should not happen"); },
          [](const UnsupportedVolumeSourceLiveAutoProcessing&) {
            return std::string("Live processing is not supported if the pipeline source is a volume");
          },
          [](const UnsupportedVolumeDestinationLiveAutoProcessing& e) {
            return std::format(
                "Live processing is not supported if the destination is a volume. The destination of pipeline {} is a "
                "volume.",
                e.pipeline);
          },
          [](const PipelineStepNotFound& e) { return std::format("Unable to find steps for pipeline: {}", e.pipeline); },
          [](const UnsupportedDataFormat& e) {
            return std::format("Embedding is not supported for the data format `{}`", to_string(e.format));
          },
          [](const ModelNameNotFound& e) { return std::format("Model not found: {}", e.model); },
          [](const KnowledgeBaseNotFound& e) { return std::format("Knowledge base not found: {}", e.knowledge_base); },
          [](const InvalidStepOptions& e) { return std::format("Invalid options for step {}: {}", e.step, e.inner); },
          [](const MissingStep& e) {
            // The list holds the absent step numbers, not those present: with steps {2, 4} the
            // text ends in "Missing steps: [2, 4]".
            return std::format("Steps must be defined in a consecutive order. Missing steps: {}", list_form(e.steps));
          },
          [](const PipelineNameTooLong&) {
            // The limit is taken from the constant in the header, so the text follows when the
            // constant changes. The variant carries no name, so the rejected one is not shown.
            return std::format(
                "The pipeline name is too long. Maximum length is {} characters to accommodate intermediate step table "
                "names.",
                max_pipeline_name_length);
          },
          [](const DestinationTableAlreadyExists& e) {
            return std::format(
                "The destination table '{}' already exists. Please choose a different name or delete the existing table.",
                e.table);
          },
          [](const StateTableAlreadyExists& e) {
            // Each placeholder consumes one argument, so the table is passed twice: once for the
            // sentence and once for the suggested command.
            return std::format(
                "The state table '{}' already exists. If this is a leftover from a previous installation, you can drop it "
                "with: DROP TABLE {};",
                e.table, e.table);
          },
          [](const MissingSource& e) {
            return std::format(
                "The source '{}' cannot be found. Make sure the table/volume exists with appropriate permissions.", e.source);
          },
          [](const MissingSourcePrivileges& e) {
            return std::format(
                "The source '{}' cannot be accessed with the current user. Make sure the table/volume exists with "
                "appropriate permissions.",
                e.source);
          },
          [](const MissingTableColumn& e) {
            return std::format("A column '{}' does not exist on table '{}'.", e.column, e.table);
          },
          [](const PipelineSourceTypeMismatch& e) { return e.message; },
          [](const JsonError& e) { return e.error.message(); },
          [](const error::AnyError& e) { return e.error.message(); },
          [](const SpiError& e) { return e.error.message(); },
          [](const FromUtf8Error& e) { return e.error.message(); },
          [](const error::ObjectStoreError& e) { return e.error.message(); },
          [](const ModelError& e) { return e.error.message(); },
          [](const ModelServerError& e) { return e.error.message(); },
          [](const error::HtmlRenderError& e) { return e.error.message(); },
          [](const error::HtmlParseError& e) { return e.error.message(); },
          [](const error::PdfParseError& e) { return e.error.message(); },
          [](const error::PdfParsingError& e) { return e.error.message(); },
          [](const CreatePipeline& e) { return std::format("An error occurred creating pipeline '{}': {}", e.pipeline, e.msg); },
          [](const ManualExecution& e) {
            // The underlying failure is present only as text in msg. No error object is kept, so
            // source() has no cause to give for this variant or for CreatePipeline.
            return std::format("An error occurred manually executing pipeline '{}': {}", e.pipeline, e.msg);
          },
      },
      v_);
}

// Avoids stacked prefixes when one error's text goes into another. InvalidConfig with text "bad
// key" has the message "Invalid config: bad key"; used as the inner text of InvalidStepOptions for
// step 3, the nested form reads "Invalid options for step 3: bad key" rather than repeating a
// second "Invalid" heading in the middle.
std::string OVRAError::nested_message() const {
  using namespace error;
  // get_if gives null unless the variant holds exactly this type. At most one of these tests can
  // succeed, so their order does not matter.
  if (const auto* e = std::get_if<InvalidConfig>(&v_)) return e->text;
  if (const auto* e = std::get_if<InvalidConfiguration>(&v_)) return e->text;
  if (const auto* e = std::get_if<InvalidEnvelopeTypeForTask>(&v_)) return e->text;
  if (const auto* e = std::get_if<InvalidParameters>(&v_)) return e->text;
  // The remaining variants keep their full message, since their fields alone would lose the
  // meaning: a bare pipeline or table name does not say what went wrong.
  return message();
}

// Skips the wrapped error itself and hands out what lies beneath it, because message() already
// shows the wrapped error's own text. Walking the causes after printing the message therefore does
// not start by printing the same text again.
std::shared_ptr<const ovra::AnyError> OVRAError::source() const {
  using namespace error;
  // The generic lambda at the end takes every alternative without a handler of its own and returns
  // a null pointer, meaning no cause. Exact matches win over it. It also means the compiler stays
  // silent about a new wrapper that is not listed here, and its cause would then be lost.
  return std::visit(
      overloaded{
          [](const error::AnyError& e) { return e.error.source(); },
          [](const error::ObjectStoreError& e) { return e.error.source(); },
          [](const ModelError& e) { return e.error.source(); },
          [](const ModelServerError& e) { return e.error.source(); },
          [](const error::HtmlRenderError& e) { return e.error.source(); },
          [](const error::HtmlParseError& e) { return e.error.source(); },
          [](const error::PdfParsingError& e) { return e.error.source(); },
          [](const auto&) { return std::shared_ptr<const ovra::AnyError>(); },
      },
      v_);
}

// Unlike message(), this names the variant, so two errors with identical user texts can be told
// apart. Wrapped errors appear as their quoted message only; their causes are not included and
// have to be read through source().
std::string OVRAError::debug() const {
  using namespace error;
  auto q = [](const std::string& s) { return debug_quote(s); };
  // As in message(), there is no catch-all, so a new alternative must be given its debug form here
  // as well. The names are string literals and do not follow when a struct is renamed.
  return std::visit(
      overloaded{
          [&](const Generic& e) { return unnamed("Generic", q(e.text)); },
          [&](const MissingValue& e) { return unnamed("MissingValue", q(e.what)); },
          [&](const InvalidConfig& e) { return unnamed("InvalidConfig", q(e.text)); },
          [&](const WrongSourceType&) { return std::string("WrongSourceType"); },
          [&](const ModelRegistryNullValue& e) { return unnamed("ModelRegistryNullValue", q(e.item)); },
          [&](const WrongDataFormat& e) { return unnamed("WrongDataFormat", q(e.format)); },
          [&](const NullError& e) { return unnamed("NullError", q(e.what)); },
          [&](const EmptyTupTable& e) { return unnamed("EmptyTupTable", q(e.hint)); },
          [&](const StringParse& e) { return unnamed("StringParse", q(e.column), q(e.detail)); },
          [&](const RegistryNullValue& e) { return unnamed("RegistryNullValue", q(e.column)); },
          [&](const InvalidConfiguration& e) { return unnamed("InvalidConfiguration", q(e.text)); },
          [&](const NoSteps& e) { return unnamed("NoSteps", q(e.pipeline)); },
          [&](const PdfRenderError& e) { return unnamed("PdfRenderError", q(e.text)); },
          [&](const QueryReturnedNull& e) { return unnamed("QueryReturnedNull", q(e.what)); },
          [&](const TypeMismatch& e) {
            // Enum names are printed without quotes, which sets them apart from free text. They
            // are converted to std::string because kv() takes its value as one.
            return named("TypeMismatch", kv("expected", std::string(to_string(e.expected))),
                                          kv("found", std::string(to_string(e.found))));
          },
          [&](const InvalidEnvelopeTypeForTask& e) { return unnamed("InvalidEnvelopeTypeForTask", q(e.text)); },
          [&](const InvalidStepChain& e) {
            // Here the pairs follow the declaration order of the struct, which differs from the
            // order in which message() uses the same fields.
            return named("InvalidStepChain", kv("prev_step_desc", q(e.prev_step_desc)),
                                              kv("next_step_desc", q(e.next_step_desc)),
                                              kv("prev_step_order", std::to_string(e.prev_step_order)),
                                              kv("next_step_order", std::to_string(e.next_step_order)),
                                              kv("prev_step_output", q(e.prev_step_output)),
                                              kv("next_step_input", q(e.next_step_input)));
          },
          [&](const InvalidParameters& e) { return unnamed("InvalidParameters", q(e.text)); },
          [&](const ToolError& e) { return unnamed("ToolError", q(e.text)); },
          [&](const UnsupportedDestination& e) {
            // Text fields are quoted and numbers are not, so step kind A, destination kind B,
            // pipeline 7 and step 2 give UnsupportedDestination("A", "B", 7, 2).
            return unnamed("UnsupportedDestination", q(e.step_kind), q(e.destination_kind), std::to_string(e.pipeline_id),
                                                      std::to_string(e.step));
          },
          [&](const NoSuchModel& e) { return unnamed("NoSuchModel", q(e.reason), q(e.model)); },
          [&](const NoResult&) { return std::string("NoResult"); },
          [&](const UnsupportedVolumeSourceLiveAutoProcessing&) {
            return std::string("UnsupportedVolumeSourceLiveAutoProcessing");
          },
          [&](const UnsupportedVolumeDestinationLiveAutoProcessing& e) {
            return named("UnsupportedVolumeDestinationLiveAutoProcessing", kv("pipeline", q(e.pipeline)));
          },
          [&](const PipelineStepNotFound& e) { return unnamed("PipelineStepNotFound", q(e.pipeline)); },
          [&](const UnsupportedDataFormat& e) { return unnamed("UnsupportedDataFormat", std::string(to_string(e.format))); },
          [&](const ModelNameNotFound& e) { return unnamed("ModelNameNotFound", q(e.model)); },
          [&](const KnowledgeBaseNotFound& e) { return unnamed("KnowledgeBaseNotFound", q(e.knowledge_base)); },
          [&](const InvalidStepOptions& e) { return unnamed("InvalidStepOptions", std::to_string(e.step), q(e.inner)); },
          [&](const MissingStep& e) { return unnamed("MissingStep", list_form(e.steps)); },
          [&](const PipelineNameTooLong&) { return std::string("PipelineNameTooLong"); },
          [&](const DestinationTableAlreadyExists& e) { return unnamed("DestinationTableAlreadyExists", q(e.table)); },
          [&](const StateTableAlreadyExists& e) { return unnamed("StateTableAlreadyExists", q(e.table)); },
          [&](const MissingSource& e) { return unnamed("MissingSource", q(e.source)); },
          [&](const MissingSourcePrivileges& e) { return unnamed("MissingSourcePrivileges", q(e.source)); },
          [&](const MissingTableColumn& e) { return named("MissingTableColumn", kv("column", q(e.column)), kv("table", q(e.table))); },
          [&](const PipelineSourceTypeMismatch& e) { return unnamed("PipelineSourceTypeMismatch", q(e.message)); },
          [&](const JsonError& e) { return unnamed("JsonError", q(e.error.message())); },
          [&](const error::AnyError& e) { return unnamed("AnyError", q(e.error.message())); },
          [&](const SpiError& e) { return unnamed("SpiError", q(e.error.message())); },
          [&](const FromUtf8Error& e) { return unnamed("FromUtf8Error", q(e.error.message())); },
          [&](const error::ObjectStoreError& e) { return unnamed("ObjectStoreError", q(e.error.message())); },
          [&](const ModelError& e) { return unnamed("ModelError", q(e.error.message())); },
          [&](const ModelServerError& e) { return unnamed("ModelServerError", q(e.error.message())); },
          [&](const error::HtmlRenderError& e) { return unnamed("HtmlRenderError", q(e.error.message())); },
          [&](const error::HtmlParseError& e) { return unnamed("HtmlParseError", q(e.error.message())); },
          [&](const error::PdfParseError& e) { return unnamed("PdfParseError", q(e.error.message())); },
          [&](const error::PdfParsingError& e) { return unnamed("PdfParsingError", q(e.error.message())); },
          [&](const CreatePipeline& e) { return named("CreatePipeline", kv("pipeline", q(e.pipeline)), kv("msg", q(e.msg))); },
          [&](const ManualExecution& e) { return named("ManualExecution", kv("pipeline", q(e.pipeline)), kv("msg", q(e.msg))); },
      },
      v_);
}

// Only the message survives: the variant and any cause are dropped. Code that needs to test
// is<V>() or read source() must do so before converting.
json::Error OVRAError::into_json_error() && { return json::Error(message()); }

// Converts without losing the cause chain. It can be called only on an rvalue, because the first
// branch moves the held error out and leaves this object in a moved-from state.
ovra::AnyError OVRAError::into_any_error() && {
  // An error that is already the generic kind is handed back whole. Building a new one from its
  // message and source would yield the same text but a different object.
  if (auto* e = std::get_if<error::AnyError>(&v_)) return std::move(e->error);
  // For other wrappers the new error takes the wrapped error's text as its message and continues
  // with that error's cause, so no level appears twice. The extension's own variants get a null
  // cause.
  return ovra::AnyError(message(), source());
}

}  // namespace ovra
