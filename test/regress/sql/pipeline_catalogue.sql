-- The pipeline catalogue from SQL: the sync-interval domain, the owner role, run ids, the counting
-- helpers of the metrics, the pipeline views and their aliases, and the guards that keep one
-- member's pipeline rows from another.
\set SHOW_CONTEXT never
\i in/helpers/outcome.sql

CREATE ROLE regress_cat_a LOGIN IN ROLE ovra_users;
CREATE ROLE regress_cat_b LOGIN IN ROLE ovra_users;
CREATE ROLE regress_cat_inherited;
GRANT regress_cat_inherited TO regress_cat_a;
GRANT CREATE ON SCHEMA public TO regress_cat_a, regress_cat_b;

-- A registry row with a table source, as creation writes it.
CREATE FUNCTION pg_temp.add_pipeline(p_name text, p_owner text, p_interval interval DEFAULT '30 seconds',
                                     p_source_type ovra.PipelineSourceType DEFAULT 'Table') RETURNS int
LANGUAGE sql AS $$
  INSERT INTO ovra.pipeline_registry (name, batch_size, background_sync_interval, owner_role, source_type,
                                      source_schema, source, source_key_column, source_data_column,
                                      destination_type, destination_schema, destination, destination_key_column,
                                      destination_data_column)
  VALUES (p_name, 100, p_interval, p_owner, p_source_type, 'public', 'docs',
          CASE WHEN p_source_type = 'Table' THEN 'id' END, CASE WHEN p_source_type = 'Table' THEN 'body' END,
          'Table', 'public', 'pipeline_' || p_name, 'source_id', 'value')
  RETURNING id
$$;

-- Both ends of the sync interval are stored; beyond them the domain refuses the value by name.
SELECT i AS sync_interval, pg_temp.outcome(format('SELECT pg_temp.add_pipeline(%L, current_user, %L)', 'iv_' || n, i)) AS outcome
FROM (VALUES (1, '1 second'), (2, '2 days'), (3, '999 milliseconds'), (4, '2 days 1 second')) v(n, i);
SELECT name, background_sync_interval FROM ovra.pipeline_registry ORDER BY id;
SELECT pg_temp.outcome($$UPDATE ovra.pipeline_registry SET background_sync_interval = '0.5 seconds' WHERE name = 'iv_1'$$);
DELETE FROM ovra.pipeline_registry;

-- The owner role: the caller's own for NULL, a role whose rights the caller has, nothing else.
SET SESSION AUTHORIZATION regress_cat_a;
SELECT r AS invoker_role, pg_temp.outcome(format('SELECT ovra.get_owner_role(%L)', r)) AS owner_role
FROM (VALUES (NULL), ('regress_cat_a'), ('regress_cat_inherited'), ('regress_cat_b')) v(r);
RESET SESSION AUTHORIZATION;

-- Run ids start at 1 and grow by one; a name without a row is an exception naming it.
SELECT ovra_internal.add_pipeline_runtime_state('runs');
SELECT ovra_internal.add_pipeline_runtime_state('runs');
SELECT current_run_id, last_run_completed FROM ovra.pipeline_runtime_state WHERE name = 'runs';
SELECT ovra_internal.get_current_run_id('runs') AS first,
       ovra_internal.increment_run_id('runs') AS second,
       ovra_internal.increment_run_id('runs') AS third,
       ovra_internal.get_current_run_id('runs') AS now;
SELECT pg_temp.outcome($$SELECT ovra_internal.get_current_run_id('nothing')$$);
SELECT pg_temp.outcome($$SELECT ovra_internal.increment_run_id('nothing')$$);
SELECT ovra_internal.delete_pipeline_runtime_state('runs');
SELECT ovra_internal.delete_pipeline_runtime_state('runs');
SELECT count(*) FROM ovra.pipeline_runtime_state;

-- Counting helpers: a name is resolved to its relation before anything is counted.
CREATE SCHEMA s;
CREATE TABLE s.t AS SELECT g FROM generate_series(1, 3) g;
CREATE TABLE "MixedCase" AS SELECT g FROM generate_series(1, 2) g;
CREATE TABLE mixedcase AS SELECT g FROM generate_series(1, 7) g;
CREATE TABLE y (v int);
INSERT INTO y VALUES (1);
SELECT t AS target_table, ovra_internal.get_table_row_count_safe(t) AS count
FROM (VALUES ('MixedCase'), ('mixedcase'), ('s.t'), ('missing_table'), ('x; DROP TABLE y')) v(t);
SELECT count(*) AS y_rows FROM y;

