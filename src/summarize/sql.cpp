// SQL entry points of summarization: ovra.summarize_text, the four functions of the aggregate's
// state type, and the transition and final functions of ovra.summarize_text_aggregate. The last two
// raise their errors themselves at SQLSTATE XX000 (a thrown exception is reported so by the guard).
#include "summarize/state.hpp"
#include "summarize/summarize.hpp"

#include "common/text/unicode.hpp"
#include "options.hpp"
#include "pg/datum.hpp"
#include "pg/interrupts.hpp"

extern "C" {
#include "lib/stringinfo.h"
#include "utils/expandeddatum.h"
#include "utils/memutils.h"
}

#include <algorithm>
#include <cstring>
#include <optional>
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

// While the aggregate runs, its value is an expanded object in the aggregate's memory: each row
// appends to it in place, so a group costs time in its text once, and the value becomes the
// stored CBOR item only when it leaves the aggregate (a copy the executor makes, a window frame's
// result, the type's output). The text lives in the object's own memory context, where the
// server's memory accounting of the aggregate sees it; the rest is freed with that context.
struct ExpandedState {
  ExpandedObjectHeader header;  // first: the server reaches the object through it
  char* text = nullptr;         // the accumulated text, `length` bytes of `capacity`
  std::size_t length = 0;
  std::size_t capacity = 0;
  std::int32_t row_count = 0;
  std::optional<ovra::SummarizeTextConfig> options;
  std::vector<std::uint8_t> flat;  // the item `flat_size` encoded, until `flatten_into` copies it
  MemoryContextCallback destroy;

  std::string_view accumulated() const { return {text, length}; }

  SummarizeTextAggregateState value() const {
    return {std::string(accumulated()), row_count, options};
  }
};

Size flat_size(ExpandedObjectHeader* header);
void flatten_into(ExpandedObjectHeader* header, void* result, Size allocated_size);

const ExpandedObjectMethods expanded_methods = {flat_size, flatten_into};

ExpandedState* expanded_of(Datum value) {
  if (!VARATT_IS_EXTERNAL_EXPANDED(DatumGetPointer(value))) return nullptr;
  ExpandedObjectHeader* header = DatumGetEOHP(value);
  return header->eoh_methods == &expanded_methods ? reinterpret_cast<ExpandedState*>(header) : nullptr;
}

Size flat_size(ExpandedObjectHeader* header) {
  auto* e = reinterpret_cast<ExpandedState*>(header);
  ovra::pg::entry([&] { e->flat = encode(e->value()); });
  return VARHDRSZ + e->flat.size();
}

void flatten_into(ExpandedObjectHeader* header, void* result, Size allocated_size) {
  auto* e = reinterpret_cast<ExpandedState*>(header);
  SET_VARSIZE(result, allocated_size);
  std::memcpy(VARDATA(result), e->flat.data(), std::min(e->flat.size(), allocated_size - VARHDRSZ));
  std::vector<std::uint8_t>().swap(e->flat);
}

// A new expanded object holding `state`, in a context of its own under `parent`.
ExpandedState* new_expanded(MemoryContext parent, SummarizeTextAggregateState state) {
  return ovra::pg::call([&] {
    MemoryContext context = AllocSetContextCreate(parent, "summarize_text_aggregate state", ALLOCSET_SMALL_SIZES);
    auto* e = new (MemoryContextAlloc(context, sizeof(ExpandedState))) ExpandedState{};
    e->destroy.func = [](void* arg) { static_cast<ExpandedState*>(arg)->~ExpandedState(); };
    e->destroy.arg = e;
    MemoryContextRegisterResetCallback(context, &e->destroy);
    EOH_init_header(&e->header, &expanded_methods, context);
    e->row_count = state.row_count;
    e->options = std::move(state.options);
    if (!state.accumulated_text.empty()) {
      e->capacity = state.accumulated_text.size();
      e->text = static_cast<char*>(MemoryContextAllocHuge(context, e->capacity));
      std::memcpy(e->text, state.accumulated_text.data(), e->capacity);
      e->length = e->capacity;
    }
    return e;
  });
}

