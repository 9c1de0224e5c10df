// The MCP server registry's functions: import_mcp_tools registers a server and caches the tools it
// advertises, refresh_mcp_tools lists them again. The exchange runs before anything is written, so
// a failed or cancelled one leaves the registry as it was.
#include "common/text/unicode.hpp"
#include "error.hpp"
#include "settings.hpp"
#include "tools/mcp/client.hpp"

#include "common/json/text.hpp"
#include "model_accessors/arrays.hpp"
#include "pg/datum.hpp"
#include "pg/interrupts.hpp"
#include "pg/jsonb.hpp"
#include "pg/report.hpp"
#include "pg/spi.hpp"
#include "pg/spi_error.hpp"

extern "C" {
#include "catalog/pg_type_d.h"
#include "miscadmin.h"
#include "utils/acl.h"
}

#include <format>

namespace {

namespace mcp = ovra::tools::mcp;
namespace err = ovra::error;
using ovra::OVRAError;

OVRAError invalid(std::string text) { return err::InvalidParameters{std::move(text)}; }
OVRAError spi_failure(int rc) { return OVRAError(ovra::pg::SpiError::result(SPI_result_code_string(rc))); }

// For statements whose rows are not needed. SPI reports failure as a negative code; a server error
// raised by the statement does not come back this way.
std::expected<void, OVRAError> run(ovra::pg::Spi& spi, const char* sql, std::span<const ovra::pg::SpiParam> params = {}) {
  if (int rc = spi.execute(sql, params); rc < 0) return std::unexpected(spi_failure(rc));
  return {};
}

// One exchange under the allow-list in force now; a server chosen by a role that is not a superuser
// does not reach the server's own networks when no list is set. A cancel that stopped it is raised.
std::expected<std::vector<mcp::McpToolDescriptor>, OVRAError> fetch(std::string_view url, const mcp::HeaderPairs& headers,
                                                                    bool refuse_local) {
  ovra::settings::refresh_active();
  // The lambda ends the address scope as soon as the client is built, so the setting does not
  // extend over the exchange below.
  std::expected<ovra::runtime::egress::EgressBlockingClient, std::string> client = [&] {
    ovra::runtime::egress::LocalAddressScope scope(refuse_local);
    return mcp::build_client();
  }();
  if (!client) return std::unexpected(OVRAError(err::Generic{std::move(client.error())}));
  auto tools = mcp::list_tools(*client, url, headers);
  // Polled before the result is examined, otherwise a cancelled exchange would be reported as a
  // failure of the MCP server.
  ovra::pg::check_for_interrupts();
  if (!tools) return std::unexpected(OVRAError(err::Generic{std::move(tools.error())}));
  return std::move(*tools);
}

// Replaces the cached tools of `server` by `tools`. Under the tool-names lock, so that a concurrent
// registration of the same name waits and then sees this one; every name is tested against the
// other servers before anything is written.
std::expected<void, OVRAError> cache_mcp_tools(ovra::pg::Spi& spi, std::string_view server,
                                               const std::vector<mcp::McpToolDescriptor>& tools) {
  // The lock belongs to the transaction and is held until it ends, so a waiting registration goes
  // on only when this one has committed or rolled back. It must be taken before the name test, or
  // two servers could both pass the test with the same tool.
  if (auto locked = run(spi, "SELECT pg_advisory_xact_lock(hashtext('ovra'), hashtext('tool_names'))"); !locked)
    return locked;
  ovra::json::Value rows = ovra::json::Value::array();
  for (const auto& tool : tools) {
    // A missing description or schema is left out of the object instead of being stored as JSON
    // null; the extraction operators in the INSERT then give SQL NULL for it.
    ovra::json::Value row = {{"name", tool.name}};
    if (tool.description) row["description"] = *tool.description;
    if (tool.inputSchema) row["inputSchema"] = *tool.inputSchema;
    rows.push_back(std::move(row));
  }
  // The whole list travels as one jsonb parameter, so the name test and the INSERT each need a
  // single statement however many tools there are.
  const ovra::pg::SpiParam params[] = {{TEXTOID, ovra::pg::text_datum(server)}, {JSONBOID, ovra::pg::value_to_jsonb(rows)}};
  // The server's own cached rows are excluded, so a refresh does not collide with itself:
  // refreshing server a with tool x passes when x is cached for a and fails when it is cached for
  // b. The first clash in advertised order is the one reported. It runs read-write, which at READ
  // COMMITTED takes a new snapshot after the lock and so sees what the previous holder committed.
  const int rc = spi.execute(
      "SELECT t.value OPERATOR(pg_catalog.->>) 'name', c.mcp_server_name"
      " FROM pg_catalog.jsonb_array_elements($2) WITH ORDINALITY AS t(value, n)"
      " JOIN ovra_internal.mcp_tool_cache c ON c.tool_name OPERATOR(pg_catalog.=) (t.value OPERATOR(pg_catalog.->>) 'name')"
      " WHERE c.mcp_server_name OPERATOR(pg_catalog.<>) $1 ORDER BY t.n LIMIT 1",
      params, false, 1);
  if (rc < 0) return std::unexpected(spi_failure(rc));
  if (spi.rows() > 0)
    return std::unexpected(err::Generic{std::format(
        "tool '{}' is already provided by MCP server '{}'; tool names must be unique across all MCP servers (use tool_filter to exclude it)",
        spi.text(0, 1).value_or(""), spi.text(0, 2).value_or(""))});
  // Clears the old set first, so tools that the server has stopped advertising disappear. Only the
  // first parameter is passed, since the statement uses no other.
  if (auto deleted = run(spi, "DELETE FROM ovra_internal.mcp_tool_cache WHERE mcp_server_name OPERATOR(pg_catalog.=) $1",
                         std::span(params, 1));
      !deleted)
    return deleted;
  // An empty list inserts nothing and leaves the server without cached tools. All rows of one run
  // share the same cached_at, because now() is the start time of the transaction.
  return run(spi,
             "INSERT INTO ovra_internal.mcp_tool_cache (mcp_server_name, tool_name, description, input_schema, cached_at)"
             " SELECT $1, t.value OPERATOR(pg_catalog.->>) 'name', t.value OPERATOR(pg_catalog.->>) 'description',"
             " t.value OPERATOR(pg_catalog.->) 'inputSchema', pg_catalog.now()"
             " FROM pg_catalog.jsonb_array_elements($2) WITH ORDINALITY AS t(value, n) ORDER BY t.n",
             params);
}

// The two layers mean different things: an error is a value that cannot be converted, an inner
// nullopt is an SQL NULL argument. A jsonb holding the JSON literal null is not an SQL NULL and
// comes back as a value.
std::expected<std::optional<ovra::json::Value>, OVRAError> jsonb_arg(FunctionCallInfo fcinfo, int n) {
  if (PG_ARGISNULL(n)) return std::nullopt;
  auto value = ovra::pg::jsonb_to_value(PG_GETARG_DATUM(n));
  if (!value) return std::unexpected(invalid(value.error().message()));
  return std::optional<ovra::json::Value>(std::move(*value));
}

std::string no_tools_message(std::string_view name, std::string_view url) {
  return std::format("MCP server '{}' at \"{}\" advertised no tools matching the given tool_filter", name, mcp::shown_url(url));
}

std::expected<std::string, OVRAError> import_mcp_tools(FunctionCallInfo fcinfo) {
  const std::string_view name = ovra::pg::text_arg(fcinfo, 0);
  const std::string_view url = ovra::pg::text_arg(fcinfo, 1);
  const std::string_view transport = ovra::pg::text_arg(fcinfo, 2);
  // Trimming serves only the emptiness test. The registry stores the argument as given, so a name
  // with spaces around it keeps them and must be written that way later.
  if (ovra::text::trim_unicode(name).empty()) return std::unexpected(invalid("MCP server name must not be empty"));
  if (ovra::text::trim_unicode(url).empty()) return std::unexpected(invalid("MCP server url must not be empty"));
  if (transport != "streamable_http" && transport != "sse")
    return std::unexpected(invalid(std::format("invalid MCP transport '{}': expected 'streamable_http' or 'sse'", transport)));
  // Every member reads the registry's URLs: a credential belongs in the headers, which they cannot.
  if (mcp::url_has_user_info(url))
    return std::unexpected(invalid("MCP server url must not hold a user name or password; pass credentials in headers"));

  ovra::pg::Spi spi;
  const ovra::pg::SpiParam named[] = {{TEXTOID, PG_GETARG_DATUM(0)}};
  // Asked before the exchange, so a name already taken fails without contacting the server.
  int rc = spi.execute("SELECT EXISTS (SELECT FROM ovra.mcp_registry WHERE name OPERATOR(pg_catalog.=) $1)", named, false, 1);
  if (rc < 0) return std::unexpected(spi_failure(rc));
  bool is_null = false;
  // SELECT EXISTS gives exactly one row and its value is not NULL, so the first row can be read
  // without testing the count or is_null.
  const bool exists = DatumGetBool(ovra::pg::call([&] { return SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &is_null); }));
  if (exists) return std::unexpected(err::Generic{std::format("MCP server '{}' already exists", name)});

