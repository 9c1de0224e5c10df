-- The background upkeep of semantic knowledge bases, one batch at a time through
-- ovra_test.run_semantic_kb_batch over the dummy model: queued DDL events applied in queue order,
-- and the catalogue diff of knowledge bases that bypass the event triggers.
-- In a database of its own, dropped at the end.
\set regress_db :DBNAME
\set SHOW_CONTEXT never
CREATE DATABASE ovra_skb_upkeep;
\c ovra_skb_upkeep
SET client_min_messages = warning;
CREATE EXTENSION ovra_test CASCADE;
RESET client_min_messages;
\i in/helpers/outcome.sql

-- Runs batches until one answers Done: the statuses in order, then the events left per KB.
CREATE FUNCTION pg_temp.drain(kb text) RETURNS text LANGUAGE plpgsql AS $$
DECLARE
  statuses text[] := '{}';
  s text;
BEGIN
  LOOP
    s := ovra_test.run_semantic_kb_batch(kb, 'dummy');
    statuses := statuses || s;
    EXIT WHEN s = 'Done' OR cardinality(statuses) > 20;
  END LOOP;
  RETURN array_to_string(statuses, ',');
END $$;
CREATE FUNCTION pg_temp.rows(kb text) RETURNS TABLE (relation text, col text, kind text, definition text,
                                                      comment text, comment_vector boolean)
LANGUAGE plpgsql AS $$
BEGIN
  RETURN QUERY EXECUTE format('SELECT relation_name, column_name, entity_type::text, definition, comment,'
    ' comment_vector IS NOT NULL FROM ovra_internal.%I ORDER BY 1, 2 NULLS FIRST', 'schema_metadata_' || kb);
END $$;

CREATE SCHEMA q;
-- The batches here are the only ones: the database's pipeline worker would run passes of its
-- own, so the knowledge bases' pipelines never commit as Background.
CREATE FUNCTION pg_temp.create_kb(VARIADIC args text[]) RETURNS void LANGUAGE plpgsql AS $$
BEGIN
  PERFORM ovra.create_semantic_kb(args[1], 'dummy', ARRAY[args[2]], 'Background',
                                  bypass_triggers => coalesce(args[3] = 'bypass', false));
  UPDATE ovra.pipeline_registry SET auto_processing = 'Disabled' WHERE name = '_semantic_kb_' || args[1];
END $$;
SELECT pg_temp.create_kb('bg', 'q');
SELECT pg_temp.create_kb('other', 'q');

-- Nothing queued: Done, and nothing else changes.
SELECT pg_temp.drain('bg') AS empty_queue;

-- 250 queued events: three batches of at most 100, then Done; the other KB's events stay.
INSERT INTO ovra_internal.semantic_kb_state (kb_name, schema_name, relation_name, event_type)
SELECT 'bg', 'q', 'gone_' || i, 'DROP' FROM generate_series(1, 250) i;
INSERT INTO ovra_internal.semantic_kb_state (kb_name, schema_name, relation_name, event_type)
SELECT 'other', 'q', 'gone_' || i, 'DROP' FROM generate_series(1, 5) i;
CREATE FUNCTION pg_temp.batches(kb text) RETURNS TABLE (status text, left_here bigint, left_other bigint)
LANGUAGE plpgsql AS $$
BEGIN
  LOOP
    status := ovra_test.run_semantic_kb_batch(kb, 'dummy');
    SELECT count(*) FILTER (WHERE kb_name = kb), count(*) FILTER (WHERE kb_name <> kb)
      INTO left_here, left_other FROM ovra_internal.semantic_kb_state;
    RETURN NEXT;
    EXIT WHEN status = 'Done';
  END LOOP;
END $$;
SELECT * FROM pg_temp.batches('bg');
DELETE FROM ovra_internal.semantic_kb_state;

-- Queued DDL through the event triggers: create, comments of the table and of a column, an added
-- column, a drop. Each drain applies what was queued since the last one.
CREATE TABLE q.t (a int, b text);
SELECT event_type, relation_name, column_name FROM ovra_internal.semantic_kb_state WHERE kb_name = 'bg';
SELECT pg_temp.drain('bg') AS created;
SELECT * FROM pg_temp.rows('bg');
COMMENT ON TABLE q.t IS 'the tee';
COMMENT ON COLUMN q.t.a IS 'the ay';
SELECT pg_temp.drain('bg') AS commented;
SELECT * FROM pg_temp.rows('bg');
ALTER TABLE q.t ADD COLUMN c date;
COMMENT ON TABLE q.t IS NULL;
SELECT pg_temp.drain('bg') AS altered;
SELECT * FROM pg_temp.rows('bg');
DROP TABLE q.t;
SELECT pg_temp.drain('bg') AS dropped;
SELECT count(*) AS rows_left FROM ovra_internal.schema_metadata_bg;