// Appends `piece` to the object's text, growing its buffer by doubling up to `max_state_bytes`.
void append(ExpandedState& e, std::string_view piece) {
  if (e.length + piece.size() > e.capacity) {
    const std::size_t wanted = std::max({e.length + piece.size(), e.capacity * 2, std::size_t{256}});
    const std::size_t capacity = std::min(wanted, std::max(e.length + piece.size(), max_state_bytes));
    e.text = ovra::pg::call([&] {
      return static_cast<char*>(e.text ? repalloc_huge(e.text, capacity)
                                       : MemoryContextAllocHuge(e.header.eoh_context, capacity));
    });
    e.capacity = capacity;
  }
  std::memcpy(e.text + e.length, piece.data(), piece.size());
  e.length += piece.size();
}

// The state a value holds, from one of our expanded objects or from its stored bytes.
SummarizeTextAggregateState read_state(Datum value) {
  if (const ExpandedState* e = expanded_of(value)) return e->value();
  return decode_datum(value);
}

// The aggregate's memory context, or null when not called as an aggregate.
MemoryContext aggregate_context(FunctionCallInfo fcinfo) {
  MemoryContext context = nullptr;
  return AggCheckCallContext(fcinfo, &context) ? context : nullptr;
}

void require_aggregate(MemoryContext context) {
  if (!context) internal_error("Cannot access Aggregate memory contexts when not an aggregate.");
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
  const std::string text = ovra::state_to_json_text(read_state(PG_GETARG_DATUM(0)));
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
  return varlena_datum(encode(read_state(PG_GETARG_DATUM(0))));
}

// The first row makes the expanded object from the initial value; later rows get that object back
// as their state and append to it in place. A value of ours the executor did not place in this
// aggregate's memory (never expected) is copied rather than changed.
OVRA_SQL_FUNCTION(summ_txt_agg_summ_txt_agg_state_wrapper) {
  const Datum value = PG_GETARG_DATUM(0);
  MemoryContext context = aggregate_context(fcinfo);
  ExpandedState* e = expanded_of(value);
  const bool in_place = e && VARATT_IS_EXTERNAL_EXPANDED_RW(DatumGetPointer(value)) && context &&
                        MemoryContextGetParent(e->header.eoh_context) == context;
  std::optional<SummarizeTextAggregateState> copied;
  if (!in_place) copied = read_state(value);
  const std::string_view input = ovra::pg::text_arg(fcinfo, 1);
  const std::string_view options = ovra::pg::text_arg(fcinfo, 2);
  require_aggregate(context);
  if (!in_place) e = new_expanded(context, std::move(*copied));
  // Only the group's first row gives the options; later rows' are not even read.
  if (e->row_count == 0) {
    auto config = ovra::strict_from_json_text<ovra::SummarizeTextConfig>(options);
    if (!config) internal_error(config.error().message());
    e->options = std::move(*config);
    // Options the stored state could not read back are refused here, as a stored copy would be.
    encode(e->value());
  }
  // A forged initial state may start anywhere: never wrap around.
  if (e->row_count == std::numeric_limits<std::int32_t>::max()) internal_error("row_count out of range");
  if (!input.empty()) {
    const std::size_t grown = e->length + (e->length == 0 ? 0 : 1) + input.size();
    if (grown > max_state_bytes) internal_error("failed to encode CBOR: " + ovra::state_too_large(grown, max_state_bytes));
    // Text the stored state could not hold is refused with the encoder's own reason.
    if (!ovra::text::is_valid_utf8(input)) encode({std::string(input), 0, std::nullopt});
    if (e->length != 0) append(*e, "\n");
    append(*e, input);
  }
  ++e->row_count;
  return EOHPGetRWDatum(&e->header);
}

// The executor hands the state read-only here: it is read where it lies, never copied.
OVRA_SQL_FUNCTION(summ_txt_agg_summ_txt_agg_finalize_wrapper) {
  const Datum value = PG_GETARG_DATUM(0);
  std::optional<SummarizeTextAggregateState> decoded;
  const ExpandedState* e = expanded_of(value);
  if (!e) decoded = decode_datum(value);
  const std::string_view text = e ? e->accumulated() : std::string_view(decoded->accumulated_text);
  const std::optional<ovra::SummarizeTextConfig>& options = e ? e->options : decoded->options;
  require_aggregate(aggregate_context(fcinfo));
  if (text.empty()) return ovra::pg::text_datum("");
  if (!options) internal_error(ovra::OVRAError(ovra::error::InvalidParameters{"No options provided"}).message());
  auto summary = ovra::SummarizeText::process(text, *options);
  ovra::pg::check_for_interrupts();
  if (!summary) internal_error(summary.error().message());
  return ovra::pg::text_result(*summary);
}
