-- The tools hub's registries: the native catalogue, the builders, SQL tools with every edge of
-- create_sql_tool and delete_tool, the MCP tool cache and its freshness, reserved names, members'
-- rights and owners, and the raw-parser statement checks.
\set SHOW_CONTEXT never
CREATE EXTENSION IF NOT EXISTS ovra_test CASCADE;

-- The native catalogue, in order, with each parameter's name and display type.
SELECT n, t.name, t.read_only,
       (SELECT string_agg((p->>'name') || ' ' || (p->>'type'), ', ') FROM jsonb_array_elements(t.params) p) AS params
FROM ovra.list_native_tools() WITH ORDINALITY AS t(name, description, tool_type, params, read_only, execution_role, n)
ORDER BY n;
SELECT count(*) AS tools, bool_and(tool_type = 'native_tool') AS native, bool_and(execution_role IS NULL) AS no_role
FROM ovra.list_native_tools();
SELECT name, params FROM ovra.list_native_tools() WHERE name IN ('get_pipeline', 'search_pipelines', 'list_models')
ORDER BY name;
SELECT p FROM ovra.list_native_tools() t, jsonb_array_elements(t.params) p WHERE t.name = 'write_volume_data';
-- Views show no cast and no default.
SELECT DISTINCT k FROM ovra.list_native_tools() t, jsonb_array_elements(t.params) p, jsonb_object_keys(p) k ORDER BY k;

-- The builders.
CREATE TEMP TABLE builder_call (n serial, stmt text);
INSERT INTO builder_call (stmt) VALUES
  ($$SELECT ovra.param('q', 'text')::text$$),
  ($$SELECT ovra.param('kind', 'text', 'The kind.', ARRAY['a', 'b'])::text$$),
  ($$SELECT ovra.params(ovra.param('a', 'int'), ovra.param('b', 'text'))::text$$),
  ($$SELECT ovra.tool_param('id', 'INT', NULL)::text$$),
  ($$SELECT ovra.tool_param('id', 'INT', 'The id.')::text$$),
  ($$SELECT ovra.tool_params()::text$$),
  ($$SELECT ovra.tool_params(ovra.tool_param('b', 'text', 'Second.'), ovra.tool_param('a', 'int', 'First.'))::text$$),
  ($$SELECT ovra.tool_param('id', 'INT')::text$$);
SELECT n, stmt, ovra_test.outcome(stmt) AS outcome FROM builder_call ORDER BY n;

-- Two MCP servers: one listed 59 minutes ago, one two hours ago.
INSERT INTO ovra.mcp_registry (name, url, headers) VALUES
  ('fresh_server', 'http://127.0.0.1:9/mcp', '{"Authorization": "Bearer secret"}'),
  ('stale_server', 'http://127.0.0.1:9/old', NULL);
INSERT INTO ovra_internal.mcp_tool_cache (mcp_server_name, tool_name, description, input_schema, cached_at) VALUES
  ('fresh_server', 'lookup', 'Look a word up.', '{"type": "object", "properties": {"word": {"type": "string"}}}',
   now() - interval '59 minutes'),
  ('fresh_server', 'no_schema', NULL, NULL, now() - interval '59 minutes'),
  ('stale_server', 'stale_tool', 'Listed long ago.', NULL, now() - interval '61 minutes'),
  ('stale_server', 'ancient_tool', NULL, NULL, now() - interval '2 hours');
SELECT * FROM ovra.list_cached_mcp_tools();
SELECT tool_name FROM ovra_internal.mcp_tool_cache ORDER BY tool_name;
-- A stale row still holds its name against other servers.
INSERT INTO ovra_internal.mcp_tool_cache (mcp_server_name, tool_name) VALUES ('fresh_server', 'stale_tool');

