-- Live dispatch: every row written to a Live pipeline's source runs through its steps inside the
-- writing statement. The cases run in order, each with its outcome and what the knowledge base,
-- the chunks kept at step 1 and the error log hold afterwards.
\set SHOW_CONTEXT never
SET client_min_messages = warning;
CREATE EXTENSION IF NOT EXISTS ovra CASCADE;
RESET client_min_messages;
\i in/helpers/outcome.sql

CREATE SCHEMA lv;
-- A unique key that may be NULL, so that a key set to NULL reaches the trigger.
CREATE TABLE lv.docs (id int UNIQUE, body text, note text);
CREATE TABLE lv.other (id int PRIMARY KEY, body text);
CREATE TABLE lv.raw (id int PRIMARY KEY, data bytea);
-- lv_kb chunks (keeping the chunks) and embeds; lv_kb2 embeds another table's chunks into the same
-- knowledge base, under keys that overlap lv_kb's.
SET client_min_messages = warning;
SELECT name, destination FROM ovra.create_pipeline('lv_kb', 'lv.docs', 'ChunkText', 'id', 'body',
  step_1_options => '{"desired_length": 12, "intermediate_destination": {"enabled": true}}',
  step_2 => 'KnowledgeBase', step_2_options => '{"model": "dummy", "data_format": "Text"}', auto_processing => 'Live');
SELECT name, destination FROM ovra.create_pipeline('lv_kb2', 'lv.other', 'ChunkText', 'id', 'body',
  step_1_options => '{"desired_length": 12, "intermediate_destination": {"enabled": true}}',
  step_2 => 'KnowledgeBase', step_2_options => ovra.knowledge_base_config_from_kb('Text'),
  destination => 'lv.pipeline_lv_kb', auto_processing => 'Live');
SELECT name, destination FROM ovra.create_pipeline('lv_pdf', 'lv.raw', 'ParsePdf', 'id', 'data', auto_processing => 'Live');
SELECT name, destination FROM ovra.create_pipeline('lv_plain', 'lv.other', 'ChunkText', 'id', 'body');
RESET client_min_messages;
SELECT id AS kb_id FROM ovra.pipeline_registry WHERE name = 'lv_kb' \gset
SELECT id AS plain_id FROM ovra.pipeline_registry WHERE name = 'lv_plain' \gset
-- A volume destination, as a direct edit of the registry could leave it.
UPDATE ovra.pipeline_registry SET destination_type = 'Volume', destination = 'lv_files' WHERE name = 'lv_plain';

CREATE FUNCTION pg_temp.outputs(OUT kb text, OUT chunks text, OUT errors text) LANGUAGE sql AS $$
  SELECT (SELECT string_agg(format('%s:%s×%s', name, source_id, n), ' ' ORDER BY name, source_id)
            FROM (SELECT p.name, k.source_id, count(*) AS n FROM lv.pipeline_lv_kb k
                  JOIN ovra.pipeline_registry p ON p.id = k.pipeline_id GROUP BY 1, 2) g),
         (SELECT string_agg(format('%s:%s×%s', t, source_id, n), ' ' ORDER BY t, source_id)
            FROM (SELECT 'lv_kb' AS t, source_id, count(*) AS n FROM lv.pipeline_lv_kb_step_1 GROUP BY 2
                  UNION ALL SELECT 'lv_kb2', source_id, count(*) FROM lv.pipeline_lv_kb2_step_1 GROUP BY 2) g),
         (SELECT string_agg(format('%s:%s', p, source_id), ' ' ORDER BY p, source_id)
            FROM (SELECT 'lv_kb' AS p, source_id FROM lv.pipeline_lv_kb_errors
                  UNION ALL SELECT 'lv_pdf', source_id FROM lv.pipeline_lv_pdf_errors) e)
$$;
-- Whether a statement rewrote lv_kb's vectors (their row versions), and whether the rows it left
-- are the ones that were there (their ids): a re-key keeps them, a delete and insert does not.
CREATE FUNCTION pg_temp.versions() RETURNS text LANGUAGE sql AS $$
  SELECT string_agg(ctid::text, ',' ORDER BY ctid) FROM lv.pipeline_lv_kb WHERE pipeline_id = (
    SELECT id FROM ovra.pipeline_registry WHERE name = 'lv_kb')
$$;
CREATE FUNCTION pg_temp.row_ids() RETURNS text LANGUAGE sql AS $$
  SELECT string_agg(id::text, ',' ORDER BY id) FROM lv.pipeline_lv_kb WHERE pipeline_id = (
    SELECT id FROM ovra.pipeline_registry WHERE name = 'lv_kb')
$$;
-- Runs the cases in order: each one's outcome, whether it rewrote lv_kb's vectors and kept their
-- rows, and the outputs.
CREATE FUNCTION pg_temp.run_cases() RETURNS TABLE (n int, label text, outcome text, rewritten boolean,
                                                   same_rows boolean, kb text, chunks text, errors text)
LANGUAGE plpgsql AS $$
DECLARE
  c record;
  before text;
  ids_before text;
