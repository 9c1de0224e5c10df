-- Tool invocation: contained runs, native and SQL tools through the batch, run_sql_query, the
-- identity a tool runs as and the read-only switch.
\set SHOW_CONTEXT never
CREATE EXTENSION IF NOT EXISTS ovra_test CASCADE;
CREATE TABLE ti_rows (a int);
CREATE SEQUENCE ti_seq;

-- Containment: a failure is a value and the transaction goes on; what failed is gone, what
-- succeeded (a SET LOCAL included) stays; an error without text; a timeout is never contained.
BEGIN;
SELECT ovra_test.run_contained('SELECT 1/0') AS division_by_zero;
SELECT 1 AS still_usable;
SELECT ovra_test.run_contained('INSERT INTO ti_rows VALUES (1); SELECT 1/0') AS insert_then_fail;
SELECT ovra_test.run_contained('INSERT INTO ti_rows VALUES (2)') AS insert;
SELECT ovra_test.run_contained('SET LOCAL work_mem = ''77kB''') AS set_local;
SHOW work_mem;
SELECT ovra_test.run_contained('SELECT ovra_test.raise_without_message()') AS no_message;
SELECT a FROM ti_rows;
COMMIT;
SHOW work_mem;
SET statement_timeout = '200ms';
SELECT ovra_test.run_contained('SELECT pg_sleep(30)');
RESET statement_timeout;
TRUNCATE ti_rows;

-- run_sql_query.
SELECT * FROM ovra.run_sql_query('SELECT 1 AS a');
SELECT * FROM ovra.run_sql_query('  SELECT g AS n, NULL::text AS t FROM generate_series(1, 3) g ORDER BY g ;  ');
SELECT count(*) FROM ovra.run_sql_query('SELECT 1 WHERE false');
SELECT ovra.run_sql_query('VALUES (1, ''t''), (2, NULL)') AS in_the_target_list;
-- Rows beyond work_mem spill to a file that outlives the rolled-back subtransaction.
BEGIN;
SET LOCAL work_mem = '64kB';
SELECT count(*), sum((r->>'n')::int) FROM ovra.run_sql_query('SELECT g AS n, md5(g::text) AS m FROM generate_series(1, 20000) g') r;
SELECT count(*) FROM ovra.run_sql_query('SELECT g AS n FROM generate_series(1, 20000) g, pg_sleep(0) WHERE 1/(g - 20000) >= 0');
ROLLBACK;
SELECT ovra.run_sql_query(NULL) IS NULL AS strict;
SELECT * FROM ovra.run_sql_query('DELETE FROM ti_rows');
SELECT * FROM ovra.run_sql_query('SHOW work_mem');
SELECT * FROM ovra.run_sql_query('SELECT 1; SELECT 2');
SELECT * FROM ovra.run_sql_query('VALUES (1) FOR UPDATE');
SELECT * FROM ovra.run_sql_query('SELECT 2 AS b -- a trailing comment');
-- The query is the caller's: its names resolve by the caller's search_path.
INSERT INTO ti_rows VALUES (7);
SELECT * FROM ovra.run_sql_query('SELECT a FROM ti_rows');

-- Nothing writes through it, not even in a transaction that has written, called directly or as the
-- native tool.
BEGIN;
INSERT INTO ti_rows VALUES (8);
SELECT ovra_test.outcome($$SELECT count(*)::text FROM ovra.run_sql_query('SELECT nextval(''public.ti_seq'')')$$) AS direct;
SELECT ovra_test.invoke_tool_batch('[{"name": "run_sql_query", "arguments": {"query": "SELECT nextval(''public.ti_seq'')"}}]', '{}', NULL)
  AS as_tool;
SELECT ovra_test.outcome($$SELECT count(*)::text FROM ovra.run_sql_query('SELECT ovra.create_model(''m'', ''openai'')')$$)
  AS create_model;
SELECT ovra_test.outcome($$SELECT count(*)::text FROM ovra.run_sql_query('SELECT set_config(''transaction_read_only'', ''off'', true)')$$)
  AS read_write_again;
SELECT last_value, is_called FROM ti_seq;
INSERT INTO ti_rows VALUES (9);
SELECT a FROM ti_rows ORDER BY a;
COMMIT;
SELECT count(*) AS models FROM ovra.models;

