-- block: mcp_sql
-- requires: tools_sql
-- MCP servers: registering one lists the tools it advertises into the cache; a refresh lists them
-- again. A refresh reads the stored headers, which its caller cannot, so it runs as its owner; it
-- sends them only to the stored URL, which only the server's owner may change.

CREATE FUNCTION ovra.import_mcp_tools(name TEXT, url TEXT, transport TEXT DEFAULT 'streamable_http',
                                      headers JSONB DEFAULT NULL, tool_filter TEXT[] DEFAULT NULL) RETURNS TEXT
  LANGUAGE c VOLATILE SET search_path = pg_catalog, pg_temp AS 'MODULE_PATHNAME', 'import_mcp_tools_wrapper';

CREATE FUNCTION ovra.refresh_mcp_tools(name TEXT) RETURNS INT
  LANGUAGE c VOLATILE STRICT SECURITY DEFINER SET search_path = pg_catalog, pg_temp
  AS 'MODULE_PATHNAME', 'refresh_mcp_tools_wrapper';