CREATE TEMP TABLE tool_call (n serial, stmt text);
INSERT INTO tool_call (stmt) VALUES
  -- names
  ($$SELECT ovra.create_sql_tool('  ', 'd', 'SELECT 1', '[]')$$),
  ($$SELECT ovra.create_sql_tool('sleep', 'd', 'SELECT 1', '[]')$$),
  ($$SELECT ovra.create_sql_tool('ancient_tool', 'd', 'SELECT 1', '[]')$$),
  ($$SELECT ovra.create_sql_tool('lookup', 'd', 'SELECT 1', '[]')$$),
  ($$SELECT ovra.create_sql_tool(NULL, 'd', 'SELECT 1', '[]')$$),
  ($$SELECT ovra.create_sql_tool('t', NULL, 'SELECT 1', '[]')$$),
  ($$SELECT ovra.create_sql_tool('t', 'd', NULL, '[]')$$),
  ($$SELECT ovra.create_sql_tool('t', 'd', 'SELECT 1', '[]', NULL)$$),
  -- statements
  ($$SELECT ovra.create_sql_tool('by_id', 'Find a row by id.', '  SELECT * FROM t WHERE id = ${id} ;  ',
      '[{"name": "id", "type": "BIGINT", "description": "row id"}]', true)$$),
  ($$SELECT ovra.create_sql_tool('two', 'd', 'SELECT 1; SELECT 2', '[]')$$),
  ($$SELECT ovra.create_sql_tool('empty', 'd', ' -- nothing', '[]')$$),
  ($$SELECT ovra.create_sql_tool('show', 'd', 'SHOW work_mem', '[]')$$),
  ($$SELECT ovra.create_sql_tool('bad', 'd', 'SELECT FROM FROM', '[]')$$),
  ($$SELECT ovra.create_sql_tool('writer', 'd', 'UPDATE t SET a = ${a}', '[]', true)$$),
  ($$SELECT ovra.create_sql_tool('cte_writer', 'd', 'WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d', '[]', true)$$),
  ($$SELECT ovra.create_sql_tool('writer', 'Set a.', 'UPDATE t SET a = ${a}::int;;', NULL, false,
      '[{"name": "a", "type": "int", "description": "the new a"}]', 'Some Role')$$),
  ($$SELECT ovra.create_sql_tool('writer', 'd', 'SELECT 1', '[]')$$),
  -- parameter lists
  ($$SELECT ovra.create_sql_tool('no_params', 'd', 'VALUES (1)', '[]')$$),
  ($$SELECT ovra.create_sql_tool('null_params', 'd', 'TABLE t', NULL)$$),
  ($$SELECT ovra.create_sql_tool('object_params', 'd', 'SELECT 1', '{}')$$),
  ($$SELECT ovra.create_sql_tool('no_description', 'd', 'SELECT 1', ovra.tool_params(ovra.tool_param('id', 'INT', NULL)))$$),
  ($$SELECT ovra.create_sql_tool('bad_hint', 'd', 'SELECT 1', '[]', false, '[{"name": 1, "type": "t", "description": "d"}]')$$),
  ($$SELECT ovra.create_sql_tool('quoted', 'It''s "quoted"', 'SELECT ''${q}''',
      ovra.tool_params(ovra.tool_param('q', 'te''xt', 'O''Brien''s')))$$),
  -- deletion
  ($$SELECT ovra.delete_tool('run_sql_query')$$),
  ($$SELECT ovra.delete_tool('lookup')$$),
  ($$SELECT ovra.delete_tool('no_such_tool')$$),
  ($$SELECT ovra.delete_tool(NULL)$$),
  ($$SELECT ovra.delete_tool('no_params')$$),
  ($$SELECT ovra.delete_tool('no_params')$$),
  ($$SELECT ovra.delete_tool('stale_server')$$),
  ($$SELECT count(*)::text FROM ovra_internal.mcp_tool_cache WHERE mcp_server_name = 'stale_server'$$),
  ($$SELECT ovra.create_sql_tool('ancient_tool', 'd', 'SELECT 1', '[]')$$);
SELECT n, stmt, ovra_test.outcome(stmt) AS outcome FROM tool_call ORDER BY n;

SELECT name, description, query_text, read_only, params::text, return_type_hint::text, execution_role
FROM ovra.sql_tool_registry ORDER BY name;
SELECT name, tool_type, params, read_only, execution_role FROM ovra.tools WHERE tool_type <> 'native_tool'
ORDER BY tool_type, name;

-- A SQL tool and an MCP server of one name: the SQL tool goes first.
INSERT INTO ovra.mcp_registry (name, url) VALUES ('writer', 'http://127.0.0.1:9/w');
SELECT ovra.delete_tool('writer');
SELECT ovra.delete_tool('writer');
SELECT count(*) FROM ovra.mcp_registry WHERE name = 'writer';

-- Descriptors: natives first, then SQL tools, then fresh MCP tools.
SELECT count(*) AS natives_first FROM (SELECT name, row_number() OVER () AS n FROM ovra.get_mcp_tools()) d
JOIN (SELECT name, row_number() OVER () AS n FROM ovra.list_native_tools()) t USING (name, n);
SELECT name, description, input_schema FROM ovra.get_mcp_tools()
WHERE name IN ('get_error_logs', 'by_id', 'quoted', 'lookup', 'no_schema') ORDER BY name;

