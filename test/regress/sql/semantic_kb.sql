-- Semantic knowledge bases over the dummy model: what a crawl writes, the registry functions and
-- the objects they own, and DDL reaching Live and Background knowledge bases through the event
-- triggers, for a superuser and a member.
-- In a database of its own: the test ends by dropping the extension.
\set regress_db :DBNAME
\set SHOW_CONTEXT never
CREATE DATABASE ovra_semantic_kb;
\c ovra_semantic_kb
SET client_min_messages = warning;
CREATE EXTENSION ovra_test CASCADE;
RESET client_min_messages;
\i in/helpers/outcome.sql

CREATE SCHEMA sales;
CREATE SCHEMA "Sales";
CREATE TABLE sales.products (
  id serial PRIMARY KEY,
  price numeric(10,2) DEFAULT 0.00,
  gone int,
  name character varying(40) NOT NULL,
  tags integer[],
  ident bigint GENERATED ALWAYS AS IDENTITY,
  total numeric GENERATED ALWAYS AS (price * 2) STORED);
ALTER TABLE sales.products DROP COLUMN gone;
COMMENT ON TABLE sales.products IS 'what we sell';
COMMENT ON COLUMN sales.products.price IS 'unit price';
COMMENT ON COLUMN sales.products.name IS 'display name';
CREATE TABLE sales.empty ();
CREATE VIEW sales.cheap AS SELECT id, price FROM sales.products WHERE price < 10;
ALTER VIEW sales.cheap ALTER COLUMN price SET DEFAULT 1.5;
CREATE TABLE sales.parted (id int) PARTITION BY RANGE (id);
CREATE MATERIALIZED VIEW sales.mat AS SELECT 1 AS one;
CREATE TABLE "Sales"."Orders" ("Id" int);

-- Names and arguments refused before anything is written.
SELECT n, pg_temp.outcome(s) AS outcome FROM (VALUES
  ('44 bytes', format('SELECT ovra.create_semantic_kb(%L, ''dummy'')', repeat('k', 44))),
  ('null model', 'SELECT ovra.create_semantic_kb(''k'', NULL)'),
  ('null schemas', 'SELECT ovra.create_semantic_kb(''k'', ''dummy'', NULL)'),
  ('no model', 'SELECT ovra.create_semantic_kb(''k'', ''no_such_model'')'),
  ('empty schemas', 'SELECT ovra.create_semantic_kb(''k'', ''dummy'', ARRAY[]::text[])'),
  ('json null', 'SELECT ovra.create_semantic_kb(''k'', ''dummy'', vector_index => ''null'')'),
  ('hnsw lists', 'SELECT ovra.create_semantic_kb(''k'', ''dummy'', vector_index => ''{"type": "hnsw", "lists": 10}'')'),
  ('disabled m', 'SELECT ovra.create_semantic_kb(''k'', ''dummy'', vector_index => ''{"type": "disabled", "m": 8}'')'),
  ('missing', 'SELECT ovra.refresh_semantic_kb(''k'')'),
  ('missing', 'SELECT ovra.delete_semantic_kb(''k'')'),
  ('missing', 'SELECT ovra.update_semantic_kb_auto_processing(''k'', ''Live'')')) AS t(n, s);
SELECT count(*) AS kbs, (SELECT count(*) FROM pg_class WHERE relname LIKE 'schema_metadata_%') AS tables
FROM ovra_internal.semantic_knowledge_bases;

-- One crawl: a schema listed twice, a schema under its quoted name, one that matches nothing.
SELECT ovra.create_semantic_kb('crawl', 'dummy', ARRAY['sales', 'Sales', 'sales', 'nope']);
SELECT schema_name, relation_name, column_name, entity_type, definition, comment,
       comment_vector IS NOT NULL AS has_comment_vector
FROM ovra_internal.schema_metadata_crawl ORDER BY schema_name, relation_name, column_name NULLS FIRST, definition;
SELECT count(*) FILTER (WHERE comment IS NULL) = count(*) FILTER (WHERE comment_vector IS NULL) AS comments_match
FROM ovra_internal.schema_metadata_crawl;
SELECT ovra.create_semantic_kb('lower', 'dummy', ARRAY['sales']) \gset
SELECT count(*) FROM ovra_internal.schema_metadata_lower WHERE schema_name = 'Sales';
SELECT pg_temp.outcome('SELECT ovra.create_semantic_kb(''lower'', ''dummy'')') AS again;

-- Refresh leaves the rows of a fresh crawl.
DELETE FROM ovra_internal.schema_metadata_lower WHERE relation_name = 'products';
SELECT ovra.refresh_semantic_kb('lower');
SELECT count(*) AS rows_after_refresh FROM ovra_internal.schema_metadata_lower;