  // Headers are converted before the exchange, which needs them as pairs; badly formed ones end
  // the import before any request is made.
  auto headers = jsonb_arg(fcinfo, 3);
  if (!headers) return std::unexpected(std::move(headers.error()));
  auto pairs = mcp::header_pairs_from_json(*headers);
  if (!pairs) return std::unexpected(invalid(std::move(pairs.error())));
  // Stays empty for a NULL argument, which differs from an empty array: that one gives a filter
  // with no names in it.
  std::optional<std::vector<std::string>> filter;
  if (!PG_ARGISNULL(4)) filter = ovra::model_accessors::text_array_arg(fcinfo, 4);

  // The row's owner is the session's user; so is the choice of its URL.
  const bool refuse_local = !ovra::pg::call([] { return superuser_arg(GetSessionUserId()); });
  auto tools = fetch(url, *pairs, refuse_local);
  if (!tools) return std::unexpected(std::move(tools.error()));
  auto kept = mcp::apply_tool_filter(std::move(*tools), filter);
  // An import that keeps no tools is an error and registers nothing. A refresh differs: there an
  // empty result clears the cache and returns 0.
  if (kept.empty()) return std::unexpected(err::Generic{no_tools_message(name, url)});

  // The original arguments are stored, not the converted pairs and filter, so a refresh starts
  // from the same values. For a NULL argument the Datum is only a placeholder and the third member
  // marks it as null.
  const ovra::pg::SpiParam row[] = {
      {TEXTOID, PG_GETARG_DATUM(0)},
      {TEXTOID, PG_GETARG_DATUM(1)},
      {TEXTOID, PG_GETARG_DATUM(2)},
      {JSONBOID, PG_ARGISNULL(3) ? Datum(0) : PG_GETARG_DATUM(3), PG_ARGISNULL(3)},
      {TEXTARRAYOID, PG_ARGISNULL(4) ? Datum(0) : PG_GETARG_DATUM(4), PG_ARGISNULL(4)},
  };
  if (auto inserted = run(spi,
                          "INSERT INTO ovra.mcp_registry (name, url, transport, headers, tool_filter)"
                          " VALUES ($1, $2, $3, $4, $5)",
                          row);
      !inserted)
    return std::unexpected(std::move(inserted.error()));
  // A clash of tool names is found only here, after the registry row has been inserted. Nothing in
  // this function deletes that row again, so its removal depends on the returned error being
  // raised and rolling the insert back.
  if (auto cached = cache_mcp_tools(spi, name, kept); !cached) return std::unexpected(std::move(cached.error()));
  return std::string(name);
}