BEGIN
  FOR c IN SELECT * FROM lv.cases ORDER BY cases.n LOOP
    before := pg_temp.versions();
    ids_before := pg_temp.row_ids();
    n := c.n;
    label := c.label;
    BEGIN
      EXECUTE c.statement;
      outcome := 'ok';
    EXCEPTION WHEN OTHERS THEN
      outcome := SQLSTATE || ': ' || SQLERRM;
    END;
    rewritten := before IS DISTINCT FROM pg_temp.versions();
    same_rows := ids_before IS NOT DISTINCT FROM pg_temp.row_ids();
    SELECT o.kb, o.chunks, o.errors INTO kb, chunks, errors FROM pg_temp.outputs() o;
    RETURN NEXT;
  END LOOP;
END $$;

CREATE ROLE regress_lv_writer;
CREATE ROLE regress_lv_stranger IN ROLE ovra_users;
GRANT USAGE ON SCHEMA lv TO regress_lv_writer, regress_lv_stranger;
GRANT SELECT, INSERT, UPDATE, DELETE ON lv.docs, lv.other, lv.raw TO regress_lv_writer;
CREATE TABLE lv.cases (n int, label text, statement text);
INSERT INTO lv.cases VALUES
  (1, 'insert', $$INSERT INTO lv.docs VALUES (1, 'alpha beta gamma delta')$$),
  (2, 'NULL value', $$INSERT INTO lv.docs VALUES (2, NULL)$$),
  (3, 'no change', $$UPDATE lv.docs SET note = 'seen' WHERE id = 1$$),
  (4, 'value only', $$UPDATE lv.docs SET body = 'delta gamma beta alpha' WHERE id = 1$$),
  (5, 'key only', $$UPDATE lv.docs SET id = 3 WHERE id = 1$$),
  (6, 'key and value', $$UPDATE lv.docs SET id = 4, body = 'epsilon zeta' WHERE id = 3$$),
  (7, 'key to NULL', $$UPDATE lv.docs SET id = NULL WHERE id = 4$$),
  (8, 'same key elsewhere', $$INSERT INTO lv.other VALUES (4, 'eta theta iota')$$),
  -- An error-log row of key 4, which the deletion of key 4 takes with it.
  (9, 'error row of 4', $$INSERT INTO lv.pipeline_lv_kb_errors (source_id, pipeline_step, step_operation, error_message)
        VALUES ('4', 2, 'KnowledgeBase', 'old failure')$$),
  (10, 'delete, shared', $$DELETE FROM lv.docs WHERE id = 4$$),
  (11, 'bytea, unreadable', $$INSERT INTO lv.raw VALUES (5, 'not a pdf')$$),
  (12, 'volume destination', format($$SELECT NULL FROM ovra.auto_pipeline_live_dispatch('INSERT', %s, NULL, '1', NULL, 'x')$$, :plain_id)),
  (13, 'TRUNCATE', format($$SELECT NULL FROM ovra.auto_pipeline_live_dispatch('TRUNCATE', %s, '4', NULL, NULL, NULL)$$, :kb_id)),
  (14, 'NULL operation', format($$SELECT NULL FROM ovra.auto_pipeline_live_dispatch(NULL, %s, NULL, NULL, NULL, NULL)$$, :kb_id)),
  (15, 'unknown pipeline', $$SELECT NULL FROM ovra.auto_pipeline_live_dispatch('DELETE', -1, '4', NULL, NULL, NULL)$$);
SET ovra.pipeline_error_warnings = off;
SET client_min_messages = error;
SELECT * FROM pg_temp.run_cases();
RESET client_min_messages;
RESET ovra.pipeline_error_warnings;

-- A direct call by a role that may not act as the owner is refused before anything is read; the
-- other pipeline's rows and chunks of key 4 are untouched by everything above.
INSERT INTO lv.docs VALUES (6, 'kappa lambda');
SET ROLE regress_lv_stranger;
SELECT pg_temp.outcome(format($$SELECT NULL FROM ovra.auto_pipeline_live_dispatch('DELETE', %s, '6', NULL, NULL, NULL)$$, :kb_id)) AS stranger;
RESET ROLE;
SELECT * FROM pg_temp.outputs();

-- A writer without any right on the outputs: the trigger acts as the owner. Many rows in one
-- statement each run on their own; a NULL among them aborts the whole statement.
SET ROLE regress_lv_writer;
INSERT INTO lv.docs SELECT g, 'row ' || g FROM generate_series(100, 149) g;
RESET ROLE;
SELECT count(DISTINCT source_id) AS embedded FROM lv.pipeline_lv_kb WHERE source_id::int >= 100;
SELECT pg_temp.outcome($$INSERT INTO lv.docs SELECT g, CASE WHEN g = 175 THEN NULL ELSE 'x' END FROM generate_series(150, 199) g$$) AS with_a_null;
SELECT count(*) AS kept_of_aborted FROM lv.pipeline_lv_kb WHERE source_id::int >= 150;

SET client_min_messages = warning;
SELECT ovra.delete_pipeline(name) FROM ovra.pipeline_registry WHERE name LIKE 'lv\_%' ORDER BY id DESC;
DROP SCHEMA lv CASCADE;
DROP ROLE regress_lv_writer, regress_lv_stranger;
RESET client_min_messages;