-- Vector indexes.
SELECT ovra.create_semantic_kb('ix_default', 'dummy', ARRAY['none'], vector_index => '{}');
SELECT ovra.create_semantic_kb('ix_ivf', 'dummy', ARRAY['none'], vector_index => '{"type": "ivfflat", "lists": 10}');
SELECT ovra.create_semantic_kb('ix_off', 'dummy', ARRAY['none'], vector_index => '{"type": "disabled"}');
SELECT c.relname, am.amname, c.reloptions FROM pg_class c JOIN pg_am am ON am.oid = c.relam
WHERE c.relname LIKE 'vdx_schema_metadata_ix%' ORDER BY 1;

-- A name that needs quoting.
SELECT ovra.create_semantic_kb('My "KB"', 'dummy', ARRAY['Sales'], 'Live');
SELECT relation_name, definition FROM ovra_internal."schema_metadata_My ""KB""" ORDER BY definition;
SELECT * FROM ovra.list_semantic_kbs();

-- Live and Background: the triggers, the pipeline and what DDL does.
SELECT evtname, evtevent, evttags FROM pg_event_trigger WHERE evtname LIKE 'ovra_skb%' ORDER BY 1;
SELECT ovra.create_semantic_kb('live', 'dummy', ARRAY['ddl'], 'Live');
-- The database's pipeline worker would drain the queue shown below at a moment of its own: the
-- background pipelines never commit as Background.
BEGIN;
SELECT ovra.create_semantic_kb('bg', 'dummy', ARRAY['ddl'], 'Background');
SELECT ovra.create_semantic_kb('bypass', 'dummy', ARRAY['ddl'], 'Background', bypass_triggers => true);
SELECT r.name, r.auto_processing, r.batch_size, r.background_sync_interval, r.source_type, r.destination_type,
       s.step_order, s.operation, s.options, (SELECT count(*) FROM ovra.pipeline_runtime_state WHERE name = r.name) AS state
FROM ovra.pipeline_registry r JOIN ovra.pipeline_step s ON s.pipeline_id = r.id
WHERE r.name LIKE '\_semantic\_kb\_%' ORDER BY r.name;
UPDATE ovra.pipeline_registry SET auto_processing = 'Disabled' WHERE name LIKE '\_semantic\_kb\_%';
COMMIT;

CREATE SCHEMA ddl;
BEGIN;
CREATE TABLE ddl.t1 (a int, b text);
SELECT relation_name, column_name, definition FROM ovra_internal.schema_metadata_live ORDER BY 1, 2 NULLS FIRST;
COMMIT;
SELECT kb_name, schema_name, relation_name, column_name, event_type FROM ovra_internal.semantic_kb_state ORDER BY state_id;
CREATE TABLE ddl.t2 AS SELECT 1 AS x;
SELECT 2 AS y INTO ddl.t3;
COMMENT ON TABLE ddl.t1 IS 'first';
COMMENT ON COLUMN ddl.t1.b IS 'bee';
ALTER TABLE ddl.t2 RENAME TO t2_renamed;
GRANT SELECT ON ddl.t1 TO PUBLIC;
SELECT relation_name, column_name, definition, comment, comment_vector IS NOT NULL AS cv
FROM ovra_internal.schema_metadata_live ORDER BY 1, 2 NULLS FIRST;
COMMENT ON COLUMN ddl.t1.b IS NULL;
SELECT comment, comment_vector FROM ovra_internal.schema_metadata_live WHERE column_name = 'b';
SELECT kb_name, relation_name, column_name, event_type FROM ovra_internal.semantic_kb_state
WHERE kb_name = 'bg' ORDER BY state_id;
-- Unhandled tags and events of vanished objects succeed.
SELECT ovra.skb_process_ddl_event('live', 'dummy', 'TRUNCATE', 'table', 'ddl', 't1', NULL);
SELECT ovra.skb_process_ddl_event('live', 'dummy', 'create table', 'table', 'ddl', 't1', NULL);
SELECT ovra.skb_process_ddl_event('live', 'dummy', 'COMMENT', 'table column', 'ddl', 't1', 'no_column');
SELECT ovra.skb_process_ddl_event('live', 'dummy', 'ALTER TABLE', 'table', 'ddl', 'no_table', NULL);
SELECT ovra.skb_process_ddl_event('live', 'dummy', 'COMMENT', 'table', 'ddl', 'no_table', NULL);
SELECT ovra_internal.skb_queue_ddl_event('bg', 'GRANT', 'ddl', 't1', NULL);
SELECT event_type FROM ovra_internal.semantic_kb_state ORDER BY state_id DESC LIMIT 1;
SELECT count(*) AS live_rows FROM ovra_internal.schema_metadata_live;
DROP SCHEMA ddl CASCADE;
SELECT count(*) AS live_rows_after_drop FROM ovra_internal.schema_metadata_live;
SELECT event_type, count(*) FROM ovra_internal.semantic_kb_state WHERE kb_name = 'bg' GROUP BY 1 ORDER BY 1;

