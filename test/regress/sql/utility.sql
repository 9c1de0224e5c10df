-- Utility services: read-only single-value queries, JSON merge, identifier checks, and the SQL
-- utility functions of schema ovra.
SET client_min_messages = warning;
CREATE EXTENSION IF NOT EXISTS ovra_test CASCADE;
RESET client_min_messages;

CREATE TABLE util_t (id int PRIMARY KEY, body text, extra text);
INSERT INTO util_t VALUES (1, 'one', NULL), (2, 'two', 'x');

-- One value: the first row only, NULL as none, no row as the positioning error.
SELECT ovra_test.spi_get_one('SELECT body FROM public.util_t ORDER BY id', 'text');
SELECT ovra_test.spi_get_one('SELECT extra FROM public.util_t WHERE id = 1', 'text') IS NULL AS is_none;
SELECT ovra_test.spi_get_one('SELECT body FROM public.util_t WHERE id = 99', 'text');
SELECT ovra_test.spi_get_one('SELECT count(*) FROM public.util_t WHERE body = $1', 'bigint', 'two');
SELECT ovra_test.spi_get_one('SELECT id > 1 FROM public.util_t ORDER BY id DESC', 'bool');
SELECT ovra_test.spi_get_one($$SELECT jsonb_build_object('k', $1::text)$$, 'jsonb', 'v');
SELECT ovra_test.spi_get_one('SELECT body FROM public.util_t', 'bigint');
SELECT ovra_test.spi_get_one('SELECT 1/0', 'bigint');
-- Two values.
SELECT ovra_test.spi_get_two('SELECT true, NULL::boolean');
SELECT ovra_test.spi_get_two('SELECT body, extra FROM public.util_t WHERE body = $1', 'one');
SELECT ovra_test.spi_get_two('SELECT true');
-- Read-only until the transaction has written; then statements run normally.
SELECT ovra_test.spi_get_one('INSERT INTO public.util_t VALUES (3, $1) RETURNING body', 'text', 'three');
BEGIN;
INSERT INTO util_t VALUES (4, 'four');
SELECT ovra_test.spi_get_one('INSERT INTO public.util_t VALUES (3, $1) RETURNING body', 'text', 'three');
ROLLBACK;
-- And so they also run in a read-only transaction.
BEGIN READ ONLY;
SELECT ovra_test.spi_get_one('SELECT max(id) FROM public.util_t', 'bigint');
COMMIT;

-- merge_json_values.
SELECT ovra_test.merge_json('{"a": {"x": 1, "y": 2}, "b": [1, 2]}', '{"a": {"y": 3}, "b": [9], "c": null}');
SELECT ovra_test.merge_json('{"a": 1}', '"s"');

-- validate_unquoted_identifier.
SELECT ovra_test.validate_identifier('my_pipeline_2', 'Pipeline');
SELECT ovra_test.validate_identifier('_x', 'Volume');
SELECT ovra_test.validate_identifier('My_Pipeline', 'Pipeline');
SELECT ovra_test.validate_identifier('my-pipeline', 'Destination table');
SELECT ovra_test.validate_identifier('my pipeline', 'Pipeline');
SELECT ovra_test.validate_identifier('2abc', 'Pipeline');
SELECT ovra_test.validate_identifier('', 'Pipeline');
SELECT ovra_test.validate_identifier('select', 'Destination schema');
SET quote_all_identifiers = on;
SELECT ovra_test.validate_identifier('plain', 'Pipeline');
RESET quote_all_identifiers;

-- assert_table_exists: any relation passes; a missing one names the given text.
SELECT ovra.assert_table_exists('util_t');
SELECT ovra.assert_table_exists('public.util_t_pkey');
SELECT ovra.assert_table_exists('public.nope');
SELECT ovra.assert_table_exists('a.b.c.d');

-- resolve_relation_schema.
SELECT * FROM ovra.resolve_relation_schema('util_t');
SELECT * FROM ovra.resolve_relation_schema('"public"."util_t"');
SELECT * FROM ovra.resolve_relation_schema('nope');
SELECT * FROM ovra.resolve_relation_schema(current_database() || '.public.util_t');

-- assert_source_columns: exact names, ordinary tables only, both columns distinct.
SELECT ovra.assert_source_columns('public', 'util_t', 'id', 'body');
SELECT ovra.assert_source_columns('public', 'util_t', 'id', 'id');
SELECT ovra.assert_source_columns('public', 'util_t', 'id', 'missing');
SELECT ovra.assert_source_columns('public', 'UTIL_T', 'id', 'body');
CREATE VIEW util_v AS SELECT * FROM util_t;
SELECT ovra.assert_source_columns('public', 'util_v', 'id', 'body');

-- relation_with_schema: no quoting rules, the name need not exist.
SELECT * FROM ovra.relation_with_schema('a.b.c');
SELECT * FROM ovra.relation_with_schema('not_yet');
SELECT * FROM ovra.relation_with_schema('"Q".x');

-- check_ovra_is_preloaded: the regression cluster preloads ovra.
SELECT ovra.check_ovra_is_preloaded();
SELECT p.proname, p.proconfig
  FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace
 WHERE n.nspname = 'ovra' AND p.proname IN ('assert_table_exists', 'resolve_relation_schema',
       'assert_source_columns', 'relation_with_schema', 'check_ovra_is_preloaded') ORDER BY 1;

DROP VIEW util_v;
DROP TABLE util_t;