-- Native tools: each call in a batch of its own.
CREATE TEMP TABLE native_call (n serial, calls json);
INSERT INTO native_call (calls) VALUES
  ('[{"name": "chunk_text", "arguments": {"input": "one two"}}]'),
  ('[{"name": "get_model", "arguments": {"model_name": "no such model"}}]'),
  -- one value bound, the defaults inlined: there is no pipeline "p", which only the call shows
  ('[{"name": "get_error_logs", "arguments": {"p_pipeline_name": "p"}}]'),
  ('[{"name": "get_error_logs", "arguments": {"p_pipeline_name": "p", "p_limit": 3}}]'),
  ('[{"name": "get_error_logs", "arguments": {"p_pipeline_name": "p", "p_limit": 3.0}}]'),
  ('[{"name": "get_error_logs", "arguments": {"p_pipeline_name": null}}]'),
  ('[{"name": "get_error_logs", "arguments": ["p"]}]'),
  ('[{"name": "sleep", "arguments": {"seconds": "1"}}]'),
  ('[{"name": "rerank_text", "arguments": {"model_name": "m", "query": "q", "input": ["a", null]}}]'),
  ('[{"name": "write_volume_data", "arguments": {"volume_name": "v", "name": "f", "data": "not base64"}}]'),
  ('[{"name": "get_pipeline", "arguments": {}}]'),
  ('[{"name": "Run_Sql_Query", "arguments": {"query": "SELECT 1"}}]'),
  -- model values reach the server inside the containment
  ('[{"name": "run_sql_query", "arguments": {"query": "SELECT 1\u0000"}}]'),
  ('[{"name": "rerank_text", "arguments": {"model_name": "m", "query": "q", "input": ["a\u0000"]}}]'),
  ('[{"name": "chunk_text", "arguments": {"input": "x", "options": {"a": "\u0000"}}}]');
SELECT n, calls::text, ovra_test.invoke_tool_batch_json(calls, '{}', NULL)::text AS result FROM native_call ORDER BY n;

-- SQL tools.
CREATE FUNCTION ti_write() RETURNS int LANGUAGE sql AS 'INSERT INTO ti_rows VALUES (42) RETURNING a';
SELECT ovra.create_sql_tool('ti_empty', 'd', 'SELECT a FROM ti_rows WHERE false', '[]');
SELECT ovra.create_sql_tool('ti_two', 'd', 'VALUES (1, ''x''), (2, ''y'')', '[]');
SELECT ovra.create_sql_tool('ti_xxy', 'd', 'SELECT ${x} AS a, ${x}::int + 1 AS b, ${y} AS c', '[]');
SELECT ovra.create_sql_tool('ti_quoted', 'd', 'SELECT ''${x}'' AS q', '[]');
SELECT ovra.create_sql_tool('ti_fails', 'd', 'SELECT 1/0', '[]');
SELECT ovra.create_sql_tool('ti_insert', 'd', 'INSERT INTO ti_rows VALUES (${a}::int)', '[]');
SELECT ovra.create_sql_tool('ti_insert_returning', 'd', 'INSERT INTO ti_rows VALUES (${a}::int) RETURNING a', '[]');
SELECT ovra.create_sql_tool('ti_read_only_write', 'd', 'SELECT ti_write()', '[]', true);
SELECT ovra.create_sql_tool('ti_whoami', 'd', 'SELECT current_user AS u', '[]');
SELECT ovra.create_sql_tool('ti_become', 'd', 'SELECT set_config(''role'', ''postgres'', true) AS r', '[]');
SELECT ovra.create_sql_tool('ti_noted', 'd', 'SELECT ${x} AS x -- a trailing comment', '[]');
SELECT ovra.create_sql_tool('ti_sleeper', 'd', 'SELECT pg_sleep(300)', '[]');
-- Stored directly: a statement the checks would refuse.
INSERT INTO ovra.sql_tool_registry (name, description, query_text, params, return_type_hint)
VALUES ('ti_broken', 'd', 'SELECT FROM FROM', '{}', '{}'), ('ti_two_statements', 'd', 'SELECT 1; SELECT 2', '{}', '{}');

CREATE TEMP TABLE batch_call (n serial, calls json, types jsonb DEFAULT '{}');
INSERT INTO batch_call (calls, types) VALUES
  ('[]', '{}'),
  ('[{"name": "nope", "arguments": {}}]', '{}'),
  ('[{"name": "remote", "arguments": {}}]', '{"remote": "mcp_tool"}'),
  ('[{"name": "ti_fails", "arguments": {}}, {"name": "ti_two", "arguments": {}}]', '{"ti_fails": "sql_tool"}'),
  ('[{"name": "ti_empty", "arguments": {}}]', '{}'),
  ('[{"name": "ti_xxy", "arguments": {"y": [1, {"k": true}], "x": 5, "z": 0}}]', '{}'),
  ('[{"name": "ti_xxy", "arguments": "x"}, {"name": "ti_xxy", "arguments": null}]', '{}'),
  ('[{"name": "ti_quoted", "arguments": {"x": "v"}}, {"name": "ti_noted", "arguments": {"x": "v"}}]', '{}'),
  ('[{"name": "ti_insert", "arguments": {"a": 1}}]', '{}'),
  ('[{"name": "ti_read_only_write", "arguments": {}}]', '{}'),
  ('[{"name": "ti_become", "arguments": {}}, {"name": "ti_whoami", "arguments": {}}]', '{}'),
  ('[{"name": "ti_broken", "arguments": {}}, {"name": "ti_two_statements", "arguments": {}}]', '{}'),
  ('[{"name": "ti_xxy", "arguments": {"x": "a\u0000", "y": 1}}]', '{}');
