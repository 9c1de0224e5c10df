// The raw-parser checks. The parse trees live in a memory context of their own, gone when a check
// returns, so a large statement's trees do not stay with the caller's statement.
#include "sql_check/sql_check.hpp"

#include "common/text/unicode.hpp"
#include "tools/statement_text.hpp"

#include "pg/guard.hpp"

extern "C" {
#include "nodes/nodeFuncs.h"
#include "nodes/parsenodes.h"
#include "parser/parser.h"
#include "tcop/utility.h"
}

#include <format>
#include <vector>

namespace ovra::sql_check {

namespace {

OVRAError invalid(std::string text) { return error::InvalidParameters{std::move(text)}; }

class ParseMemory {
 public:
  ParseMemory()
      : context_(pg::call([] { return AllocSetContextCreate(CurrentMemoryContext, "ovra sql check", ALLOCSET_DEFAULT_SIZES); })) {}
  ~ParseMemory() { MemoryContextDelete(context_); }
  ParseMemory(const ParseMemory&) = delete;
  ParseMemory& operator=(const ParseMemory&) = delete;
  MemoryContext get() const { return context_; }

 private:
  MemoryContext context_;
};

// A syntax error's position counts in the checked text, not in the client's statement that called
// the check, as for any statement a function runs.
void position_in_checked_text(void* text) {
  const int position = geterrposition();
  if (position <= 0) return;
  errposition(0);
  internalerrposition(position);
  internalerrquery(static_cast<const char*>(text));
}

// The raw statements of `text`, parsed into `memory`. A syntax error is raised by the server.
std::vector<RawStmt*> parse(const std::string& text, const ParseMemory& memory) {
  const char* sql = text.c_str();
  MemoryContext context = memory.get();
  List* parsed = pg::call([sql, context] {
    ErrorContextCallback callback{error_context_stack, position_in_checked_text, const_cast<char*>(sql)};
    error_context_stack = &callback;
    MemoryContext caller = MemoryContextSwitchTo(context);
    List* statements = raw_parser(sql, RAW_PARSE_DEFAULT);
    MemoryContextSwitchTo(caller);
    error_context_stack = callback.previous;
    return statements;
  });
  std::vector<RawStmt*> statements;
  ListCell* cell;
  foreach (cell, parsed)
    statements.push_back(lfirst_node(RawStmt, cell));
  return statements;
}

// None where the server has no name for the node's command.
std::optional<std::string_view> command_tag_name(Node* node) {
  return pg::call([node]() -> std::optional<std::string_view> {
    const CommandTag tag = CreateCommandTag(node);
    if (tag == CMDTAG_UNKNOWN) return std::nullopt;
    return GetCommandTagName(tag);
  });
}

bool is_invocable(Node* node) {
  switch (nodeTag(node)) {
    case T_SelectStmt:
    case T_InsertStmt:
    case T_UpdateStmt:
    case T_DeleteStmt:
    case T_MergeStmt:
      return true;
    default:
      return false;
  }
}

// Statements of these kinds write nothing themselves; what they hold may.
bool is_read_only_label(std::string_view label) {
  const std::string folded = text::ascii_lower(label);
  return folded == "select" || folded == "explain" || folded == "copy to" || folded == "prepare";
}

std::optional<OVRAError> refuse_nul(std::string_view sql) {
  if (sql.find('\0') == std::string_view::npos) return std::nullopt;
  return invalid("SQL statement contains a NUL byte");
}

// Called by the server's walker of raw parse trees: plain C, nothing with a destructor. Stops at the
// first part that writes or locks, which leaves `*found` set.
bool find_writing_part(Node* node, void* found) {
  if (node == nullptr) return false;
  if (IsA(node, SelectStmt)) {
    const auto* select = reinterpret_cast<SelectStmt*>(node);
    if (select->lockingClause != NIL || select->intoClause != nullptr) return *static_cast<bool*>(found) = true;
  } else if (IsA(node, CommonTableExpr)) {
    Node* query = reinterpret_cast<CommonTableExpr*>(node)->ctequery;
    if (query != nullptr && !IsA(query, SelectStmt)) return *static_cast<bool*>(found) = true;
  }
  return raw_expression_tree_walker(node, find_writing_part, found);
}

}  // namespace

std::expected<std::string, OVRAError> validate_invocable_as_tool(std::string_view sql) {
  if (auto refused = refuse_nul(sql)) return std::unexpected(std::move(*refused));
  const std::string text(sql);
  ParseMemory memory;
  const auto statements = parse(text, memory);
  if (statements.empty()) return std::unexpected(invalid("tool statement must not be empty"));
  if (statements.size() > 1)
    return std::unexpected(invalid(std::format("tool statement must be exactly one query, found {}", statements.size())));
  const RawStmt* statement = statements.front();
  if (is_invocable(statement->stmt)) return tools::trimmed_statement_text(text, statement->stmt_location, statement->stmt_len);
  return std::unexpected(invalid(std::format(
      "'{}' statements cannot be used as a tool \u2014 only SELECT, INSERT, UPDATE, DELETE, and MERGE statements are invocable",
      command_tag_name(statement->stmt).value_or("unknown"))));
}

std::expected<std::optional<std::string>, OVRAError> find_write_command_tag(std::string_view sql) {
  if (auto refused = refuse_nul(sql)) return std::unexpected(std::move(*refused));
  const std::string text(sql);
  ParseMemory memory;
  std::vector<Node*> work;
  for (RawStmt* statement : parse(text, memory)) work.push_back(statement->stmt);

  ListCell* cell;
  while (!work.empty()) {
    Node* node = work.back();
    work.pop_back();
    if (node == nullptr) continue;
    std::string label(command_tag_name(node).value_or(""));
    switch (nodeTag(node)) {
      case T_SelectStmt: {
        const auto* select = reinterpret_cast<SelectStmt*>(node);
        if (select->lockingClause != NIL)
          label = "SELECT FOR UPDATE";
        else if (select->intoClause != nullptr)
          label = "SELECT INTO";
        if (select->withClause != nullptr)
          foreach (cell, select->withClause->ctes)
            work.push_back(lfirst_node(CommonTableExpr, cell)->ctequery);
        break;
      }
      case T_CopyStmt: {
        const auto* copy = reinterpret_cast<CopyStmt*>(node);
        label = copy->is_from ? "COPY FROM" : copy->is_program ? "COPY TO PROGRAM" : copy->filename ? "COPY TO FILE" : "COPY TO";
        work.push_back(copy->query);
        break;
      }
      case T_ExplainStmt: {
        // The option's value is not looked at: ANALYZE false counts too.
        foreach (cell, reinterpret_cast<ExplainStmt*>(node)->options)
          if (text::ascii_lower(lfirst_node(DefElem, cell)->defname) == "analyze") label = "EXPLAIN ANALYZE";
        break;
      }
      case T_PrepareStmt:
        work.push_back(reinterpret_cast<PrepareStmt*>(node)->query);
        break;
      default:
        break;
    }
    if (!is_read_only_label(label)) return label;
  }
  return std::nullopt;
}

std::expected<bool, OVRAError> is_single_read_query(std::string_view sql) {
  if (auto refused = refuse_nul(sql)) return std::unexpected(std::move(*refused));
  const std::string text(sql);
  ParseMemory memory;
  const auto statements = parse(text, memory);
  if (statements.size() != 1 || !IsA(statements.front()->stmt, SelectStmt)) return false;
  Node* statement = statements.front()->stmt;
  bool writes = false;
  pg::call([statement, &writes] { (void)find_writing_part(statement, &writes); });
  return !writes;
}

}  // namespace ovra::sql_check
