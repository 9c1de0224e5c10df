-- Semantic aliases over the dummy model: definition and its checks in their order, lookup, search
-- and deletion, execution with bound arguments and a role switch, the read-only run of the alias
-- query, and a member without rights on the alias table.
\set SHOW_CONTEXT never
SET client_min_messages = warning;
CREATE EXTENSION IF NOT EXISTS ovra_test CASCADE;
RESET client_min_messages;
\i in/helpers/outcome.sql

CREATE SCHEMA sa;
CREATE TABLE sa.orders (id int PRIMARY KEY, customer_id int, status text, total numeric, paid boolean);
INSERT INTO sa.orders VALUES (1, 42, 'open', 10.50, true), (2, 42, 'closed', 3, false),
  (3, 42, 'open', 123456789012345678901234567890.5, false), (4, 7, 'open', 1, true);
CREATE SEQUENCE sa.s;
CREATE TABLE sa.log (x int);
CREATE FUNCTION sa.writes() RETURNS int LANGUAGE sql AS $$ INSERT INTO sa.log VALUES (1) RETURNING x $$;
SELECT ovra.create_model('dummy_other', 'dummy', validate => false);
CREATE ROLE alias_reader;
GRANT USAGE ON SCHEMA sa TO alias_reader;
GRANT SELECT ON sa.orders TO alias_reader;
CREATE ROLE alias_member;
GRANT ovra_users TO alias_member;

-- The builders, with the documented example; a NULL name or type leaves its key out.
SELECT ovra.alias_params(
  ovra.alias_param('customer_id', 'integer', 'The customer ID'),
  ovra.alias_param('status', 'string', 'Filter by status', ARRAY['active', 'inactive']));
SELECT ovra.alias_params(ovra.alias_param(NULL, 'integer'), ovra.alias_param('b', NULL), ovra.alias_param('c', 'x', NULL, '{}'));

-- Definition: the stored row, quotes and backslashes unchanged, [] stored as NULL, empty and absent
-- enum_values, no model.
SELECT ovra.create_semantic_alias('orders', 'O''Brien''s orders',
  'SELECT * FROM sa.orders WHERE customer_id = ${id}::int AND status = ${status} ORDER BY id',
  ovra.alias_params(ovra.alias_param('id', 'integer', 'The customer ID'),
                    ovra.alias_param('status', 'string', 'It''s a \ status', ARRAY['open', 'O''Brien\x', 'closed'])),
  'dummy');
SELECT ovra.create_semantic_alias('empty_params', 'no parameters', 'SELECT 1 AS one', '[]', 'dummy');
SELECT ovra.create_semantic_alias('enums', 'enum lists', 'VALUES (1)',
  '[{"name": "a", "param_type": "t", "enum_values": []},
    {"name": "b", "param_type": "t", "enum_values": null},
    {"name": "c", "param_type": "t"},
    ["d", "t", "described", ["x"]]]');
SELECT name, description, query_text, params, model_name, description_vector::text AS vector
FROM ovra_internal.semantic_aliases ORDER BY name;
SELECT (params[2]).description = E'It''s a \\ status' AS backslash_kept, (params[2]).enum_values[2] = E'O''Brien\\x' AS quote_kept,
       (SELECT array_agg((p).enum_values IS NULL ORDER BY (p).name) FROM unnest(params) p) AS null_enums
FROM ovra_internal.semantic_aliases WHERE name IN ('orders', 'enums') ORDER BY name;

