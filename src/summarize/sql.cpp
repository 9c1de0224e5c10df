// SQL entry points of summarization: ovra.summarize_text, the four functions of the aggregate's
// state type, and the transition and final functions of ovra.summarize_text_aggregate. The last two
// raise their errors themselves at SQLSTATE XX000 (a thrown exception is reported so by the guard).
#include "summarize/state.hpp"
#include "summarize/summarize.hpp"

#include "options.hpp"
#include "pg/datum.hpp"
#include "pg/interrupts.hpp"

extern "C" {
#include "lib/stringinfo.h"
}

#include <algorithm>
#include <format>
#include <limits>
#include <stdexcept>

namespace {

using ovra::SummarizeTextAggregateState;

// The CBOR item after the 4-byte header of a value the server stores whole.
constexpr std::size_t max_state_bytes = MaxAllocSize - VARHDRSZ;

[[noreturn]] void internal_error(const std::string& message) { throw std::runtime_error(message); }

SummarizeTextAggregateState decode_bytes(std::span<const std::uint8_t> bytes) {
  auto state = ovra::decode_state(bytes);
  if (!state) internal_error("failed to decode CBOR: " + state.error().message());
  return std::move(*state);
}

// Detoasted first: the value may arrive compressed, out of line or with a short header.
SummarizeTextAggregateState decode_datum(Datum value) {
  const std::string_view bytes = ovra::pg::varlena_view(value);
  return decode_bytes({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// A value that could not be read back is never stored: the encoder refuses it instead.
std::vector<std::uint8_t> encode(const SummarizeTextAggregateState& state) {
  auto bytes = ovra::encode_state(state, max_state_bytes);
  if (!bytes) internal_error("failed to encode CBOR: " + bytes.error().message());
  return std::move(*bytes);
}

// A new value of the current memory context holding the bytes as they are.
Datum varlena_datum(const std::vector<std::uint8_t>& bytes) {
  return ovra::pg::text_datum({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

Datum state_datum(const SummarizeTextAggregateState& state) { return varlena_datum(encode(state)); }

void require_aggregate(FunctionCallInfo fcinfo) {
  MemoryContext aggregate_context = nullptr;
  if (!AggCheckCallContext(fcinfo, &aggregate_context))
    internal_error("Cannot access Aggregate memory contexts when not an aggregate.");
}

}  // namespace

OVRA_SQL_FUNCTION(summarize_text) {
  const std::string_view input = ovra::pg::text_arg(fcinfo, 0);
  // The json text as given, so that a repeated key is refused rather than silently the last.
  auto config = ovra::strict_from_json_text<ovra::SummarizeTextConfig>(ovra::pg::text_arg(fcinfo, 1));
  if (!config) return std::unexpected(ovra::pg::ErrorValue(config.error()));
  if (message_level_is_interesting(DEBUG1)) {
    const std::string rendered = config->debug();
    ovra::pg::call([&] { ereport(DEBUG1, errmsg("SummarizeTextConfig = %s", rendered.c_str())); });
  }
  auto summary = ovra::SummarizeText::process(input, *config);
  // A cancel comes back from the model call as its error: raise the cancel itself.
  ovra::pg::check_for_interrupts();
  if (!summary) return std::unexpected(ovra::pg::ErrorValue(summary.error()));
  return ovra::pg::text_result(*summary);
}

// Not strict: a NULL text gives NULL. Text that does not read is refused with the server's own
// error for an input function that gives NULL: the server checks that only where it calls the
// function itself, and a cast of a text computed at run time would hand the NULL on as a value.
OVRA_SQL_FUNCTION(summarizetextaggregatestate_in_wrapper) {
  if (PG_ARGISNULL(0)) {
    fcinfo->isnull = true;
    return Datum(0);
  }
  auto state = ovra::state_from_json_text(PG_GETARG_CSTRING(0));
  if (!state) internal_error(std::format("input function {} returned NULL", fcinfo->flinfo->fn_oid));
  return state_datum(*state);
}

OVRA_SQL_FUNCTION(summarizetextaggregatestate_out_wrapper) {
  const std::string text = ovra::state_to_json_text(decode_datum(PG_GETARG_DATUM(0)));
  return ovra::pg::call([&] { return CStringGetDatum(pstrdup(text.c_str())); });
}

// The whole rest of the message, wherever the server's cursor stands, is one item.
OVRA_SQL_FUNCTION(summarizetextaggregatestate_recv_wrapper) {
  auto* buf = reinterpret_cast<StringInfo>(PG_GETARG_POINTER(0));
  const int start = std::min(buf->cursor, buf->len);
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(buf->data) + start,
                                      static_cast<std::size_t>(buf->len - start));
  buf->cursor = buf->len;
  return state_datum(decode_bytes(bytes));
}

OVRA_SQL_FUNCTION(summarizetextaggregatestate_send_wrapper) {
  return varlena_datum(encode(decode_datum(PG_GETARG_DATUM(0))));
}

OVRA_SQL_FUNCTION(summ_txt_agg_summ_txt_agg_state_wrapper) {
  SummarizeTextAggregateState state = decode_datum(PG_GETARG_DATUM(0));
  const std::string_view input = ovra::pg::text_arg(fcinfo, 1);
  const std::string_view options = ovra::pg::text_arg(fcinfo, 2);
  require_aggregate(fcinfo);
  // Only the group's first row gives the options; later rows' are not even read.
  if (state.row_count == 0) {
    auto config = ovra::strict_from_json_text<ovra::SummarizeTextConfig>(options);
    if (!config) internal_error(config.error().message());
    state.options = std::move(*config);
  }
  // A forged initial state may start anywhere: never wrap around.
  if (state.row_count == std::numeric_limits<std::int32_t>::max()) internal_error("row_count out of range");
  if (!input.empty()) {
    const std::size_t grown = state.accumulated_text.size() + (state.accumulated_text.empty() ? 0 : 1) + input.size();
    if (grown > max_state_bytes) internal_error("failed to encode CBOR: " + ovra::state_too_large(grown, max_state_bytes));
    if (!state.accumulated_text.empty()) state.accumulated_text += '\n';
    state.accumulated_text += input;
  }
  ++state.row_count;
  return state_datum(state);
}

OVRA_SQL_FUNCTION(summ_txt_agg_summ_txt_agg_finalize_wrapper) {
  const SummarizeTextAggregateState state = decode_datum(PG_GETARG_DATUM(0));
  require_aggregate(fcinfo);
  if (state.accumulated_text.empty()) return ovra::pg::text_datum("");
  if (!state.options) internal_error(ovra::OVRAError(ovra::error::InvalidParameters{"No options provided"}).message());
  auto summary = ovra::SummarizeText::process(state.accumulated_text, *state.options);
  ovra::pg::check_for_interrupts();
  if (!summary) internal_error(summary.error().message());
  return ovra::pg::text_result(*summary);
}