-- Any update of a server, even to the same value, empties its cache.
UPDATE ovra.mcp_registry SET url = url WHERE name = 'fresh_server';
SELECT count(*) AS cached FROM ovra_internal.mcp_tool_cache WHERE mcp_server_name = 'fresh_server';
SELECT count(*) AS listed FROM ovra.tools WHERE tool_type = 'mcp_tool';

-- Reserved names, however written: a cache row may not take a native or SQL tool's name, and a
-- SQL tool may not take a native one.
INSERT INTO ovra_internal.mcp_tool_cache (mcp_server_name, tool_name) VALUES ('fresh_server', 'sleep');
INSERT INTO ovra_internal.mcp_tool_cache (mcp_server_name, tool_name) VALUES ('fresh_server', 'by_id');
INSERT INTO ovra_internal.mcp_tool_cache (mcp_server_name, tool_name) VALUES ('fresh_server', 'x');
UPDATE ovra_internal.mcp_tool_cache SET tool_name = 'run_sql_query' WHERE tool_name = 'x';
INSERT INTO ovra.sql_tool_registry (name, description, query_text, params, return_type_hint)
  VALUES ('sleep', 'd', 'SELECT 1', '{}', '{}');
UPDATE ovra.sql_tool_registry SET name = 'list_models' WHERE name = 'by_id';
-- Constraints of the tables themselves.
\set VERBOSITY terse
INSERT INTO ovra.mcp_registry (name, url, transport) VALUES ('s', 'http://127.0.0.1:9/', 'SSE');
\set VERBOSITY default
INSERT INTO ovra_internal.mcp_tool_cache (mcp_server_name, tool_name) VALUES ('no_such_server', 'y');

-- Texts reach the registry bound, whatever the session's string settings.
CREATE TABLE tools_victim (a int);
SET standard_conforming_strings = off;
SELECT ovra.create_sql_tool(E'inj\\\'', E'x\\\'); DROP TABLE tools_victim; --', 'SELECT 1',
  ovra.tool_params(ovra.tool_param('p', 't', E'x\\\'); DROP TABLE tools_victim; --')));
RESET standard_conforming_strings;
SELECT name, description, params::text FROM ovra.sql_tool_registry WHERE name LIKE 'inj%';
SELECT count(*) AS victim_rows FROM tools_victim;
DROP TABLE tools_victim;

-- Members: the registries' rows belong to whoever wrote them; headers stay hidden.
CREATE ROLE tools_alice IN ROLE ovra_users;
CREATE ROLE tools_bob IN ROLE ovra_users;
CREATE ROLE tools_outsider;
SET SESSION AUTHORIZATION tools_alice;
SELECT ovra.create_sql_tool('alice_tool', 'Alice''s.', 'SELECT 1', '[]');
INSERT INTO ovra.mcp_registry (name, url, headers) VALUES ('alice_server', 'http://127.0.0.1:9/a', '{"X-Key": "alice"}');
INSERT INTO ovra_internal.mcp_tool_cache (mcp_server_name, tool_name) VALUES ('alice_server', 'alice_search');
SELECT * FROM ovra.mcp_registry;
SELECT ovra_internal.get_mcp_server_headers('alice_server');
SELECT name, url, transport, tool_filter, owner_role FROM ovra.mcp_registry WHERE name LIKE 'alice%';
SELECT name, owner_role FROM ovra.sql_tool_registry WHERE name LIKE 'alice%';
SET SESSION AUTHORIZATION tools_bob;
UPDATE ovra.sql_tool_registry SET query_text = 'SELECT 2' WHERE name = 'alice_tool';
DELETE FROM ovra.sql_tool_registry WHERE name = 'alice_tool';
SELECT ovra.delete_tool('alice_tool');
UPDATE ovra.mcp_registry SET url = 'http://127.0.0.1:9/bob' WHERE name = 'alice_server';
SELECT ovra.delete_tool('alice_server');
INSERT INTO ovra.mcp_registry (name, url, owner_role) VALUES ('bob_as_alice', 'http://127.0.0.1:9/b', 'tools_alice');
SELECT count(*) AS alice_cached FROM ovra_internal.mcp_tool_cache WHERE mcp_server_name = 'alice_server';
SET SESSION AUTHORIZATION tools_alice;
UPDATE ovra.mcp_registry SET tool_filter = ARRAY['alice_search'] WHERE name = 'alice_server';
SELECT ovra.delete_tool('alice_server');
SELECT ovra.delete_tool('alice_tool');
SET SESSION AUTHORIZATION tools_outsider;
SELECT ovra.create_sql_tool('outsider_tool', 'd', 'SELECT 1', '[]');
SELECT ovra.delete_tool('by_id');
SELECT count(*) FROM ovra.get_mcp_tools();
SELECT count(*) FROM ovra.tools;
RESET SESSION AUTHORIZATION;
DROP ROLE tools_alice, tools_bob, tools_outsider;

