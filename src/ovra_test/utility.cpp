// Test-build entry points over the error type, strict options, JSON conversion and the utility
// functions.
#include "error.hpp"
#include "common/json/merge.hpp"
#include "options.hpp"
#include "common/text/encoding.hpp"
#include "sql_utility.hpp"

#include "pg/datum.hpp"
#include "pg/jsonb.hpp"
#include "pg/report.hpp"
#include "pg/srf.hpp"

#include <optional>
#include <string>
#include <vector>

extern "C" {
#include "catalog/pg_type_d.h"
}

namespace {

using ovra::OVRAError;
namespace json = ovra::json;
namespace err = ovra::error;

// A record shaped like a pipeline step's options: a nested record and a list of tools.
struct ChunkConfig {
  std::uint32_t chunk_size = 1000;
  std::uint32_t chunk_overlap = 0;
  static auto json_record() {
    return json::record("ChunkConfig", json::field("chunk_size", &ChunkConfig::chunk_size),
                        json::field("chunk_overlap", &ChunkConfig::chunk_overlap));
  }
};

// Both keys are declared with json::required, unlike the fields of the other two records, which
// use json::field.
struct ToolFunction {
  std::string name;
  json::Value parameters;
  static auto json_record() {
    return json::record("ToolFunction", json::required("name", &ToolFunction::name),
                        json::required("parameters", &ToolFunction::parameters));
  }
};

// The target type of both strict-options functions. Each member is optional, so an unset one stays
// distinct from a ChunkConfig at its defaults, an empty tool list or an empty label.
struct StepOptions {
  std::optional<ChunkConfig> chunk_config;
  std::optional<std::vector<ToolFunction>> tools;
  std::optional<std::string> label;
  static auto json_record() {
    return json::record("StepOptions", json::field("chunk_config", &StepOptions::chunk_config),
                        json::field("tools", &StepOptions::tools), json::field("label", &StepOptions::label));
  }
};

// Picks an error by `kind` and builds it around `arg`, except for "missing_step", which ignores
// `arg`. An unknown kind gives nullopt, which ovra_test_raise_error has to test before it
// dereferences the result.
std::optional<OVRAError> sample_error(std::string_view kind, std::string arg) {
  if (kind == "state_table") return err::StateTableAlreadyExists{arg};
  if (kind == "missing_step") return err::MissingStep{{2, 4}};
  if (kind == "model") return ovra::model::ModelError("Model not found: " + arg);
  // Two groups of pages: pages 1 and 3 share the error "bad xref", while page 2 fails alone with
  // `arg`, so the sample covers both a shared and a single failure.
  if (kind == "pdf_pages")
    return ovra::PdfParsingError{std::vector<ovra::PdfParsingError::PageFailure>{{"bad xref", {1, 3}}, {arg, {2}}}};
  if (kind == "step_options") {
    // The outer error is given only the inner one's nested_message(), not the inner error itself.
    OVRAError inner = err::InvalidParameters{"unknown field(s) in JSON config: " + arg};
    return err::InvalidStepOptions{2, inner.nested_message()};
  }
  // A chain of two errors: with `arg` "x" the outer text is "outer x", and the shared pointer
  // holds "inner" beneath it.
  if (kind == "any") return ovra::AnyError("outer " + arg, std::make_shared<const ovra::AnyError>("inner"));
  return std::nullopt;
}

// A missing value becomes SQL NULL, which needs the isnull flag set; the 0 returned beside it is
// then not read as a value.
Datum spi_result_text(std::optional<std::string> v, FunctionCallInfo fcinfo) {
  if (!v) {
    fcinfo->isnull = true;
    return 0;
  }
  return ovra::pg::text_datum(*v);
}

// Brings a typed SPI result to text and keeps a missing value missing, so that the caller can
// still tell it from an empty string. A bool gives "true" or "false", and the integer 42 gives
// "42".
template <class T>
std::optional<std::string> as_text(const std::optional<T>& v) {
  if (!v) return std::nullopt;
  // The branches are chosen at compile time, so dump() has to exist only for a type that is none
  // of the three named ones.
  if constexpr (std::is_same_v<T, std::string>)
    return *v;
  else if constexpr (std::is_same_v<T, bool>)
    return *v ? "true" : "false";
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return std::to_string(*v);
  else
    return v->dump();
}

}  // namespace