-- One transaction drops and creates a name again: its events apply in the order they were
-- queued, so the new table keeps its rows.
CREATE TABLE q.r (x int);
SELECT pg_temp.drain('bg') AS first_r;
BEGIN;
DROP TABLE q.r;
CREATE TABLE q.r (y int, z int);
COMMIT;
SELECT array_agg(event_type ORDER BY state_id) AS queued FROM ovra_internal.semantic_kb_state WHERE kb_name = 'bg';
SELECT pg_temp.drain('bg') AS replaced;
SELECT * FROM pg_temp.rows('bg');

-- Comments queued for a table that is gone before they apply: the queue drains.
CREATE TABLE q.gone (a int);
COMMENT ON TABLE q.gone IS 'soon gone';
COMMENT ON COLUMN q.gone.a IS 'soon gone too';
DROP TABLE q.gone;
SELECT array_agg(event_type || coalesce('.' || column_name, '') ORDER BY state_id) AS queued
FROM ovra_internal.semantic_kb_state WHERE kb_name = 'bg';
SELECT pg_temp.drain('bg') AS gone;
SELECT count(*) AS gone_rows FROM ovra_internal.schema_metadata_bg WHERE relation_name = 'gone';

-- A server error inside an event (the stored width no longer the model's) is the batch's error,
-- not the end of the caller; the queue is kept.
SELECT pg_temp.create_kb('narrow', 'n');
CREATE SCHEMA n;
ALTER TABLE ovra_internal.schema_metadata_narrow ALTER COLUMN definition_vector TYPE vector(4);
CREATE TABLE n.t (a int);
SELECT pg_temp.outcome($$SELECT ovra_test.run_semantic_kb_batch('narrow', 'dummy')$$) AS narrow;
SELECT count(*) AS narrow_queue FROM ovra_internal.semantic_kb_state WHERE kb_name = 'narrow';

-- Errors and the end of a pass.
SELECT n, pg_temp.outcome(s) AS outcome FROM (VALUES
  ('unknown kb', $$SELECT ovra_test.run_semantic_kb_batch('nope', 'dummy')$$),
  ('unknown model', $$SELECT ovra_test.run_semantic_kb_batch('narrow', 'no_such_model')$$),
  ('finalize', $$SELECT ovra_test.finalize_semantic_kb('bg', 'dummy')$$),
  ('finalize unknown', $$SELECT ovra_test.finalize_semantic_kb('nope', 'dummy')$$)) AS t(n, s);

-- Bypassing the triggers: each pass compares the stored relations and columns with the catalogue.
CREATE SCHEMA d;
SELECT pg_temp.create_kb('diff', 'd', 'bypass');
SELECT count(*) AS diff_queue FROM ovra_internal.semantic_kb_state WHERE kb_name = 'diff';
SELECT pg_temp.drain('diff') AS nothing_yet;
CREATE TABLE d.n (a int, b int);
CREATE VIEW d.v AS SELECT 1 AS one;
SELECT pg_temp.drain('diff') AS new_relations;
SELECT * FROM pg_temp.rows('diff');
CREATE FUNCTION pg_temp.step(ddl text) RETURNS TABLE (statuses text, definitions text) LANGUAGE plpgsql AS $$
BEGIN
  EXECUTE ddl;
  statuses := pg_temp.drain('diff');
  SELECT string_agg(coalesce(m.column_name, '-') || ':' || m.definition, ', ' ORDER BY m.relation_name, m.column_name)
    INTO definitions FROM ovra_internal.schema_metadata_diff m;
  RETURN NEXT;
END $$;
SELECT s.ddl, p.* FROM (VALUES
  (1, 'ALTER TABLE d.n ADD COLUMN c text'),
  (2, 'ALTER TABLE d.n ALTER COLUMN b TYPE bigint'),
  (3, 'ALTER TABLE d.n ALTER COLUMN b SET DEFAULT 7'),
  (4, 'COMMENT ON COLUMN d.n.b IS ''bee'''),
  (5, 'ALTER TABLE d.n DROP COLUMN c'),
  (6, 'ALTER TABLE d.n RENAME COLUMN a TO a2'),
  (7, 'ALTER TABLE d.n RENAME TO n2'),
  (8, 'DROP VIEW d.v'),
  (9, 'DROP TABLE d.n2; CREATE MATERIALIZED VIEW d.n2 AS SELECT 1 AS one'),
  (10, 'CREATE TABLE d.p (id int) PARTITION BY RANGE (id)')) AS s(i, ddl),
  LATERAL pg_temp.step(s.ddl) p ORDER BY s.i;

\c :regress_db
DROP DATABASE ovra_skb_upkeep WITH (FORCE);