-- A member: its DDL passes the triggers, its own KB is refused.
CREATE ROLE skb_member LOGIN;
GRANT ovra_users TO skb_member;
CREATE SCHEMA ddl AUTHORIZATION skb_member;
CREATE SCHEMA other AUTHORIZATION skb_member;
SET ROLE skb_member;
CREATE TABLE ddl.mine (x int);
CREATE TEMP TABLE scratch (x int);
CREATE TABLE other.elsewhere (x int);
SELECT pg_temp.outcome('SELECT ovra.create_semantic_kb(''member_kb'', ''dummy'')') AS member_create;
RESET ROLE;
SELECT relation_name, definition FROM ovra_internal.schema_metadata_live ORDER BY definition;
-- A role that may write the registry but is no superuser: its Live KB needs the event triggers,
-- which only a superuser may create, and nothing of it stays.
CREATE ROLE skb_writer LOGIN;
GRANT ovra_users TO skb_writer;
GRANT SELECT, INSERT ON ovra_internal.semantic_knowledge_bases TO skb_writer;
GRANT CREATE ON SCHEMA ovra_internal TO skb_writer;
SELECT ovra.update_semantic_kb_auto_processing('live', 'Disabled');
SELECT ovra.update_semantic_kb_auto_processing('My "KB"', 'Disabled');
SELECT ovra.update_semantic_kb_auto_processing('bg', 'Disabled');
SELECT count(*) AS triggers FROM pg_event_trigger WHERE evtname LIKE 'ovra_skb%';
SET ROLE skb_writer;
SELECT pg_temp.outcome('SELECT ovra.create_semantic_kb(''writer_kb'', ''dummy'', ARRAY[''no_such_schema''], ''Live'')') AS writer_live;
RESET ROLE;
SELECT count(*) AS writer_rows, to_regclass('ovra_internal.schema_metadata_writer_kb') AS writer_table
FROM ovra_internal.semantic_knowledge_bases WHERE name = 'writer_kb';
SELECT ovra.update_semantic_kb_auto_processing('live', 'Live');
SELECT ovra.update_semantic_kb_auto_processing('My "KB"', 'Live');
SELECT ovra.update_semantic_kb_auto_processing('bg', 'Background');

-- Changing modes and deleting: the triggers go with the last KB that needs them.
SELECT ovra.update_semantic_kb_auto_processing('bg', 'Disabled');
SELECT count(*) AS bg_pipeline FROM ovra.pipeline_registry WHERE name = '_semantic_kb_bg';
SELECT ovra.delete_semantic_kb('bg');
SELECT count(*) AS bg_queue FROM ovra_internal.semantic_kb_state WHERE kb_name = 'bg';
SELECT ovra.delete_semantic_kb('bypass');
SELECT ovra.update_semantic_kb_auto_processing('live', 'Background');
SELECT count(*) AS triggers FROM pg_event_trigger WHERE evtname LIKE 'ovra_skb%';
SELECT ovra.delete_semantic_kb('live');
SELECT count(*) AS triggers FROM pg_event_trigger WHERE evtname LIKE 'ovra_skb%';
SELECT ovra.delete_semantic_kb('My "KB"');
SELECT count(*) AS triggers FROM pg_event_trigger WHERE evtname LIKE 'ovra_skb%';
SELECT count(*) AS pipelines FROM ovra.pipeline_registry WHERE name LIKE '\_semantic\_kb\_%';

-- Dropping the extension with a Live KB: later DDL still works.
SELECT ovra.create_semantic_kb('last', 'dummy', ARRAY['ddl'], 'Live');
SET client_min_messages = warning;
DROP EXTENSION ovra_test;
DROP EXTENSION ovra CASCADE;
RESET client_min_messages;
CREATE TABLE ddl.after_drop (x int);
SELECT count(*) AS triggers FROM pg_event_trigger WHERE evtname LIKE 'ovra_skb%';
\c :regress_db
DROP DATABASE ovra_semantic_kb WITH (FORCE);
DROP ROLE skb_member, skb_writer;
