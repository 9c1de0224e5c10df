-- The knowledge-base views of both versions and the aliases. A database of its own, so that ids
-- start at 1.
\set regress_db :DBNAME
\set SHOW_CONTEXT never
CREATE DATABASE ovra_kb_views;
\c ovra_kb_views
SET client_min_messages = warning;
CREATE EXTENSION ovra_test CASCADE;
RESET client_min_messages;
\i in/helpers/outcome.sql

CREATE TABLE public.docs (id int PRIMARY KEY, body text);
INSERT INTO public.docs VALUES (1, 'one'), (2, 'two');
SET client_min_messages = error;
-- 1 and 2 fill one knowledge base; 3 has its own; 4 gets a last step after its KnowledgeBase step.
SELECT ovra.create_pipeline('kv_a', 'public.docs', 'KnowledgeBase', 'id', 'body',
  step_1_options => '{"model": "dummy", "data_format": "Text", "topk": 4}') IS NOT NULL AS a;
SELECT ovra.create_pipeline('kv_b', 'public.docs', 'ChunkText', 'id', 'body', destination => 'pipeline_kv_a',
  step_2 => 'KnowledgeBase', step_2_options => '{"model": "dummy", "data_format": "Text"}') IS NOT NULL AS b;
SELECT ovra.create_pipeline('kv_c', 'public.docs', 'KnowledgeBase', 'id', 'body',
  step_1_options => '{"model": "dummy", "data_format": "Text", "distance_operator": "Cosine"}') IS NOT NULL AS c;
SELECT ovra.create_pipeline('kv_d', 'public.docs', 'KnowledgeBase', 'id', 'body',
  step_1_options => '{"model": "dummy", "data_format": "Text"}') IS NOT NULL AS d;
RESET client_min_messages;
INSERT INTO ovra.pipeline_step (pipeline_id, step_order, operation, options) VALUES (4, 2, 'ChunkText', '{}');

-- v6: a row per pipeline whose last step is KnowledgeBase (kv_d is left out).
SELECT id, name, vector_schema, vector_table, vector_key_column, vector_data_column, model_name, topk,
       distance_operator, options, auto_processing, source_type, source_schema, source_table, source_data_column,
       source_key_column, source_data_format, source_volume_name
FROM ovra.knowledge_bases_v6;
-- index_type and vector_index by the knowledge base's vector_index.
CREATE FUNCTION pg_temp.shown(vector_index jsonb) RETURNS text LANGUAGE plpgsql AS $$
BEGIN
  UPDATE ovra.knowledge_base_registry SET vector_index = shown.vector_index WHERE vector_table = 'pipeline_kv_c';
  RETURN (SELECT (options->>'index_type') || ' ' || coalesce(options->>'vector_index', 'absent')
          FROM ovra.knowledge_bases_v6 WHERE name = 'kv_c');
END $$;
SELECT v AS vector_index, pg_temp.shown(v::jsonb) AS shown
FROM unnest(ARRAY['{}', '{"type": "disabled"}', '{"type": "ivfflat", "lists": 10}', '{"type": "hnsw", "m": 8}']) v;

-- v7: a row per knowledge base, its pipelines in id order.
SELECT * FROM ovra.knowledge_bases_v7;
-- Metrics of both versions, counted live.
SELECT * FROM ovra.knowledge_base_metrics_v6;
SELECT * FROM ovra.knowledge_base_metrics_v7;
-- The ranking of the statuses: the lowest is shown, so Failed wins over UpToDate, and a status
-- outside the list (or none) comes first.
SELECT s AS status, ovra_internal.knowledge_base_status_rank(s) AS rank
FROM unnest(enum_range(NULL::ovra.PipelineStatus)::text[] || ARRAY['Exploded', NULL]) s ORDER BY 2, 1;

-- A Volume source whose volume has no data_format fails the v6 view with the volume function's
-- message (the registry row is altered by hand: creation refuses such a volume).
BEGIN;
UPDATE ovra.pipeline_registry SET source_type = 'Volume', source = 'no_volume' WHERE name = 'kv_c';
SELECT pg_temp.outcome($$SELECT string_agg(source_data_format::text, $q$ $q$) FROM ovra.knowledge_bases_v6$$)
  AS volume_without_format;
ROLLBACK;

-- Every alias answers with its target's columns.
CREATE TEMP TABLE alias_case (alias text, target text);
INSERT INTO alias_case VALUES ('pipelines', 'pipelines_v7'), ('pipes', 'pipelines_v7'),
  ('pipeline_metrics', 'pipeline_metrics_v7'), ('pipem', 'pipeline_metrics_v7'),
  ('knowledge_bases', 'knowledge_bases_v7'), ('kbs', 'knowledge_bases_v7'),
  ('knowledge_base_metrics', 'knowledge_base_metrics_v7'), ('kbm', 'knowledge_base_metrics_v7'),
  ('kbstat', 'knowledge_base_metrics_v7'), ('knowledge_base_stats', 'knowledge_base_metrics_v7');
CREATE FUNCTION pg_temp.columns_of(rel text) RETURNS text LANGUAGE sql AS $$
  SELECT string_agg(attname || ' ' || format_type(atttypid, atttypmod), ', ' ORDER BY attnum)
  FROM pg_attribute WHERE attrelid = ('ovra.' || rel)::regclass AND attnum > 0 AND NOT attisdropped
$$;
SELECT alias, pg_temp.columns_of(alias) = pg_temp.columns_of(target) AS same_columns,
       pg_temp.outcome(format('SELECT count(*)::text FROM (SELECT * FROM ovra.%I LIMIT 0) s', alias)) AS answers
FROM alias_case ORDER BY alias;
SELECT pg_temp.columns_of('knowledge_base_metrics_v7') AS kbm_columns;

\c :regress_db
DROP DATABASE ovra_kb_views WITH (FORCE);