-- Refusals, each decided by the first failing check; nothing is stored.
SELECT n, pg_temp.outcome(s) AS outcome FROM (VALUES
  ('exists, bad params', 'SELECT ovra.create_semantic_alias(''orders'', ''d'', ''SELECT 1'', ''{"a": 1}'')'),
  ('exists, no model', 'SELECT ovra.create_semantic_alias(''orders'', ''d'', ''SELECT 1'', NULL, ''no_such_model'')'),
  ('map', 'SELECT ovra.create_semantic_alias(''x'', ''d'', ''SELECT 1'', ''{"a": 1}'')'),
  ('json null', 'SELECT ovra.create_semantic_alias(''x'', ''d'', ''SELECT 1'', ''null'')'),
  ('string element', 'SELECT ovra.create_semantic_alias(''x'', ''d'', ''SELECT 1'', ''["a"]'')'),
  ('type, not param_type', 'SELECT ovra.create_semantic_alias(''x'', ''d'', ''SELECT 1'', ''[{"name": "a", "type": "t"}]'')'),
  ('type beside param_type', 'SELECT ovra.create_semantic_alias(''x'', ''d'', ''SELECT 1'', ''[{"name": "a", "param_type": "t", "type": "t"}]'')'),
  ('builder without name', 'SELECT ovra.create_semantic_alias(''x'', ''d'', ''SELECT 1'', ovra.alias_params(ovra.alias_param(NULL, ''t'')))'),
  ('builder without type', 'SELECT ovra.create_semantic_alias(''x'', ''d'', ''SELECT 1'', ovra.alias_params(ovra.alias_param(''a'', NULL)))'),
  ('params before query', 'SELECT ovra.create_semantic_alias(''x'', ''d'', ''DELETE FROM sa.orders'', ''null'')'),
  ('query before model', 'SELECT ovra.create_semantic_alias(''x'', ''d'', ''DELETE FROM sa.orders'', NULL, ''no_such_model'')'),
  ('no model', 'SELECT ovra.create_semantic_alias(''x'', ''d'', ''SELECT 1'', NULL, ''no_such_model'')'),
  ('null name', 'SELECT ovra.create_semantic_alias(NULL, ''d'', ''SELECT 1'')'),
  ('null description', 'SELECT ovra.create_semantic_alias(''x'', NULL, ''SELECT 1'')'),
  ('null query', 'SELECT ovra.create_semantic_alias(''x'', ''d'', NULL)')) AS t(n, s);

-- The query check at definition: one statement that only reads, placeholders numbered first.
SELECT left(q, 50) AS q, pg_temp.outcome(format('SELECT ovra.create_semantic_alias(%L, ''d'', %L)', 'q' || i, q)) AS outcome
FROM (SELECT q, row_number() OVER () AS i FROM (VALUES
  ('SELECT 1) AS t; DELETE FROM sa.orders; SELECT row_to_json(t) FROM (SELECT 1'),
  ('WITH d AS (DELETE FROM sa.orders RETURNING *) SELECT * FROM d'),
  ('SELECT * FROM (WITH d AS (UPDATE sa.orders SET total = 0 RETURNING *) SELECT * FROM d) s'),
  ('SELECT 1 WHERE EXISTS (WITH d AS (DELETE FROM sa.orders RETURNING 1) SELECT 1 FROM d)'),
  ('SELECT * FROM sa.orders WHERE id IN (SELECT id FROM sa.orders FOR UPDATE)'),
  ('SELECT * FROM sa.orders FOR SHARE'),
  ('SELECT * INTO sa.copy FROM sa.orders'),
  ('INSERT INTO sa.log VALUES (1)'),
  ('SELECT 1; SELECT 2'),
  ('EXPLAIN SELECT 1'),
  ('SHOW work_mem'),
  ('-- nothing'),
  ('SELEC 1'),
  ('SELECT ${a} + ${b}, ${a}'),
  ('VALUES (1), (2)'),
  ('TABLE sa.orders'),
  ('WITH x AS (SELECT 1) SELECT * FROM x'),
  ('SELECT g, sum(g) OVER w, ARRAY(SELECT 1), CASE WHEN g > 1 THEN ''a'' END, COALESCE(NULL, g), (1, g)::text'
   ' FROM generate_series(1, 3) g, LATERAL (SELECT g AS h) l,'
   ' JSON_TABLE(''[1]''::jsonb, ''$[*]'' COLUMNS (v int PATH ''$'')) j'
   ' WHERE EXISTS (SELECT 1 FROM sa.orders TABLESAMPLE SYSTEM (100)) AND g = ANY (ARRAY[1])'
   ' GROUP BY GROUPING SETS ((g), ()) WINDOW w AS (ORDER BY g) ORDER BY 1 NULLS LAST LIMIT 2 OFFSET 0'),
  ('SELECT nextval(''sa.s'')')) AS v(q)) AS t;
SELECT count(*) AS aliases, (SELECT count(*) FROM sa.orders) AS orders FROM ovra_internal.semantic_aliases;
DELETE FROM ovra_internal.semantic_aliases WHERE name LIKE 'q%';

