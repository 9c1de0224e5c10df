// One conversation turn of an agent: its definition and tools read from the catalogue, the model
// built from the registry, the reasoning loop run, and the turn recorded in the caller's
// transaction (or, read-only, run in a subtransaction that is always rolled back).
#include "agents/config.hpp"
#include "agents/conversation.hpp"
#include "agents/history.hpp"
#include "agents/loop.hpp"
#include "agents/payloads.hpp"
#include "agents/spi_recorder.hpp"
#include "common/json/text.hpp"

#include "model/assembler/model_assembler.hpp"
#include "model_accessors/arrays.hpp"
#include "model_registry/reader.hpp"
#include "pg/datum.hpp"
#include "pg/interrupts.hpp"
#include "pg/jsonb.hpp"
#include "pg/report.hpp"
#include "pg/spi.hpp"
#include "pg/srf.hpp"
#include "runtime/egress/allowlist.hpp"
#include "runtime/threading/cpu_threads.hpp"
#include "settings.hpp"
#include "sql_utility.hpp"
#include "tools/containment.hpp"
#include "tools/descriptor.hpp"
#include "tools/invocation.hpp"

extern "C" {
#include "access/xact.h"
#include "catalog/pg_type_d.h"
#include "utils/array.h"
}

#include <algorithm>
#include <format>
#include <map>
#include <set>

