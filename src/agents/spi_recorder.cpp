// Each action is one INSERT through a plan prepared once per process, its payloads converted in a
// memory context of its own that goes when the row is written.
#include "agents/spi_recorder.hpp"

#include "pg/jsonb.hpp"
#include "pg/datum.hpp"
#include "pg/spi.hpp"

extern "C" {
#include "access/xact.h"
#include "catalog/pg_type_d.h"
#include "utils/memutils.h"
}

namespace ovra::agents {

namespace {

// The nine parameters follow the order of `types` and `values` in `record`, so a change to one
// needs the same change in the others. `clock_timestamp()` moves on within a transaction, so rows
// written by one transaction carry their own times and not the transaction's start.
constexpr const char* insert_action =
    "INSERT INTO ovra_internal.action_log (id, task_id, conversation_id, agent_id, role, status, action_type,"
    " request_payload, response_payload, sequence_id, timeout_at, created_at, updated_at, completed_at)"
    " VALUES (pg_catalog.gen_random_uuid(), $1::pg_catalog.uuid, $2::pg_catalog.uuid, $3::pg_catalog.uuid, $4,"
    " $5::ovra.task_status, $6::ovra.action_type, $7, $8, $9::pg_catalog.uuid, pg_catalog.clock_timestamp(),"
    " pg_catalog.clock_timestamp(), pg_catalog.clock_timestamp(), pg_catalog.clock_timestamp())"
    " RETURNING id::pg_catalog.text";
constexpr const char* new_sequence = "SELECT pg_catalog.gen_random_uuid()::pg_catalog.text";

// A plan kept for the life of the process; the server re-plans it when what it reads changes.
std::expected<SPIPlanPtr, std::string> kept_plan(SPIPlanPtr& slot, const char* sql, std::span<Oid> types) {
  // The slot is filled after both steps below have succeeded, so a failed attempt leaves it null
  // and the next call prepares again.
  if (slot) return slot;
  SPIPlanPtr prepared = pg::call([&] { return SPI_prepare(sql, static_cast<int>(types.size()), types.data()); });
  if (!prepared) return std::unexpected(std::string(SPI_result_code_string(SPI_result)));
  // A prepared plan belongs to the current SPI connection and goes with it. Keeping it moves it to
  // lasting memory, without which the static slot would dangle after the first `record`.
  if (pg::call([prepared] { return SPI_keepplan(prepared); }) != 0)
    return std::unexpected(std::string(SPI_result_code_string(SPI_result)));
  slot = prepared;
  return slot;
}

// The text of the single column of the single row the last statement returned.
std::optional<std::string> single_text(pg::Spi& spi) {
  // No row gives an empty optional. Rows count from 0 and columns from 1 in the call below.
  if (spi.rows() == 0) return std::nullopt;
  return spi.text(0, 1);
}

// A memory context for one record call, deleted however the call ends.
class ScratchContext {
 public:
  ScratchContext()
      : context_(pg::call([] { return AllocSetContextCreate(CurrentMemoryContext, "ovra action", ALLOCSET_DEFAULT_SIZES); })),
        back_(MemoryContextSwitchTo(context_)) {}
  ~ScratchContext() {
    // The old context has to be current again before the delete, or the current context would
    // point at freed memory.
    MemoryContextSwitchTo(back_);
    MemoryContextDelete(context_);
  }
  // A copy would delete the same context a second time.
  ScratchContext(const ScratchContext&) = delete;
  ScratchContext& operator=(const ScratchContext&) = delete;

 private:
  // Declared before `back_`, and so initialized first: the switch that yields `back_` needs the
  // new context.
  MemoryContext context_;
  MemoryContext back_;
};

}  // namespace

// Refuses unusable payloads, settles the sequence id, then inserts the row and returns its id. A
// failure comes back as text.
std::expected<std::string, std::string> SpiActionRecorder::record(ActionType type, const json::Value* request_payload,
                                                                  const json::Value* response_payload) {
  if ((request_payload && holds_nul_character(*request_payload)) ||
      (response_payload && holds_nul_character(*response_payload)))
    return std::unexpected(std::string(nul_payload_message));

  static SPIPlanPtr sequence_plan = nullptr;
  static SPIPlanPtr insert_plan = nullptr;
  // Destroyed after `spi`, since locals go in reverse order of declaration.
  ScratchContext scratch;
  pg::Spi spi;

  // For the actions ModelRequest, another type, ModelRequest, the first two rows share an id and
  // the third gets a new one. The id is kept in the recorder between calls.
  if (type == ActionType::ModelRequest || !sequence_id_) {
    auto plan = kept_plan(sequence_plan, new_sequence, {});
    if (!plan) return std::unexpected(std::move(plan.error()));
    // Asking this way does not assign a transaction id. Without one the transaction has written
    // nothing, so the SELECT can run read-only on the snapshot at hand.
    const bool read_only = GetTopTransactionIdIfAny() == InvalidTransactionId;
    SPIPlanPtr p = *plan;
    const int rc = pg::call([p, read_only] { return SPI_execute_plan(p, nullptr, nullptr, read_only, 1); });
    if (rc < 0) return std::unexpected(std::string(SPI_result_code_string(rc)));
    sequence_id_ = single_text(spi).value_or(std::string());
  }

  // Ids, status and action type travel as text and are cast in the SQL, so the OIDs of the
  // extension's enum types need not be looked up.
  Oid types[] = {TEXTOID, TEXTOID, TEXTOID, TEXTOID, TEXTOID, TEXTOID, JSONBOID, JSONBOID, TEXTOID};
  auto plan = kept_plan(insert_plan, insert_action, types);
  if (!plan) return std::unexpected(std::move(plan.error()));
  Datum values[] = {
      pg::text_datum(task_id_),
      pg::text_datum(conversation_id_),
      pg::text_datum(agent_id_),
      pg::text_datum(role_),
      pg::text_datum(to_string(action_status(response_payload))),
      pg::text_datum(to_string(type)),
      request_payload ? pg::value_to_jsonb(*request_payload) : Datum(0),
      response_payload ? pg::value_to_jsonb(*response_payload) : Datum(0),
      pg::text_datum(*sequence_id_),
  };
  // SPI reads 'n' as NULL and a blank as a value. With a request but no response, position 8 alone
  // is 'n', and the `Datum(0)` there is not read.
  char nulls[] = {' ', ' ', ' ', ' ', ' ', ' ', request_payload ? ' ' : 'n', response_payload ? ' ' : 'n', ' '};
  SPIPlanPtr p = *plan;
  const int rc = pg::call([p, &values, &nulls] { return SPI_execute_plan(p, values, nulls, false, 1); });
  if (rc < 0) return std::unexpected(std::string(SPI_result_code_string(rc)));
  auto id = single_text(spi);
  if (!id) return std::unexpected(std::string("action_log insert returned no id"));
  return std::move(*id);
}

}  // namespace ovra::agents
