-- MCP servers without a network: the import's argument checks (before any request), refresh of an
-- unknown server, an unreachable server, and the batch's MCP calls whose resolution fails.
\set SHOW_CONTEXT never
CREATE EXTENSION IF NOT EXISTS ovra_test CASCADE;

-- Each refused import, in the order the checks run.
SELECT ovra.import_mcp_tools('  ', 'http://127.0.0.1:9/mcp');
SELECT ovra.import_mcp_tools('s', ' ');
SELECT ovra.import_mcp_tools('s', 'http://127.0.0.1:9/mcp', 'SSE');
SELECT ovra.import_mcp_tools('s', 'http://user:pw@127.0.0.1:9/mcp');
SELECT ovra.import_mcp_tools('s', 'http://token@127.0.0.1:9/mcp');
SELECT ovra.import_mcp_tools('s', 'http://127.0.0.1:9/mcp', headers => '{"X-B": "2", "X-A": 1}');
SELECT ovra.import_mcp_tools('s', 'http://127.0.0.1:9/mcp', headers => 'null');
SELECT ovra.import_mcp_tools('s', 'http://127.0.0.1:9/mcp', headers => '["X-A"]');
SELECT ovra.import_mcp_tools(NULL, 'http://127.0.0.1:9/mcp');
-- Nothing listens on the discard port: message B, the URL shown without its query string.
DO $$
BEGIN
  PERFORM ovra.import_mcp_tools('s', 'http://127.0.0.1:9/mcp?key=secret');
EXCEPTION WHEN OTHERS THEN
  RAISE NOTICE 'connect message: %', SQLERRM ~ '^Failed to connect: "http://127.0.0.1:9/mcp": ' AND SQLERRM !~ 'secret';
END
$$;
SELECT count(*) AS servers FROM ovra.mcp_registry;
SELECT ovra.refresh_mcp_tools('nobody');

-- A registered server whose stored headers hold a number fails before any request; a typed call of
-- a tool that is not cached keeps its unwrapped error, an untyped one is wrapped once.
INSERT INTO ovra.mcp_registry (name, url, headers) VALUES ('numbers', 'http://127.0.0.1:9/mcp', '{"X-A": 1}');
INSERT INTO ovra_internal.mcp_tool_cache (mcp_server_name, tool_name) VALUES ('numbers', 'counted');
SELECT jsonb_pretty(ovra_test.invoke_tool_batch(
  '[{"name": "counted", "arguments": {}}, {"name": "absent", "arguments": {}}, {"name": "absent", "arguments": {}}]',
  '{"counted": "mcp_tool", "absent": "mcp_tool"}', NULL));
SELECT ovra_test.invoke_tool_batch('[{"name": "absent", "arguments": {}}]', '{}', NULL);
SELECT ovra.refresh_mcp_tools('numbers');
-- Without headers the call is sent, and the closed port is the call's connect error.
UPDATE ovra.mcp_registry SET headers = NULL WHERE name = 'numbers';
INSERT INTO ovra_internal.mcp_tool_cache (mcp_server_name, tool_name) VALUES ('numbers', 'counted');
SELECT r->0->>'error' ~ '^Tool error: Failed to connect: "http://127.0.0.1:9/mcp": ' AS connect_error
FROM ovra_test.invoke_tool_batch('[{"name": "counted", "arguments": {}}]', '{"counted": "mcp_tool"}', NULL) r;
SELECT ovra.delete_tool('numbers');