CREATE TABLE s.errors (error_category ovra.ErrorBlocking);
INSERT INTO s.errors VALUES ('RecordTemporary'), ('RecordTemporary'), ('RecordPermanent'), ('PipelinePermanent');
SELECT * FROM ovra_internal.get_error_counts_safe('s.errors');
SELECT * FROM ovra_internal.get_error_counts_safe('s.missing_errors');

CREATE TABLE s.vectors (pipeline_id int, source_id text);
INSERT INTO s.vectors SELECT 1, g::text FROM generate_series(1, 5) g;
INSERT INTO s.vectors SELECT 2, g::text FROM generate_series(1, 7) g;
SELECT t AS target_table, p AS pipeline_id, ovra_internal.get_destination_row_count_safe(t, p) AS count
FROM (VALUES ('s.vectors', 1), ('s.vectors', 2), ('s.t', 1), ('s.unknown', 1), ('x; DROP TABLE y', 1)) v(t, p);
SELECT count(*) AS y_rows FROM y;
-- A relation the caller may not read is a WARNING and NULL, not an error.
SET SESSION AUTHORIZATION regress_cat_b;
SELECT ovra_internal.get_table_row_count_safe('s.t') AS count,
       ovra_internal.get_destination_row_count_safe('s.vectors', 1) AS destination;
RESET SESSION AUTHORIZATION;

-- Views: no steps show '[]'; steps stand in step order whatever the order of insertion.
SELECT count(*) AS metrics_rows FROM ovra.pipeline_metrics_v7;
SELECT pg_temp.add_pipeline('empty_steps', current_user) AS empty_id \gset
SELECT pg_temp.add_pipeline('three_steps', current_user) AS three_id \gset
INSERT INTO ovra.pipeline_step (pipeline_id, step_order, operation, options)
VALUES (:three_id, 3, 'KnowledgeBase', '{"model": "m", "data_format": "Text"}'),
       (:three_id, 1, 'ParsePdf', '{}'),
       (:three_id, 2, 'ChunkText', '{"chunk_size": 10}');
SELECT name, steps FROM ovra.pipelines_v7 ORDER BY id;
SELECT name, steps FROM ovra.pipelines_v6 WHERE id = :empty_id;

-- pipelines_v6 shows a KnowledgeBase step with the settings of its knowledge base.
CREATE FUNCTION pg_temp.kb_step_in_v6(p_index jsonb, p_operator ovra.DistanceOperator DEFAULT 'Cosine',
                                      p_options jsonb DEFAULT '{"model": "m", "data_format": "Text"}') RETURNS jsonb
LANGUAGE plpgsql AS $$
DECLARE
  pid int := pg_temp.add_pipeline('kb_view', current_user);
  kid int;
  shown jsonb;
BEGIN
  INSERT INTO ovra.pipeline_step (pipeline_id, step_order, operation, options) VALUES (pid, 1, 'KnowledgeBase', p_options);
  IF p_index IS NOT NULL THEN
    INSERT INTO ovra.knowledge_base_registry (vector_schema, vector_table, model_name, distance_operator, vector_index)
    VALUES ('public', 'kb_view_vectors', 'm', p_operator, p_index) RETURNING id INTO kid;
    INSERT INTO ovra.knowledge_base_pipeline VALUES (kid, pid);
  END IF;
  SELECT v.steps -> 0 -> 'options' INTO shown FROM ovra.pipelines_v6 v WHERE v.id = pid;
  DELETE FROM ovra.pipeline_registry WHERE id = pid;
  DELETE FROM ovra.knowledge_base_registry WHERE id = kid;
  RETURN shown;
END $$;
SELECT label, options
FROM (VALUES ('hnsw', pg_temp.kb_step_in_v6('{"type": "hnsw", "m": 16, "ef_construction": 64}')),
             ('disabled', pg_temp.kb_step_in_v6('{"type": "disabled"}', 'L2')),
             ('empty', pg_temp.kb_step_in_v6('{}')),
             ('ivfflat', pg_temp.kb_step_in_v6('{"type": "ivfflat", "lists": 100}', 'InnerProduct')),
             ('stored topk', pg_temp.kb_step_in_v6('{}', 'L2', '{"model": "m", "data_format": "Text", "topk": 5}')),
             ('no knowledge base', pg_temp.kb_step_in_v6(NULL))) v(label, options);