// Raises a sample of each kind of OVRAError through the SQL function boundary.
OVRA_SQL_FUNCTION(ovra_test_raise_error) {
  std::string kind(ovra::pg::text_arg(fcinfo, 0));
  auto e = sample_error(kind, std::string(ovra::pg::text_arg(fcinfo, 1)));
  if (!e) return std::unexpected(ovra::pg::ErrorValue("unknown sample " + kind));
  return std::unexpected(ovra::pg::ErrorValue(*e));
}

// Rows 1..n, or no row at all when `fail_after` is reached while computing them.
OVRA_SQL_FUNCTION(ovra_test_numbers_or_error) {
  int n = PG_GETARG_INT32(0);
  int fail_after = PG_GETARG_INT32(1);
  // Rows are gathered here first and the tuplestore is opened only after the loop, so an error
  // part way leaves nothing written to it.
  std::vector<std::string> rows;
  for (int i = 1; i <= n; ++i) {
    // With n = 3 and fail_after = 2, "row 1" is built and the call then fails at i = 2. A
    // fail_after of 0 or above n is not met, and all n rows come out.
    if (i == fail_after) return std::unexpected(ovra::pg::ErrorValue(OVRAError(err::NoResult{})));
    rows.push_back("row " + std::to_string(i));
  }
  ovra::pg::Tuplestore out(fcinfo);
  for (const auto& r : rows) out.put(ovra::pg::text_datum(r));
  return ovra::pg::Tuplestore::done();
}

// Reads the step-options fixture strictly and writes it back.
OVRA_SQL_FUNCTION(ovra_test_strict_options) {
  auto value = ovra::pg::jsonb_to_value(PG_GETARG_DATUM(0));
  if (!value) return std::unexpected(ovra::pg::ErrorValue(OVRAError(value.error())));
  auto options = ovra::strict_from_value<StepOptions>(*value);
  if (!options) return std::unexpected(ovra::pg::ErrorValue(options.error()));
  return ovra::pg::value_to_jsonb(json::to_value(*options));
}

// The same from a `json` argument, where the last of duplicate keys wins.
OVRA_SQL_FUNCTION(ovra_test_strict_options_json) {
  // A jsonb argument has already lost its duplicate keys when it is stored, so only a json
  // argument can bring them as far as the conversion.
  auto value = ovra::pg::json_to_value(PG_GETARG_DATUM(0));
  if (!value) return std::unexpected(ovra::pg::ErrorValue(OVRAError(value.error())));
  // Uses the or_default reader, where the jsonb function above uses the plain strict one.
  auto options = ovra::strict_from_value_or_default<StepOptions>(*value);
  if (!options) return std::unexpected(ovra::pg::ErrorValue(options.error()));
  return ovra::pg::value_to_jsonb(json::to_value(*options));
}

// Converts both arguments before merging, so a failed conversion of either ends the call. The
// first argument is passed as the base and the second as the overlay.
OVRA_SQL_FUNCTION(ovra_test_merge_json) {
  auto base = ovra::pg::jsonb_to_value(PG_GETARG_DATUM(0));
  if (!base) return std::unexpected(ovra::pg::ErrorValue(OVRAError(base.error())));
  auto overlay = ovra::pg::jsonb_to_value(PG_GETARG_DATUM(1));
  if (!overlay) return std::unexpected(ovra::pg::ErrorValue(OVRAError(overlay.error())));
  return ovra::pg::value_to_jsonb(json::merge_json_values(*base, *overlay));
}