namespace ovra::agents {

namespace {

// Answers one prompt as a named agent and gives back one row of message, conversation id and
// error. The agent's row, its tools, delegates and model are resolved first, and a failure in any
// of them becomes the row's error before the task or the prompt is written. A read-only turn then
// runs the reasoning loop with no earlier actions and a NullActionRecorder. Any other turn reads
// the history, inserts the task and the prompt, runs the loop, closes the task and notifies, in
// that order. The tool invoker borrows the maps in OfferedTools, so these must outlive the loop.
OVRAError spi_failure(int rc) { return OVRAError(pg::SpiError::result(SPI_result_code_string(rc))); }

// Asking with GetTopTransactionIdIfAny does not assign an id. The loaders pass the answer as SPI's
// read-only flag: before the first write a query runs on the active snapshot, and after it the
// query runs read-write, so it also sees what this transaction has changed.
bool no_xid() { return GetTopTransactionIdIfAny() == InvalidTransactionId; }

// Filled by load_agent. An optional member is empty when its column was NULL or of the wrong kind.
// After a successful load, instructions and model are set, which is why the turn dereferences them
// unchecked.
struct AgentConfig {
  std::string id;
  std::optional<std::string> instructions, model, role;
  std::optional<std::vector<std::string>> delegates, tools;
  // Empty only for an SQL NULL; a stored JSON null is kept as a value.
  std::optional<json::Value> output_type;
  // Stands when the column does not hold an integer.
  std::int32_t timeout_seconds = 300;
};

// A missing key, a JSON null and a value that is not a string all give nullopt, so a caller cannot
// tell them apart.
std::optional<std::string> text_member(const json::Value& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Elements that are not strings are dropped: ["a", null, "b"] is read as a and b. An empty array
// gives an empty list, while a missing or non-array value gives nullopt.
std::optional<std::vector<std::string>> text_list_member(const json::Value& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const json::Value& e : *it)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// A row built as one JSON object by the query; none when it is not one.
std::optional<json::Value> parse_row(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

// The agent's row as one JSON object, so that every column is read the same way; a column of a
// kind it should not have is taken for NULL.
constexpr const char* agent_query =
    "SELECT pg_catalog.jsonb_build_object('id', id::pg_catalog.text, 'instructions', instructions, 'model', model,"
    " 'role', role, 'delegates', delegates, 'tools', tools, 'output_type', output_type,"
    " 'has_output_type', output_type IS NOT NULL, 'timeout_seconds', timeout_seconds)"
    " FROM ovra.agents WHERE name OPERATOR(pg_catalog.=) $1 LIMIT 1";

// The order of the checks decides which message the caller sees: not found, no id, no
// instructions, no model. A row that cannot be read as an object is reported as not found too.
std::expected<AgentConfig, OVRAError> load_agent(std::string_view name) {
  pg::Spi spi;
  const pg::SpiParam params[] = {{TEXTOID, pg::text_datum(name)}};
  const int rc = spi.execute(agent_query, params, no_xid(), 1);
  if (rc < 0) return std::unexpected(spi_failure(rc));
  if (spi.rows() == 0) return std::unexpected(OVRAError(error::Generic{std::format("agent '{}' not found", name)}));
  auto row = parse_row(spi.text(0, 1));
  if (!row) return std::unexpected(OVRAError(error::Generic{std::format("agent '{}' not found", name)}));
  AgentConfig agent;
  auto id = text_member(*row, "id");
  if (!id) return std::unexpected(OVRAError(error::Generic{std::format("agent '{}' has no id", name)}));
  agent.id = std::move(*id);
  agent.instructions = text_member(*row, "instructions");
  if (!agent.instructions)
    return std::unexpected(OVRAError(error::Generic{std::format("agent '{}' has no instructions configured", name)}));
  agent.model = text_member(*row, "model");
  if (!agent.model) return std::unexpected(OVRAError(error::Generic{std::format("agent '{}' has no model configured", name)}));
  agent.role = text_member(*row, "role");
  agent.delegates = text_list_member(*row, "delegates");
  agent.tools = text_list_member(*row, "tools");
  // jsonb_build_object writes an SQL NULL as a JSON null, so the query sends has_output_type to
  // keep the two apart. A stored JSON null therefore reaches the schema parser instead of passing
  // for "no output type".
  if (row->value("has_output_type", false)) agent.output_type = row->at("output_type");
  if (auto t = row->find("timeout_seconds"); t != row->end() && t->is_number_integer())
    agent.timeout_seconds = t->get<std::int32_t>();
  return agent;
}

// Turns a parse error into InvalidParameters, so that the agent's stored output type and the one
// given with the call fail in the same way.
std::expected<std::vector<OutputField>, OVRAError> read_schema(const json::Value& value) {
  auto schema = parse_output_type(value);
  if (!schema) return std::unexpected(OVRAError(error::InvalidParameters{schema.error().message()}));
  return std::move(*schema);
}

// A text[] parameter from a list of names.
Datum text_array(const std::vector<std::string>& names) {
  // Building the texts and the array allocates server memory, which can raise a server error,
  // hence pg::call. An empty list becomes an empty array, and ANY over that matches no row.
  return pg::call([&] {
    std::vector<Datum> items;
    items.reserve(names.size());
    for (const auto& n : names) items.push_back(pg::text_datum(n));
    return PointerGetDatum(construct_array_builtin(items.data(), static_cast<int>(items.size()), TEXTOID));
  });
}

// Names without a row are simply missing from the result, and the rows come in no fixed order.
// offer_tools finds the missing names and restores the order.
constexpr const char* tools_query =
    "SELECT pg_catalog.jsonb_build_object('name', name, 'description', description, 'tool_type', tool_type,"
    " 'params', params, 'read_only', read_only)::pg_catalog.text"
    " FROM ovra.tools WHERE name OPERATOR(pg_catalog.=) ANY ($1)";

// Keyed by tool name, so that offer_tools can walk the agent's list and look each name up.
std::expected<std::map<std::string, tools::ToolRow, std::less<>>, OVRAError> load_tools(const std::vector<std::string>& names) {
  pg::Spi spi;
  const pg::SpiParam params[] = {{TEXTARRAYOID, text_array(names)}};
  const int rc = spi.execute(tools_query, params, no_xid());
  if (rc < 0) return std::unexpected(spi_failure(rc));
  std::map<std::string, tools::ToolRow, std::less<>> out;
  for (uint64 i = 0; i < spi.rows(); ++i) {
    auto row = parse_row(spi.text(i, 1));
    // One unreadable row fails the whole load; skipping it would make offer_tools report the tool
    // as unknown.
    if (!row) return std::unexpected(OVRAError(pg::SpiError::result("unreadable tool row")));
    tools::ToolRow tool;
    tool.name = text_member(*row, "name").value_or(std::string());
    tool.description = text_member(*row, "description");
    tool.tool_type = text_member(*row, "tool_type").value_or(std::string());
    // A NULL params or a read_only that is not a boolean leaves the member as ToolRow initialises
    // it.
    if (auto p = row->find("params"); p != row->end() && !p->is_null()) tool.params = *p;
    if (auto r = row->find("read_only"); r != row->end() && r->is_boolean()) tool.read_only = r->get<bool>();
    // The name is copied first because the row, its name included, is moved into the map by the
    // same call.
    std::string key = tool.name;
    out.insert_or_assign(std::move(key), std::move(tool));
  }
  return out;
}

constexpr const char* delegates_query =
    "SELECT name, instructions FROM ovra.agents WHERE name OPERATOR(pg_catalog.=) ANY ($1)";

// The result follows the order of the given names, not that of the rows. A name without a row
// fails the load, while a delegate whose instructions are NULL is kept with an empty text.
std::expected<std::vector<DelegateSummary>, OVRAError> load_delegates(const std::vector<std::string>& names) {
  std::map<std::string, std::string, std::less<>> found;
  {
    // The inner block ends the SPI use once the texts have been copied into the map, so the list
    // below is built from owned strings alone.
    pg::Spi spi;
    const pg::SpiParam params[] = {{TEXTARRAYOID, text_array(names)}};
    const int rc = spi.execute(delegates_query, params, no_xid());
    if (rc < 0) return std::unexpected(spi_failure(rc));
    for (uint64 i = 0; i < spi.rows(); ++i)
      if (auto name = spi.text(i, 1)) found.insert_or_assign(*name, spi.text(i, 2).value_or(std::string()));
  }
  std::vector<DelegateSummary> out;
  for (const auto& name : names) {
    auto it = found.find(name);
    if (it == found.end())
      return std::unexpected(OVRAError(error::InvalidParameters{std::format("agent references unknown delegate '{}'", name)}));
    out.push_back({name, it->second});
  }
  return out;
}

// The tools of the turn, in the order of the agent's list.
struct OfferedTools {
  // Summaries and defs are filled together, one entry each per offered tool, so equal positions
  // mean the same tool. Both go to the reasoning loop.
  std::vector<ToolSummary> summaries;
  std::vector<model::ToolDef> defs;
  // Type by tool name, handed by the invoker to invoke_tool_batch.
  tools::ToolTypes tool_types;
  // The names the invoker accepts. A tool filtered out of the turn is absent here too, so a call
  // to it is refused even if the model makes one.
  std::set<std::string, std::less<>> available;
};

// Takes the names by value because it may append to them; the agent's own list stays as loaded.
std::expected<OfferedTools, OVRAError> offer_tools(std::vector<std::string> names, bool read_only) {
  // The sleep tool is added to the agent's list when it is not there already, so even an agent
  // with no tools asks for it. Its row must exist in ovra.tools, or the check below fails the
  // turn.
  if (std::find(names.begin(), names.end(), "sleep") == names.end()) names.push_back("sleep");
  auto rows = load_tools(names);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Runs over the full list before the read-only filter, so an unknown name fails a read-only turn
  // as well. It also guarantees that the find in the next loop hits.
  for (const auto& name : names)
    if (!rows->contains(name))
      return std::unexpected(OVRAError(error::InvalidParameters{std::format("agent references unknown tool '{}'", name)}));
  OfferedTools out;
  for (const auto& name : names) {
    const tools::ToolRow& row = rows->find(name)->second;
    // A read-only turn keeps a tool only if its row is marked read_only and its type is not
    // mcp_tool. An mcp_tool marked read_only is therefore still left out, and so is any tool not
    // marked.
    if (read_only && (!row.read_only || row.tool_type == "mcp_tool")) continue;
    out.tool_types.insert_or_assign(row.name, row.tool_type);
    json::Value descriptor = tools::tool_row_to_mcp_descriptor(row);
    out.summaries.push_back({row.name, row.description.value_or(std::string())});
    // A descriptor without an inputSchema gives the model null parameters; the tool is still
    // offered.
    json::Value parameters = descriptor.is_object() && descriptor.contains("inputSchema") ? descriptor["inputSchema"]
                                                                                          : json::Value(nullptr);
    out.defs.push_back({"function", {row.name, row.description, std::move(parameters)}});
    out.available.insert(row.name);
  }
  return out;
}

// The model's calls leave from the pool's threads under the egress rule of the model's
// registration, as the model functions' calls do; tools and records stay on the backend thread.
class PooledAdapter final : public model::TooledLanguageAdapter {
 public:
  // Takes over the inner adapter; the flag is fixed for the life of the wrapper.
  PooledAdapter(std::unique_ptr<model::TooledLanguageAdapter> inner, bool refuse_local)
      : inner_(std::move(inner)), refuse_local_(refuse_local) {}

  // Runs on the backend thread and hands only the inner call to the pool. Settings are refreshed
  // before the hand-off and interrupts are checked after it, so neither of these steps happens on
  // a pool thread.
  model::ModelResult<std::vector<model::TooledResponse>> perform_batch(std::span<const model::TooledPrompt> prompts,
                                                                       const model::InferenceConfig* config) const override {
    settings::refresh_active();
    auto pool = runtime::threading::get_thread_pool();
    const bool refuse_local = refuse_local_;
    // The lambda captures locals and parameters by reference. That holds because install gives
    // back the call's result, so the lambda has finished before this frame goes on.
    auto result = pool->install([&]() {
      // Built inside the lambda so that the rule is set on the side that makes the call and lasts
      // exactly as long as it.
      runtime::egress::LocalAddressScope scope(refuse_local);
      return inner_->perform_batch(prompts, config);
    });
    // A cancel that stopped the call comes back as its error; it ends the statement here instead
    // of being recorded as the model's failure.
    pg::check_for_interrupts();
    return result;
  }

 private:
  std::unique_ptr<model::TooledLanguageAdapter> inner_;
  // True when the model's registration is not superuser_chosen.
  bool refuse_local_;
};

// Stands between the loop and invoke_tool_batch. Each call gets one slot at its own position, and
// calls to tools outside the offered set are answered with an error without being run.
class SpiToolInvoker final : public ToolInvoker {
 public:
  // The set and the map are kept as references, so the OfferedTools they come from must live as
  // long as the invoker; the role is copied in.
  SpiToolInvoker(const std::set<std::string, std::less<>>& available, const tools::ToolTypes& tool_types,
                 std::optional<std::string> role)
      : available_(available), tool_types_(tool_types), role_(std::move(role)) {}

  std::vector<std::expected<json::Value, std::string>> invoke_batch(std::span<const model::ToolCall> calls) override {
    // Slots start as JSON null and are overwritten by position. For calls a, x, b with x not
    // offered, kept_at is {0, 2}: results 0 and 1 go to slots 0 and 2, and slot 1 keeps its
    // refusal.
    std::vector<std::expected<json::Value, std::string>> slots(calls.size(), json::Value());
    std::vector<std::size_t> kept_at;
    std::vector<model::ToolCall> kept;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (!available_.contains(calls[i].name)) {
        slots[i] = std::unexpected(std::format("tool '{}' is not available to this agent", calls[i].name));
        continue;
      }
      kept_at.push_back(i);
      kept.push_back(calls[i]);
    }
    // With every call refused, or none given, there is nothing to run.
    if (kept.empty()) return slots;
    auto results = tools::invoke_tool_batch(kept, tool_types_, role_);
    // Bounded by both lengths, so a shorter result list is never read past its end.
    for (std::size_t k = 0; k < kept_at.size() && k < results.size(); ++k) {
      // Only the message of a tool's error is passed on; the loop sees text, not the kind of
      // error.
      if (results[k])
        slots[kept_at[k]] = std::move(*results[k]);
      else
        slots[kept_at[k]] = std::unexpected(results[k].error().message());
    }
    return slots;
  }

 private:
  const std::set<std::string, std::less<>>& available_;
  const tools::ToolTypes& tool_types_;
  std::optional<std::string> role_;
};

// A failed query and an SQL NULL both give nullopt. Callers must choose a fallback or stop, as
// agent_converse_inner does for the user name and the conversation id.
std::optional<std::string> one_text(const char* sql) {
  auto value = spi_get_one_readonly<std::string>(sql);
  if (!value) return std::nullopt;
  return *value;
}

// Both ids are UUIDs in text form, made before either insert so that the task row can name its
// prompt's action in advance.
struct TaskIds {
  std::string task_id, request_action_id;
};

// The deadline counts from now(), the start of the transaction, while the other times use
// clock_timestamp(), the actual time. With 300 seconds, a task inserted one minute into its
// transaction has four minutes left.
constexpr const char* insert_task =
    "INSERT INTO ovra_internal.agent_task_queue (id, conversation_id, status, agent_id, role, request_action_id,"
    " blocking, timeout_at, created_at, updated_at)"
    " VALUES ($1::pg_catalog.uuid, $2::pg_catalog.uuid, 'IN_PROGRESS', $3::pg_catalog.uuid, $4, $5::pg_catalog.uuid,"
    " true, pg_catalog.now() OPERATOR(pg_catalog.+) pg_catalog.make_interval(secs => $6),"
    " pg_catalog.clock_timestamp(), pg_catalog.clock_timestamp())";

// The prompt is complete as soon as it is written, so it goes in as SUCCESS with completed_at set,
// under a sequence_id of its own.
constexpr const char* insert_user_prompt =
    "INSERT INTO ovra_internal.action_log (id, task_id, conversation_id, agent_id, role, status, action_type,"
    " request_payload, sequence_id, timeout_at, created_at, updated_at, completed_at)"
    " VALUES ($1::pg_catalog.uuid, $2::pg_catalog.uuid, $3::pg_catalog.uuid, $4::pg_catalog.uuid, $5, 'SUCCESS',"
    " 'user_prompt', $6::pg_catalog.jsonb, pg_catalog.gen_random_uuid(), pg_catalog.clock_timestamp(),"
    " pg_catalog.clock_timestamp(), pg_catalog.clock_timestamp(), pg_catalog.clock_timestamp())";

// Writes the IN_PROGRESS task and then its prompt. The returned ids tie the later steps to them:
// task_id goes to the action recorder and to finalize_task.
std::expected<TaskIds, OVRAError> create_task_and_log_user_prompt(const AgentConfig& agent, std::string_view conversation_id,
                                                                  std::string_view role, std::string prompt,
                                                                  std::string user) {
  auto ids = spi_get_two_with_args_readonly<std::string, std::string>(
      "SELECT pg_catalog.gen_random_uuid()::pg_catalog.text, pg_catalog.gen_random_uuid()::pg_catalog.text", {});
  if (!ids) return std::unexpected(OVRAError(std::move(ids.error())));
  if (!ids->first) return std::unexpected(OVRAError(error::Generic{"failed to generate task id"}));
  if (!ids->second) return std::unexpected(OVRAError(error::Generic{"failed to generate action id"}));
  TaskIds out{std::move(*ids->first), std::move(*ids->second)};
  pg::Spi spi;
  {
    const pg::SpiParam params[] = {{TEXTOID, pg::text_datum(out.task_id)},
                                   {TEXTOID, pg::text_datum(conversation_id)},
                                   {TEXTOID, pg::text_datum(agent.id)},
                                   {TEXTOID, pg::text_datum(role)},
                                   {TEXTOID, pg::text_datum(out.request_action_id)},
                                   {INT4OID, Int32GetDatum(agent.timeout_seconds)}};
    if (int rc = spi.execute(insert_task, params); rc < 0) return std::unexpected(spi_failure(rc));
  }
  json::Value payload = to_payload(UserMessage{std::move(prompt), std::move(user)});
  // The jsonb type cannot store U+0000, so such a payload is turned away with a plain message
  // before the conversion is tried.
  if (holds_nul_character(payload)) return std::unexpected(OVRAError(error::Generic{std::string(nul_payload_message)}));
  const pg::SpiParam params[] = {{TEXTOID, pg::text_datum(out.request_action_id)},
                                 {TEXTOID, pg::text_datum(out.task_id)},
                                 {TEXTOID, pg::text_datum(conversation_id)},
                                 {TEXTOID, pg::text_datum(agent.id)},
                                 {TEXTOID, pg::text_datum(role)},
                                 {JSONBOID, pg::value_to_jsonb(payload)}};
  if (int rc = spi.execute(insert_user_prompt, params); rc < 0) return std::unexpected(spi_failure(rc));
  return out;
}

constexpr const char* update_task =
    "UPDATE ovra_internal.agent_task_queue SET status = $1::ovra.task_status, response_action_id = $2::pg_catalog.uuid,"
    " error = $3, completed_at = pg_catalog.clock_timestamp(), updated_at = pg_catalog.clock_timestamp()"
    " WHERE id = $4::pg_catalog.uuid";

// Moves the task out of IN_PROGRESS. A completed turn passes the answer's action id and no error,
// a failed one the reverse.
std::expected<void, OVRAError> finalize_task(std::string_view task_id, TaskStatus status,
                                             const std::optional<std::string>& response_action_id,
                                             const std::optional<std::string>& error) {
  pg::Spi spi;
  // Where a value is absent, the third member marks the parameter as NULL and the Datum(0) beside
  // it is only a filler.
  const pg::SpiParam params[] = {
      {TEXTOID, pg::text_datum(to_string(status))},
      {TEXTOID, response_action_id ? pg::text_datum(*response_action_id) : Datum(0), !response_action_id},
      {TEXTOID, error ? pg::text_datum(*error) : Datum(0), !error},
      {TEXTOID, pg::text_datum(task_id)},
  };
  if (int rc = spi.execute(update_task, params); rc < 0) return std::unexpected(spi_failure(rc));
  return {};
}

constexpr std::string_view conversation_channel = "ovra_agent_conversation";

// PostgreSQL delivers a notification when the transaction commits, so a listener that then reads
// the conversation finds the turn's rows in place. The payload is the conversation id.
std::expected<void, OVRAError> notify_conversation(std::string_view conversation_id) {
  pg::Spi spi;
  const pg::SpiParam params[] = {{TEXTOID, pg::text_datum(conversation_channel)}, {TEXTOID, pg::text_datum(conversation_id)}};
  if (int rc = spi.execute("SELECT pg_catalog.pg_notify($1, $2)", params); rc < 0) return std::unexpected(spi_failure(rc));
  return {};
}

// A recorded turn sets message and conversation_id, a read-only one message alone. A failure sets
// error, with the conversation id if one had been settled by then.
struct TurnRow {
  std::optional<std::string> message, conversation_id, error;
};

TurnRow failed(const OVRAError& error, std::optional<std::string> conversation_id = std::nullopt) {
  return {std::nullopt, std::move(conversation_id), error.message()};
}

// Failures on the way are returned as a row, so the caller's transaction goes on. The exception is
// a task that cannot be closed, which is raised.
TurnRow agent_converse_inner(std::string_view agent_name, std::string_view prompt,
                             std::optional<std::string> conversation_arg, std::optional<bool> read_only_arg,
                             std::optional<json::Value> output_type_arg) {
  auto agent = load_agent(agent_name);
  if (!agent) return failed(agent.error());

  std::vector<OutputField> schema;
  // The stored output type is parsed even when the call brings its own. A given one replaces the
  // stored fields entirely, but a stored one that does not parse fails the turn first.
  if (agent->output_type) {
    auto stored = read_schema(*agent->output_type);
    if (!stored) return failed(stored.error());
    schema = std::move(*stored);
  }
  if (output_type_arg) {
    auto given = read_schema(*output_type_arg);
    if (!given) return failed(given.error());
    schema = std::move(*given);
  }

  bool read_only = false;
  // An explicit argument is taken as it is, false included. Without one, a server in recovery
  // makes the turn read-only, since a standby cannot write; if that query fails, the turn counts
  // as read-write.
  if (read_only_arg) {
    read_only = *read_only_arg;
  } else if (auto standby = spi_get_one_readonly<bool>("SELECT pg_catalog.pg_is_in_recovery()"); standby) {
    read_only = standby->value_or(false);
  }

  // A NULL tools column counts as an empty list.
  auto offered = offer_tools(agent->tools.value_or(std::vector<std::string>{}), read_only);
  if (!offered) return failed(offered.error());

  std::vector<DelegateSummary> delegates;
  if (agent->delegates && !agent->delegates->empty()) {
    auto found = load_delegates(*agent->delegates);
    if (!found) return failed(found.error());
    delegates = std::move(*found);
  }

  auto registered = model_registry::get_model(*agent->model);
  if (!registered) return failed(registered.error());
  const bool refuse_local = !registered->superuser_chosen;
  // The assembler takes the model out of the registration, so registered->model must not be used
  // after this line.
  auto built = model::ModelAssembler::get_tooled_language_adapter(std::move(registered->model));
  if (!built) return failed(OVRAError(std::move(built.error())));
  PooledAdapter adapter(std::move(*built), refuse_local);

  SpiToolInvoker invoker(offered->available, offered->tool_types, agent->role);

  // The conversation argument is not looked at on this path: the loop gets an empty list of
  // earlier actions, and the row carries no conversation id.
  if (read_only) {
    auto outcome = tools::run_discarded_read_only([&]() -> std::expected<ReasoningLoopOutcome, OVRAError> {
      NullActionRecorder recorder;
      auto r = run_reasoning_loop(*agent->instructions, offered->summaries, offered->defs, delegates, prompt, schema, {},
                                  adapter, invoker, recorder);
      // The loop's error is rebuilt as a Generic one to fit the lambda's return type; only its
      // message survives.
      if (!r) return std::unexpected(OVRAError(error::Generic{r.error().message()}));
      return std::move(*r);
    });
    if (!outcome) return failed(outcome.error());
    return {std::move(outcome->answer), std::nullopt, std::nullopt};
  }

  std::string user = one_text("SELECT current_user::pg_catalog.text").value_or(std::string());
  // An agent without a role is recorded under the current user. The name is copied here because
  // user itself is moved into the prompt's payload further down.
  const std::string role = agent->role.value_or(user);

  std::string conversation_id;
  // A given id is used as it stands and need not have any rows yet. One that is not a UUID comes
  // back as an error from the history query.
  if (conversation_arg) {
    conversation_id = std::move(*conversation_arg);
  } else {
    auto generated = one_text("SELECT pg_catalog.gen_random_uuid()::pg_catalog.text");
    if (!generated) return {std::nullopt, std::nullopt, "failed to generate conversation id"};
    conversation_id = std::move(*generated);
  }

  // Read before the new prompt is inserted. The loop receives the prompt as an argument of its
  // own, so reading later could show it the same prompt twice.
  auto history = load_conversation_history(conversation_id);
  if (!history) return failed(history.error(), conversation_id);
  std::vector<LoggedAction> prior = assemble_initial_action_log(*history);
  // The raw rows are done with once the log is assembled. Clearing alone would keep the capacity,
  // so shrink_to_fit asks for the memory back before the loop runs.
  history->clear();
  history->shrink_to_fit();

  // The user name is moved away here; role already holds its own copy.
  auto ids = create_task_and_log_user_prompt(*agent, conversation_id, role, std::string(prompt), std::move(user));
  if (!ids) return failed(ids.error(), conversation_id);

  SpiActionRecorder recorder(ids->task_id, conversation_id, agent->id, role);
  auto outcome = run_reasoning_loop(*agent->instructions, offered->summaries, offered->defs, delegates, prompt, schema,
                                    std::move(prior), adapter, invoker, recorder);

  TurnRow row;
  row.conversation_id = conversation_id;
  // Starts out as success and is overwritten in both branches.
  std::expected<void, OVRAError> finalized;
  if (outcome) {
    finalized = finalize_task(ids->task_id, TaskStatus::Complete, outcome->answer_action_id, std::nullopt);
    row.message = std::move(outcome->answer);
  } else {
    // Set before the task is closed, because the same text is stored as the task's error.
    row.error = outcome.error().message();
    finalized = finalize_task(ids->task_id, TaskStatus::Error, std::nullopt, row.error);
  }
  // Raised rather than returned: the error undoes the statement's writes, so a turn whose task
  // could not be closed does not leave it behind as IN_PROGRESS.
  if (!finalized)
    pg::call([&] {
      ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
                      errmsg("failed to finalize agent task %s: %s", ids->task_id.c_str(), finalized.error().message().c_str())));
    });
  (void)notify_conversation(conversation_id);
  return row;
}

}  // namespace

}  // namespace ovra::agents