-- Other steps show their options unchanged in both views.
SELECT (SELECT steps FROM ovra.pipelines_v6 WHERE id = :three_id) -> 0 = (SELECT steps FROM ovra.pipelines_v7 WHERE id = :three_id) -> 0 AS same_parse_pdf;

-- The aliases are the current views.
SELECT (SELECT array_agg(p ORDER BY id)::text FROM ovra.pipelines p) = (SELECT array_agg(p ORDER BY id)::text FROM ovra.pipelines_v7 p)
       AND (SELECT array_agg(p ORDER BY id)::text FROM ovra.pipes p) = (SELECT array_agg(p ORDER BY id)::text FROM ovra.pipelines_v7 p)
       AS pipeline_aliases;
-- (Without their tables these pipelines count nothing: the WARNINGs of each count are not shown.)
SET client_min_messages = error;
SELECT * FROM ovra.pipeline_metrics ORDER BY 1;
SELECT * FROM ovra.pipem ORDER BY 1;
RESET client_min_messages;

-- "count(source records)" falls back to the known objects of a volume source.
BEGIN;
CREATE OR REPLACE FUNCTION ovra.get_pipeline_metrics(name text)
RETURNS TABLE (name text, auto_processing text, count_events bigint, count_source bigint, count_known_objects bigint,
               last_full_run_id bigint, count_destination bigint, status text, count_errors_record bigint,
               count_errors_pipeline bigint)
LANGUAGE sql AS $$
  SELECT $1, 'Disabled', NULL::bigint, CASE WHEN $1 = 'three_steps' THEN 10::bigint END, 42::bigint, 3::bigint,
         9::bigint, 'Stale', 1::bigint, 0::bigint
$$;
SELECT * FROM ovra.pipeline_metrics_v7 ORDER BY 1;
ROLLBACK;
DELETE FROM ovra.pipeline_registry;

-- Guards: members A and B; B may not touch A's steps, run state or knowledge base, A and a
-- superuser may.
SET SESSION AUTHORIZATION regress_cat_a;
SELECT pg_temp.add_pipeline('a_docs', 'regress_cat_a') AS a_id \gset
INSERT INTO ovra.pipeline_step (pipeline_id, step_order, operation, options) VALUES (:a_id, 1, 'ParsePdf', '{}');
INSERT INTO ovra.pipeline_runtime_state (name) VALUES ('a_docs');
INSERT INTO ovra.knowledge_base_registry (vector_schema, vector_table, model_name) VALUES ('public', 'a_vectors', 'm')
  RETURNING id AS a_kb \gset
INSERT INTO ovra.knowledge_base_pipeline VALUES (:a_kb, :a_id);
-- A run state of no pipeline is a superuser's only.
SELECT pg_temp.outcome(format($$INSERT INTO ovra.pipeline_runtime_state (name) VALUES (%L)$$, 'nobody'));
RESET SESSION AUTHORIZATION;
SET SESSION AUTHORIZATION regress_cat_b;
SELECT pg_temp.add_pipeline('b_docs', 'regress_cat_b') AS b_id \gset
INSERT INTO ovra.knowledge_base_registry (vector_schema, vector_table, model_name) VALUES ('public', 'b_vectors', 'm')
  RETURNING id AS b_kb \gset
SELECT label, pg_temp.outcome(statement) AS outcome
FROM (VALUES
  ('step options', format($$UPDATE ovra.pipeline_step SET options = '{"x": 1}' WHERE pipeline_id = %s$$, :a_id)),
  ('step destination', format($$UPDATE ovra.pipeline_step SET destination_type = 'Table', destination_schema = 'public', destination = 'b_out' WHERE pipeline_id = %s$$, :a_id)),
  ('step moved to B', format($$UPDATE ovra.pipeline_step SET pipeline_id = %s WHERE pipeline_id = %s$$, :b_id, :a_id)),
  ('step added', format($$INSERT INTO ovra.pipeline_step (pipeline_id, step_order, operation, options) VALUES (%s, 2, 'ParsePdf', '{}')$$, :a_id)),
  ('step deleted', format($$DELETE FROM ovra.pipeline_step WHERE pipeline_id = %s$$, :a_id)),
  ('run state deleted', $$DELETE FROM ovra.pipeline_runtime_state WHERE name = 'a_docs'$$),
  ('run state helper', $$SELECT ovra_internal.delete_pipeline_runtime_state('a_docs')$$),
  ('run id', $$SELECT ovra_internal.increment_run_id('a_docs')$$),
  ('run state of no pipeline', $$INSERT INTO ovra.pipeline_runtime_state (name) VALUES ('nobody')$$),
  ('link of A''s pipeline', format($$INSERT INTO ovra.knowledge_base_pipeline VALUES (%s, %s)$$, :b_kb, :a_id)),
  ('link moved', format($$UPDATE ovra.knowledge_base_pipeline SET kb_id = %s WHERE pipeline_id = %s$$, :b_kb, :a_id)),
  ('knowledge base changed', format($$UPDATE ovra.knowledge_base_registry SET model_name = 'evil' WHERE id = %s$$, :a_kb)),
  ('knowledge base deleted', format($$DELETE FROM ovra.knowledge_base_registry WHERE id = %s$$, :a_kb)),
  ('registry deleted', $$DELETE FROM ovra.pipeline_registry WHERE name = 'a_docs'$$)) v(label, statement);
