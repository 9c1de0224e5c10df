// Test-build entry point over the action recorder: a list of actions recorded as one turn would.
#include "agents/spi_recorder.hpp"

#include "pg/datum.hpp"
#include "pg/jsonb.hpp"

extern "C" {
#include "catalog/pg_type_d.h"
#include "utils/lsyscache.h"
}

namespace {

// [{"type": label, "request": payload, "response": payload}, ...]: an absent or null payload is
// none. The ids in order, or the first error's text as a JSON string.
std::expected<ovra::json::Value, std::string> record_actions(FunctionCallInfo fcinfo) {
  auto text = [&](int n) { return std::string(ovra::pg::text_arg(fcinfo, n)); };
  const bool is_json = get_fn_expr_argtype(fcinfo->flinfo, 4) == JSONOID;
  auto actions = is_json ? ovra::pg::json_to_value(PG_GETARG_DATUM(4)) : ovra::pg::jsonb_to_value(PG_GETARG_DATUM(4));
  if (!actions) return std::unexpected(actions.error().message());
  if (!actions->is_array()) return std::unexpected(std::string("actions must be a JSON array"));
  // The ids arrive as uuid datums; the recorder takes their text.
  auto uuid_text = [&](int n) {
    const Datum d = PG_GETARG_DATUM(n);
    char* out = ovra::pg::call([d] {
      Oid output;
      bool varlena;
      getTypeOutputInfo(UUIDOID, &output, &varlena);
      return OidOutputFunctionCall(output, d);
    });
    std::string s(out);
    pfree(out);
    return s;
  };
  ovra::agents::SpiActionRecorder recorder(uuid_text(0), uuid_text(1), uuid_text(2), text(3));
  ovra::json::Value ids = ovra::json::Value::array();
  for (const auto& action : *actions) {
    const auto label = action.value("type", std::string());
    auto type = ovra::agents::parse_action_type(label);
    if (!type) return std::unexpected("unknown action type: " + label);
    auto payload = [&](const char* key) -> const ovra::json::Value* {
      auto it = action.find(key);
      return it == action.end() || it->is_null() ? nullptr : &*it;
    };
    auto id = recorder.record(*type, payload("request"), payload("response"));
    if (!id) return ovra::json::Value(id.error());
    ids.push_back(std::move(*id));
  }
  return ids;
}

}  // namespace

OVRA_SQL_FUNCTION(ovra_test_record_actions) {
  auto out = record_actions(fcinfo);
  if (!out) return std::unexpected(ovra::pg::ErrorValue(out.error()));
  return ovra::pg::value_to_jsonb(*out);
}