-- Update: every path; the vector made at creation stays.
CREATE TEMP TABLE before AS SELECT description_vector::text AS v FROM ovra_internal.semantic_aliases WHERE name = 'orders';
SELECT n, pg_temp.outcome(s) AS outcome FROM (VALUES
  ('missing', 'SELECT ovra.update_semantic_alias(''nope'')'),
  ('missing, bad params', 'SELECT ovra.update_semantic_alias(''nope'', params => ''{"a": 1}'')'),
  ('bad params', 'SELECT ovra.update_semantic_alias(''orders'', params => ''{"a": 1}'')'),
  ('params before query', 'SELECT ovra.update_semantic_alias(''orders'', query_text => ''DELETE FROM sa.orders'', params => ''[{}]'')'),
  ('break-out', 'SELECT ovra.update_semantic_alias(''orders'', query_text => ''SELECT 1) AS t; DELETE FROM sa.orders; SELECT row_to_json(t) FROM (SELECT 1'')'),
  ('modifying WITH', 'SELECT ovra.update_semantic_alias(''orders'', query_text => ''WITH d AS (DELETE FROM sa.orders RETURNING *) SELECT * FROM d'')'),
  ('null name', 'SELECT ovra.update_semantic_alias(NULL)'),
  ('nothing given', 'SELECT ovra.update_semantic_alias(''orders'')'),
  ('empty params', 'SELECT ovra.update_semantic_alias(''orders'', params => ''[]'')')) AS t(n, s);
SELECT name, description, query_text, params FROM ovra_internal.semantic_aliases WHERE name = 'orders';
SELECT ovra.update_semantic_alias('empty_params', description => 'now with one', params => '[{"name": "p", "param_type": "text"}]');
SELECT ovra.update_semantic_alias('enums', query_text => 'VALUES (2)');
SELECT ovra.update_semantic_alias('enums', 'both texts', 'VALUES (3)');
SELECT ovra.update_semantic_alias('orders', description => 'changed');
SELECT name, description, query_text, params, model_name FROM ovra_internal.semantic_aliases ORDER BY name;
SELECT description_vector::text = (SELECT v FROM before) AS vector_kept FROM ovra_internal.semantic_aliases WHERE name = 'orders';
SELECT ovra.update_semantic_alias('orders', description => 'O''Brien''s orders');

-- Lookup and listing.
SELECT * FROM ovra.get_semantic_alias('orders');
SELECT * FROM ovra.get_semantic_alias('enums');
SELECT ovra.create_semantic_alias('plain', 'no params at all', 'SELECT 1 AS one');
SELECT * FROM ovra.get_semantic_alias('plain');
SELECT * FROM ovra.get_semantic_aliases();
SELECT n, pg_temp.outcome(s) AS outcome FROM (VALUES
  ('missing', 'SELECT name FROM ovra.get_semantic_alias(''Orders'')'),
  ('null', 'SELECT name FROM ovra.get_semantic_alias(NULL)')) AS t(n, s);

-- Search: the dummy model gives [n, n, n] for a number and a fixed vector for other text. An alias
-- without a model or of another model is never found; min_similarity is inclusive.
SELECT ovra.create_semantic_alias('one', '1', 'SELECT 1', NULL, 'dummy');
SELECT ovra.create_semantic_alias('minus', '-2', 'SELECT -2', NULL, 'dummy');
SELECT ovra.create_semantic_alias('empty', '', 'SELECT 0', NULL, 'dummy');
SELECT ovra.create_semantic_alias('other_model', '1', 'SELECT 1', NULL, 'dummy_other');
SELECT ovra.create_semantic_alias('no_model', '1', 'SELECT 1');
SELECT name, description_vector::text FROM ovra_internal.semantic_aliases WHERE name IN ('one', 'minus', 'empty') ORDER BY name;
SELECT name, query_text, round(similarity::numeric, 6) AS similarity FROM ovra.search_semantic_aliases('dummy', '3') ORDER BY similarity DESC, name;
SELECT similarity AS one_similarity FROM ovra.search_semantic_aliases('dummy', '3') WHERE name = 'one' \gset
SELECT name FROM ovra.search_semantic_aliases('dummy', '3', min_similarity => :one_similarity) ORDER BY name;
SELECT name FROM ovra.search_semantic_aliases('dummy', '3', min_similarity => :one_similarity + 1e-9) ORDER BY name;
SELECT name FROM ovra.search_semantic_aliases('dummy', '3', top_k => 1, "offset" => 1);
SELECT count(*) AS beyond FROM ovra.search_semantic_aliases('dummy', '3', "offset" => 100);
SELECT n, pg_temp.outcome(s) AS outcome FROM (VALUES
  ('top_k 0', 'SELECT count(*) FROM ovra.search_semantic_aliases(''no_such_model'', ''x'', top_k => 0)'),
  ('no model', 'SELECT count(*) FROM ovra.search_semantic_aliases(''no_such_model'', ''x'')'),
  ('negative offset', 'SELECT count(*) FROM ovra.search_semantic_aliases(''dummy'', ''x'', "offset" => -1)'),
  ('null model', 'SELECT count(*) FROM ovra.search_semantic_aliases(NULL, ''x'')'),
  ('null text', 'SELECT count(*) FROM ovra.search_semantic_aliases(''dummy'', NULL)'),
  ('null top_k', 'SELECT count(*) FROM ovra.search_semantic_aliases(''dummy'', ''x'', top_k => NULL)'),
  ('null offset', 'SELECT count(*) FROM ovra.search_semantic_aliases(''dummy'', ''x'', "offset" => NULL)')) AS t(n, s);