-- A 40 MB statement is checked and stored whole.
SELECT ovra.create_sql_tool('big', 'd', 'SELECT ${a} || ''' || repeat('x', 40000000) || '''', NULL, true);
SELECT length(query_text) FROM ovra.sql_tool_registry WHERE name = 'big';

-- The statement checks: the write label, and the statement as a tool takes it.
CREATE TEMP TABLE checked (n serial, stmt text);
INSERT INTO checked (stmt) VALUES
  ('SELECT * FROM t'),
  ('VALUES (1), (2)'),
  ('WITH x AS (SELECT 1) SELECT * FROM x'),
  ('SELECT * FROM t FOR SHARE'),
  ('SELECT * INTO t2 FROM t'),
  ('WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d'),
  ('INSERT INTO t VALUES (1)'),
  ('MERGE INTO t USING s ON t.a = s.a WHEN MATCHED THEN DELETE'),
  ('EXPLAIN DELETE FROM t'),
  ('EXPLAIN (ANALYZE false) SELECT 1'),
  ('COPY t TO STDOUT'),
  ('COPY (DELETE FROM t RETURNING *) TO STDOUT'),
  ('COPY t TO ''/tmp/tools_copy'''),
  ('COPY t FROM STDIN'),
  ('PREPARE p AS SELECT 1'),
  ('PREPARE p AS UPDATE t SET a = 1'),
  ('SHOW work_mem'),
  ('CREATE TABLE t (a int)'),
  ('/* only a comment */'),
  ('SELECT 1; SELECT 2'),
  ('INSERT INTO t VALUES (1); DELETE FROM t'),
  ('SELECT nextval(''s'')'),
  (E'  \n SELECT 1 ;  \n'),
  -- more of the walk: the last statement first, a SELECT before its own CTEs, the last CTE first
  ('DELETE FROM t; INSERT INTO t VALUES (1)'),
  ('WITH a AS (UPDATE t SET a = 1 RETURNING *), b AS (DELETE FROM t RETURNING *) SELECT * FROM a, b FOR UPDATE'),
  ('WITH a AS (UPDATE t SET a = 1 RETURNING *), b AS (DELETE FROM t RETURNING *) SELECT * FROM a, b'),
  ('EXPLAIN ANALYZE SELECT 1'),
  ('COPY t TO PROGRAM ''cat'''),
  ('PREPARE p AS WITH x AS (INSERT INTO t VALUES (1) RETURNING *) SELECT * FROM x'),
  ('SELECT * FROM t WHERE a IN (SELECT a FROM t FOR UPDATE)'),
  ('SELECT 1 UNION (WITH d AS (DELETE FROM t RETURNING *) SELECT 1 FROM d)'),
  ('WITH i AS (INSERT INTO t VALUES (1) RETURNING *) UPDATE t SET a = 2');
SELECT n, stmt, ovra_test.outcome(format('SELECT ovra_test.find_write_command_tag(%L)', stmt)) AS write,
       ovra_test.outcome(format('SELECT ovra_test.validate_invocable_as_tool(%L)', stmt)) AS tool
FROM checked ORDER BY n;
-- A syntax error is the server's, its position in the checked text.
SELECT ovra_test.validate_invocable_as_tool('SELECT 1,
  2 FROM FROM t');
SELECT ovra_test.find_write_command_tag('SELECT ''unterminated');
SELECT ovra.create_sql_tool('bad', 'd', 'SELECT * FROM t WHERE', '[]');

-- Placeholders as create_sql_tool rewrites them before the checks.
SELECT ovra_test.transform_named_placeholders('SELECT ${x}, ${x}, ${y}, $1, ${1a}, ''${x}''', '{"y": 2, "x": "one"}');
SELECT ovra_test.transform_named_placeholders('SELECT ${x}', '"not an object"');

-- Leave the registries as they were.
DELETE FROM ovra.sql_tool_registry;
DELETE FROM ovra.mcp_registry;