OVRA_SQL_FUNCTION(agent_converse_wrapper) {
  // Agent name and prompt must be given; the other three arguments may be NULL, and each then
  // stays an empty optional.
  for (int n : {0, 1}) ovra::model_accessors::require_arg(fcinfo, n);
  std::optional<std::string> conversation_id;
  if (!PG_ARGISNULL(2)) conversation_id.emplace(ovra::pg::text_arg(fcinfo, 2));
  std::optional<bool> read_only;
  if (!PG_ARGISNULL(3)) read_only = PG_GETARG_BOOL(3);
  std::optional<ovra::json::Value> output_type;
  if (!PG_ARGISNULL(4)) {
    // An output type that cannot be converted is raised as an error, whereas one that converts but
    // is no valid schema comes back in the row's error column.
    auto value = ovra::pg::jsonb_to_value(PG_GETARG_DATUM(4));
    if (!value)
      return std::unexpected(ovra::pg::ErrorValue(ovra::OVRAError(std::move(value.error()))));
    output_type = std::move(*value);
  }
  // The turn is finished before the tuplestore is made, so an error raised in it leaves no
  // half-built result.
  auto row = ovra::agents::agent_converse_inner(ovra::pg::text_arg(fcinfo, 0), ovra::pg::text_arg(fcinfo, 1),
                                                std::move(conversation_id), read_only, std::move(output_type));
  ovra::pg::Tuplestore rows(fcinfo);
  // The order here is the order of the result's columns: message, conversation id, error.
  const std::optional<std::string>* columns[] = {&row.message, &row.conversation_id, &row.error};
  Datum values[3];
  bool nulls[3];
  for (int i = 0; i < 3; ++i) {
    nulls[i] = !columns[i]->has_value();
    values[i] = nulls[i] ? Datum(0) : ovra::pg::text_datum(**columns[i]);
  }
  rows.put(values, nulls);
  return ovra::pg::Tuplestore::done();
}