// Repeats the exchange with the URL, headers, filter and owner stored at registration, replaces
// the cached tools and returns how many were kept.
std::expected<int, OVRAError> refresh_mcp_tools(std::string_view name) {
  ovra::pg::Spi spi;
  const ovra::pg::SpiParam named[] = {{TEXTOID, ovra::pg::text_datum(name)}};
  // The filter is selected as jsonb so that it can be read as text and parsed: an array of a and b
  // arrives as ["a", "b"], which avoids taking apart the array's own text form.
  int rc = spi.execute(
      "SELECT r.url, pg_catalog.to_jsonb(r.tool_filter), r.owner_role FROM ovra.mcp_registry r"
      " WHERE r.name OPERATOR(pg_catalog.=) $1",
      named, false, 1);
  if (rc < 0) return std::unexpected(spi_failure(rc));
  if (spi.rows() == 0) return std::unexpected(err::Generic{std::format("MCP server '{}' not found", name)});
  // All three columns are copied before the header query below replaces the SPI result.
  const std::string url = spi.text(0, 1).value_or("");
  const std::optional<std::string> filter_text = spi.text(0, 2);
  const std::optional<std::string> owner = spi.text(0, 3);

  rc = spi.execute("SELECT ovra_internal.get_mcp_server_headers($1)", named, false, 1);
  if (rc < 0) return std::unexpected(spi_failure(rc));
  std::optional<ovra::json::Value> headers;
  // No row and a NULL value both leave headers empty, the same as a server registered without any.
  if (spi.rows() > 0)
    if (auto text = spi.text(0, 1)) {
      auto parsed = ovra::json::parse(*text);
      // A fixed message, so the header text that failed to parse is not repeated in the error.
      if (!parsed) return std::unexpected(invalid("MCP headers must be a JSON object of string values"));
      headers = std::move(*parsed);
    }
  auto pairs = mcp::header_pairs_from_json(headers);
  if (!pairs) return std::unexpected(invalid(std::move(pairs.error())));
  std::optional<std::vector<std::string>> filter;
  if (filter_text) {
    auto parsed = ovra::json::parse(*filter_text);
    if (parsed && parsed->is_array()) {
      // Makes the filter present even when the array is empty, so an empty stored filter stays
      // distinct from a NULL one. A NULL element arrives as JSON null and is skipped by the string
      // test below.
      filter.emplace();
      for (const auto& n : *parsed)
        if (n.is_string()) filter->push_back(n.get<std::string>());
    }
  }
  // Decided by the stored owner and not by whoever runs the refresh: a superuser refreshing a
  // server owned by an ordinary role is still refused local addresses. A missing owner, or a name
  // that no longer matches a role, is refused as well.
  const bool refuse_local = !(owner && ovra::pg::call([&] {
    const Oid oid = get_role_oid(owner->c_str(), true);
    return OidIsValid(oid) && superuser_arg(oid);
  }));
  auto tools = fetch(url, *pairs, refuse_local);
  if (!tools) return std::unexpected(std::move(tools.error()));
  auto kept = mcp::apply_tool_filter(std::move(*tools), filter);
  if (auto cached = cache_mcp_tools(spi, name, kept); !cached) return std::unexpected(std::move(cached.error()));
  return static_cast<int>(kept.size());
}

}  // namespace

OVRA_SQL_FUNCTION(import_mcp_tools_wrapper) {
  // Name, url and transport are read as text without a null test in import_mcp_tools, so they are
  // checked first. Arguments 3 and 4, the headers and the filter, may be NULL and are handled
  // there.
  for (int n : {0, 1, 2}) ovra::model_accessors::require_arg(fcinfo, n);
  return ovra::pg::to_sql_result(import_mcp_tools(fcinfo).transform(ovra::pg::text_datum));
}

OVRA_SQL_FUNCTION(refresh_mcp_tools_wrapper) {
  // The count becomes a Datum only on success; transform passes an error through unchanged.
  return ovra::pg::to_sql_result(refresh_mcp_tools(ovra::pg::text_arg(fcinfo, 0)).transform([](int n) { return Int32GetDatum(n); }));
}