-- Deletion.
SELECT ovra.delete_semantic_alias('other_model');
SELECT count(*) AS unused_model FROM ovra.search_semantic_aliases('dummy_other', '1');
SELECT n, pg_temp.outcome(s) AS outcome FROM (VALUES
  ('again', 'SELECT ovra.delete_semantic_alias(''other_model'')'),
  ('case', 'SELECT ovra.delete_semantic_alias(''ORDERS'')'),
  ('null', 'SELECT ovra.delete_semantic_alias(NULL)')) AS t(n, s);
BEGIN;
SELECT ovra.delete_semantic_alias('no_model');
ROLLBACK;
SELECT count(*) AS kept FROM ovra_internal.semantic_aliases WHERE name = 'no_model';

-- Execution: placeholders numbered by first appearance and bound, a missing key as NULL; numbers
-- in result rows pass through doubles; a column named t is not taken for the whole row.
SELECT * FROM ovra.execute_semantic_alias('orders', '{"id": 42, "status": "open", "extra": [1]}');
SELECT count(*) AS missing_key FROM ovra.execute_semantic_alias('orders', '{"id": 42}');
SELECT count(*) AS null_value FROM ovra.execute_semantic_alias('orders', '{"id": 42, "status": null}');
SELECT ovra.create_semantic_alias('twice', 'd', 'SELECT ${b}::int * 2 AS double_b, ${a} AS a, ${b} AS b, pg_typeof(${a})::text AS type');
SELECT * FROM ovra.execute_semantic_alias('twice', '{"a": 1.50, "b": 10}');
SELECT ovra.create_semantic_alias('kinds', 'd',
  'SELECT ${n} AS n, ${f} AS f, ${big} AS big, ${t} AS t, ${o}::jsonb -> ''k'' AS k, ${arr}::jsonb AS arr, ${s} AS s');
SELECT * FROM ovra.execute_semantic_alias('kinds',
  '{"n": -0, "f": 1e300, "big": 12345678901234567890, "t": true, "o": {"k": [2, 1]}, "arr": [1.50, "x"], "s": "it''s"}');
SELECT ovra.create_semantic_alias('paid', 'd', 'SELECT id FROM sa.orders WHERE paid = ${paid} ORDER BY id');
SELECT * FROM ovra.execute_semantic_alias('paid', '{"paid": true}');
SELECT ovra.create_semantic_alias('uncast', 'd', 'SELECT id FROM sa.orders WHERE customer_id = ${id}');
SELECT ovra.create_semantic_alias('same_names', 'd', 'SELECT 1 AS a, 2 AS a');
SELECT * FROM ovra.execute_semantic_alias('same_names');
SELECT count(*) AS no_rows FROM ovra.execute_semantic_alias('orders', '{"id": 0, "status": "open"}');
SELECT a, count(*) FROM (VALUES ('null'), ('{}'), ('{"x": 1}'), ('[1]'), ('"s"')) AS v(a),
  LATERAL ovra.execute_semantic_alias('plain', a::jsonb) GROUP BY a ORDER BY a;
SELECT count(*) AS sql_null FROM ovra.execute_semantic_alias('plain', NULL);
INSERT INTO ovra_internal.semantic_aliases (name, description, query_text) VALUES
  ('semicolon', 'd', 'SELECT 1;'),
  ('break_out', 'd', 'SELECT 1) AS t; DELETE FROM sa.orders; SELECT row_to_json(t) FROM (SELECT 1'),
  ('modifying', 'd', 'WITH d AS (DELETE FROM sa.orders RETURNING *) SELECT * FROM d'),
  ('next', 'd', 'SELECT nextval(''sa.s'') AS n'),
  ('writer', 'd', 'SELECT sa.writes() AS w');