// spi_get_one_readonly / spi_get_one_with_args_readonly by the requested type, as text.
OVRA_SQL_FUNCTION(ovra_test_spi_get_one) {
  std::string sql(ovra::pg::text_arg(fcinfo, 0));
  std::string type(ovra::pg::text_arg(fcinfo, 1));
  std::vector<ovra::pg::SpiParam> args;
  // A NULL third argument leaves `args` empty, which later selects the variant without arguments.
  // Otherwise the text is bound as one parameter marked not null.
  if (!PG_ARGISNULL(2)) args.push_back({TEXTOID, PG_GETARG_DATUM(2), false});
  // No parameter mentions T, so it cannot be deduced; hence the explicit run.operator()<T>() calls
  // below.
  auto run = [&]<class T>() -> std::expected<std::optional<std::string>, ovra::pg::SpiError> {
    auto r = args.empty() ? ovra::spi_get_one_readonly<T>(sql.c_str())
                          : ovra::spi_get_one_with_args_readonly<T>(sql.c_str(), args);
    if (!r) return std::unexpected(r.error());
    return as_text(*r);
  };
  std::expected<std::optional<std::string>, ovra::pg::SpiError> r;
  // A type name other than "text", "bool" or "bigint" is read as json::Value, and as_text then
  // dumps it.
  if (type == "text")
    r = run.operator()<std::string>();
  else if (type == "bool")
    r = run.operator()<bool>();
  else if (type == "bigint")
    r = run.operator()<std::int64_t>();
  else
    r = run.operator()<json::Value>();
  if (!r) return std::unexpected(ovra::pg::ErrorValue(OVRAError(r.error())));
  return spi_result_text(*r, fcinfo);
}

// spi_get_two_readonly as (bool, bool) or, with an argument, spi_get_two_with_args_readonly as (text, text).
OVRA_SQL_FUNCTION(ovra_test_spi_get_two) {
  std::string sql(ovra::pg::text_arg(fcinfo, 0));
  std::pair<std::optional<std::string>, std::optional<std::string>> texts;
  // The second argument decides both the function called and the types read: two bools without it,
  // two texts with it.
  if (PG_ARGISNULL(1)) {
    auto r = ovra::spi_get_two_readonly<bool, bool>(sql.c_str());
    if (!r) return std::unexpected(ovra::pg::ErrorValue(OVRAError(r.error())));
    texts = {as_text(r->first), as_text(r->second)};
  } else {
    // The call receives a view of one element over this local, so it must stay alive until the
    // call returns.
    ovra::pg::SpiParam p{TEXTOID, PG_GETARG_DATUM(1), false};
    auto r = ovra::spi_get_two_with_args_readonly<std::string, std::string>(sql.c_str(), {&p, 1});
    if (!r) return std::unexpected(ovra::pg::ErrorValue(OVRAError(r.error())));
    texts = {r->first, r->second};
  }
  return ovra::pg::text_datum(texts.first.value_or("<none>") + ", " + texts.second.value_or("<none>"));
}

// SQL integers are signed, so both arguments are cast to the unsigned types that the sleep takes.
OVRA_SQL_FUNCTION(ovra_test_sleep_interruptible) {
  ovra::pg_sleep_interruptible(static_cast<std::uint64_t>(PG_GETARG_INT64(0)), static_cast<std::uint32_t>(PG_GETARG_INT32(1)));
  PG_RETURN_VOID();
}

// An accepted identifier returns void; a rejected one raises the validator's error.
OVRA_SQL_FUNCTION(ovra_test_validate_identifier) {
  auto r = ovra::validate_unquoted_identifier(ovra::pg::text_arg(fcinfo, 0), ovra::pg::text_arg(fcinfo, 1));
  if (!r) return std::unexpected(ovra::pg::ErrorValue(OVRAError(std::move(r.error()))));
  PG_RETURN_VOID();
}

OVRA_SQL_FUNCTION(ovra_test_detect_and_convert) {
  // Copies the argument's bytes into an owned string, because the converter is handed the string
  // itself by move.
  std::string bytes(ovra::pg::varlena_view(PG_GETARG_DATUM(0)));
  auto text = ovra::text::detect_and_convert_to_utf8(std::move(bytes));
  if (!text) return std::unexpected(ovra::pg::ErrorValue(OVRAError(std::move(text.error()))));
  return ovra::pg::text_datum(*text);
}
