-- block: tool_invocation
-- requires: tools_sql
-- One read-only query, its rows as JSONB objects: the first native tool, and callable from SQL.
-- It runs in a subtransaction with transaction_read_only on that is always rolled back. The query
-- is the caller's own and resolves names by the caller's search_path (the wrapper around it names
-- everything with its schema), so the function keeps that path.

CREATE FUNCTION ovra.run_sql_query(query TEXT) RETURNS SETOF JSONB
  LANGUAGE c VOLATILE STRICT AS 'MODULE_PATHNAME', 'run_sql_query_wrapper';