SELECT n, pg_temp.outcome(s) AS outcome FROM (VALUES
  ('args array', 'SELECT count(*) FROM ovra.execute_semantic_alias(''orders'', ''[42, "open"]'')'),
  ('args json null', 'SELECT count(*) FROM ovra.execute_semantic_alias(''orders'', ''null'')'),
  ('args sql null', 'SELECT count(*) FROM ovra.execute_semantic_alias(''orders'')'),
  ('number without cast', 'SELECT count(*) FROM ovra.execute_semantic_alias(''uncast'', ''{"id": 42}'')'),
  ('semicolon', 'SELECT count(*) FROM ovra.execute_semantic_alias(''semicolon'')'),
  ('break-out', 'SELECT count(*) FROM ovra.execute_semantic_alias(''break_out'')'),
  ('modifying WITH', 'SELECT count(*) FROM ovra.execute_semantic_alias(''modifying'')'),
  ('nextval', 'SELECT count(*) FROM ovra.execute_semantic_alias(''next'')'),
  ('writing function', 'SELECT count(*) FROM ovra.execute_semantic_alias(''writer'')'),
  ('no role', 'SELECT count(*) FROM ovra.execute_semantic_alias(''plain'', NULL, ''no_such_role'')'),
  ('empty role', 'SELECT count(*) FROM ovra.execute_semantic_alias(''plain'', NULL, '''')'),
  ('missing', 'SELECT count(*) FROM ovra.execute_semantic_alias(''Orders'')'),
  ('null name', 'SELECT count(*) FROM ovra.execute_semantic_alias(NULL)')) AS t(n, s);
SELECT count(*) AS orders, (SELECT last_value FROM sa.s) AS s, (SELECT count(*) FROM sa.log) AS log FROM sa.orders;

-- Read-only also in a transaction that has written, and with a role switch.
BEGIN;
INSERT INTO sa.log VALUES (0);
SELECT pg_temp.outcome('SELECT count(*) FROM ovra.execute_semantic_alias(''next'')') AS nextval;
SELECT pg_temp.outcome('SELECT count(*) FROM ovra.execute_semantic_alias(''writer'')') AS writer;
SELECT pg_temp.outcome('SELECT count(*) FROM ovra.execute_semantic_alias(''modifying'', NULL, ''alias_reader'')') AS modifying_as_reader;
GRANT USAGE ON SEQUENCE sa.s TO alias_reader;
SELECT pg_temp.outcome('SELECT count(*) FROM ovra.execute_semantic_alias(''next'', NULL, ''alias_reader'')') AS nextval_as_reader;
SELECT current_user = session_user AS own_role, (SELECT last_value FROM sa.s) AS s, (SELECT count(*) FROM sa.log) AS log;
ROLLBACK;

-- The role switched to lasts until the transaction ends.
BEGIN;
SELECT * FROM ovra.execute_semantic_alias('orders', '{"id": 7, "status": "open"}', 'alias_reader');
SELECT current_user AS in_transaction;
SELECT pg_temp.outcome('SELECT count(*) FROM sa.log') AS log_as_reader;
COMMIT;
SELECT current_user = session_user AS own_role_after_commit;

-- A member: the server's permission error from every alias function.
SET ROLE alias_member;
SELECT n, pg_temp.outcome(s) AS outcome FROM (VALUES
  ('create', 'SELECT ovra.create_semantic_alias(''m'', ''d'', ''SELECT 1'')'),
  ('update', 'SELECT ovra.update_semantic_alias(''orders'')'),
  ('get', 'SELECT name FROM ovra.get_semantic_alias(''orders'')'),
  ('list', 'SELECT count(*) FROM ovra.get_semantic_aliases()'),
  ('delete', 'SELECT ovra.delete_semantic_alias(''orders'')'),
  ('search', 'SELECT count(*) FROM ovra.search_semantic_aliases(''dummy'', ''1'')'),
  ('execute', 'SELECT count(*) FROM ovra.execute_semantic_alias(''plain'')')) AS t(n, s);
SELECT ovra.alias_param('a', 'b') AS builder_works;
RESET ROLE;

DELETE FROM ovra_internal.semantic_aliases;
SELECT ovra.delete_model('dummy_other');
DROP SCHEMA sa CASCADE;
DROP ROLE alias_member, alias_reader;