SELECT n, calls::text, types::text, ovra_test.invoke_tool_batch_json(calls, types, NULL)::text AS result
FROM batch_call ORDER BY n;

-- A write with RETURNING stays in the calling transaction; after a read-only tool that tried to
-- write, the transaction still writes.
BEGIN;
SELECT ovra_test.invoke_tool_batch('[{"name": "ti_insert_returning", "arguments": {"a": 5}},
                                     {"name": "ti_read_only_write", "arguments": {}}]', '{}', NULL) -> 0 AS kept;
INSERT INTO ti_rows VALUES (6);
SELECT a FROM ti_rows ORDER BY a;
ROLLBACK;

-- A batch reads a tool's row and plans its statement once, yet each call sees what the calls before
-- it wrote: a tool's statement changed in the registry, a column added to a table a tool has read.
CREATE FUNCTION ti_widen() RETURNS int LANGUAGE plpgsql AS $$BEGIN ALTER TABLE ti_rows ADD COLUMN b int DEFAULT 7; RETURN 1; END$$;
SELECT ovra.create_sql_tool('ti_target', 'd', 'SELECT 1 AS v', '[]');
SELECT ovra.create_sql_tool('ti_retarget', 'd',
  'UPDATE ovra.sql_tool_registry SET query_text = ''SELECT 2 AS v'' WHERE name = ''ti_target'' RETURNING name', '[]');
SELECT ovra.create_sql_tool('ti_all', 'd', 'SELECT * FROM ti_rows ORDER BY a LIMIT 1', '[]');
SELECT ovra.create_sql_tool('ti_widen', 'd', 'SELECT ti_widen() AS widened', '[]');
BEGIN;
SELECT jsonb_array_elements(ovra_test.invoke_tool_batch('[
  {"name": "ti_target", "arguments": {}}, {"name": "ti_all", "arguments": {}},
  {"name": "ti_retarget", "arguments": {}}, {"name": "ti_widen", "arguments": {}},
  {"name": "ti_target", "arguments": {}}, {"name": "ti_all", "arguments": {}}]', '{}', NULL))::text AS result;
ROLLBACK;

-- Roles: one that does not exist, one the caller may not set, ones it may (capitals, quotes), with
-- current_user before and after, and a role set before the batch kept.
CREATE ROLE ti_member IN ROLE ovra_users;
CREATE ROLE ti_other;
CREATE ROLE "Ti Capital";
CREATE ROLE "ti""quote";
GRANT "Ti Capital", "ti""quote" TO ti_member;
GRANT USAGE ON SCHEMA ovra_test TO ti_member;
CREATE TEMP TABLE role_call (n serial, role text);
INSERT INTO role_call (role) VALUES ('nobody_here'), ('ti_other'), ('Ti Capital'), ('ti"quote'), ('ti_member'), (NULL);
GRANT SELECT ON role_call TO ti_member;
SET ROLE ti_member;
SELECT n, role, current_user AS before,
       ovra_test.invoke_tool_batch('[{"name": "ti_whoami", "arguments": {}}, {"name": "ti_become", "arguments": {}}]', '{}', role)::text
         AS result,
       current_user AS after
FROM role_call ORDER BY n;
SELECT current_user AS after_all, current_setting('role') AS role_setting;
-- A member's read of the headers is the call's permission error; an outsider may not call
-- run_sql_query.
SELECT * FROM ovra.run_sql_query('SELECT headers FROM ovra.mcp_registry');
SELECT ovra_test.invoke_tool_batch('[{"name": "run_sql_query", "arguments": {"query": "SELECT headers FROM ovra.mcp_registry"}}]',
                                   '{}', NULL)::text AS as_tool;
RESET ROLE;
SET SESSION AUTHORIZATION ti_other;
SELECT * FROM ovra.run_sql_query('SELECT 1 AS a');
RESET SESSION AUTHORIZATION;

-- A statement_timeout during a tool ends the statement.
SET statement_timeout = '300ms';
SELECT ovra_test.invoke_tool_batch('[{"name": "ti_sleeper", "arguments": {}}]', '{}', NULL);
RESET statement_timeout;
SELECT 'after the timeout' AS session;

-- Leave the database as it was.
DELETE FROM ovra.sql_tool_registry;
DROP TABLE ti_rows;
DROP SEQUENCE ti_seq;
DROP FUNCTION ti_write();
DROP FUNCTION ti_widen();
DROP TABLE role_call;
REVOKE USAGE ON SCHEMA ovra_test FROM ti_member;
DROP ROLE "Ti Capital", "ti""quote", ti_member, ti_other;