RESET SESSION AUTHORIZATION;
SELECT s.options, s.destination_type, r.current_run_id, (SELECT count(*) FROM ovra.knowledge_base_pipeline) AS links,
       (SELECT model_name FROM ovra.knowledge_base_registry WHERE id = :a_kb) AS model
FROM ovra.pipeline_step s JOIN ovra.pipeline_runtime_state r ON r.name = 'a_docs' WHERE s.pipeline_id = :a_id;

-- A may change and remove all of it; a knowledge base with no pipeline left is anyone's.
SET SESSION AUTHORIZATION regress_cat_a;
UPDATE ovra.pipeline_step SET options = '{"x": 1}' WHERE pipeline_id = :a_id;
SELECT ovra_internal.increment_run_id('a_docs');
UPDATE ovra.pipeline_step SET pipeline_id = pipeline_id, step_order = 1 WHERE pipeline_id = :a_id;
UPDATE ovra.pipeline_runtime_state SET name = 'a_docs' WHERE name = 'a_docs';
UPDATE ovra.knowledge_base_registry SET model_name = 'm2' WHERE id = :a_kb;
SELECT ovra_internal.delete_pipeline_runtime_state('a_docs');
-- A run state whose pipeline is gone is a superuser's to remove.
INSERT INTO ovra.pipeline_runtime_state (name) VALUES ('a_docs');
DELETE FROM ovra.pipeline_registry WHERE name = 'a_docs';
SELECT pg_temp.outcome($$SELECT ovra_internal.delete_pipeline_runtime_state('a_docs')$$) AS orphaned_run_state;
SELECT (SELECT count(*) FROM ovra.pipeline_step) AS steps, (SELECT count(*) FROM ovra.knowledge_base_pipeline) AS links;
RESET SESSION AUTHORIZATION;
SET SESSION AUTHORIZATION regress_cat_b;
DELETE FROM ovra.knowledge_base_registry WHERE id = :a_kb RETURNING name;
RESET SESSION AUTHORIZATION;
SELECT ovra_internal.delete_pipeline_runtime_state('a_docs');

-- A superuser may change B's rows.
INSERT INTO ovra.pipeline_step (pipeline_id, step_order, operation, options) VALUES (:b_id, 1, 'ParsePdf', '{}');
INSERT INTO ovra.pipeline_runtime_state (name) VALUES ('b_docs');
INSERT INTO ovra.knowledge_base_pipeline VALUES (:b_kb, :b_id);
UPDATE ovra.pipeline_step SET options = '{"y": 2}' WHERE pipeline_id = :b_id;
SELECT ovra_internal.increment_run_id('b_docs');
DELETE FROM ovra.knowledge_base_registry WHERE id = :b_kb;
DELETE FROM ovra.pipeline_registry WHERE id = :b_id;
SELECT ovra_internal.delete_pipeline_runtime_state('b_docs');
SELECT (SELECT count(*) FROM ovra.pipeline_registry) + (SELECT count(*) FROM ovra.pipeline_step)
       + (SELECT count(*) FROM ovra.pipeline_runtime_state) + (SELECT count(*) FROM ovra.knowledge_base_registry) AS rows_left;

DROP SCHEMA s CASCADE;
DROP TABLE "MixedCase", mixedcase, y;
REVOKE CREATE ON SCHEMA public FROM regress_cat_a, regress_cat_b;
DROP ROLE regress_cat_a, regress_cat_b, regress_cat_inherited;
