-- Pipeline metrics and the error-log functions from SQL: the status of one pipeline in each state
-- its tables can be in, the library routine the collector calls, and reading, summarising,
-- clearing and requeueing error-log rows.
\set SHOW_CONTEXT never
SET client_min_messages = warning;
CREATE EXTENSION IF NOT EXISTS ovra_test CASCADE;
RESET client_min_messages;
\i in/helpers/outcome.sql

-- Pipeline ids from 9001, so that the names of state tables in messages do not depend on the tests
-- before this one; the sequence goes back where it was at the end.
SELECT pg_get_serial_sequence('ovra.pipeline_registry', 'id') AS registry_ids \gset
SELECT last_value AS registry_last_id, is_called AS registry_id_called FROM :registry_ids \gset
SELECT setval(:'registry_ids', 9000);

CREATE SCHEMA pm;
CREATE TABLE pm.src (id int PRIMARY KEY, body text);
INSERT INTO pm.src SELECT g, 'text ' || g FROM generate_series(1, 10) g;
-- A table pipeline as creation makes it: state table, error log and destination beside the source.
SELECT name, destination FROM ovra.create_pipeline('pm_t', 'pm.src', 'ChunkText', 'id', 'body');
SELECT id AS t_id FROM ovra.pipeline_registry WHERE name = 'pm_t' \gset

-- A registry row written directly, for sources and destinations that need no outside service.
CREATE FUNCTION pg_temp.add(p_name text, p_source_type ovra.PipelineSourceType, p_source_schema text,
                            p_destination_type ovra.PipelineDestinationType, p_destination text,
                            p_mode ovra.PipelineAutoProcessingMode DEFAULT 'Disabled') RETURNS int
LANGUAGE sql AS $$
  INSERT INTO ovra.pipeline_registry (name, auto_processing, batch_size, background_sync_interval, owner_role,
                                      source_type, source_schema, source, source_key_column, source_data_column,
                                      destination_type, destination_schema, destination, destination_key_column,
                                      destination_data_column)
  VALUES (p_name, p_mode, 100, '30 seconds', current_user, p_source_type, p_source_schema,
          CASE WHEN p_source_type = 'Empty' THEN '' ELSE 'files' END, NULL, NULL,
          p_destination_type, 'pm', p_destination, 'source_id', 'value')
  RETURNING id
$$;
-- An error log as creation makes it.
CREATE FUNCTION pg_temp.error_log(p_name text) RETURNS void LANGUAGE plpgsql AS $$
BEGIN
  EXECUTE format('CREATE TABLE pm.%I (id BIGSERIAL PRIMARY KEY, source_id TEXT, part_ids BIGINT[],
    pipeline_step SMALLINT NOT NULL, step_operation ovra.PipelineStepOperation NOT NULL, error_message TEXT NOT NULL,
    error_category ovra.ErrorBlocking DEFAULT ''PipelinePermanent'', failed_at TIMESTAMPTZ DEFAULT NOW(),
    retry_count INTEGER DEFAULT 0, last_retry_at TIMESTAMPTZ)', 'pipeline_' || p_name || '_errors');
END $$;
-- A volume source's ledger, as creation makes it.
CREATE FUNCTION pg_temp.volume_state(p_id int, p_objects int) RETURNS void LANGUAGE plpgsql AS $$
BEGIN
  EXECUTE format('CREATE TABLE pm.ovra_pipeline_state_%s (source_id TEXT PRIMARY KEY,
    source_timestamp_processed TEXT NOT NULL DEFAULT '''', source_hash_processed TEXT NOT NULL DEFAULT '''',
    last_seen_in_run BIGINT NOT NULL, retry_requested_at TIMESTAMPTZ NULL DEFAULT NULL)', p_id);
  EXECUTE format('INSERT INTO pm.ovra_pipeline_state_%s (source_id, last_seen_in_run)
    SELECT ''obj'' || g || ''.pdf'', 1 FROM generate_series(1, %s) g', p_id, p_objects);
END $$;

CREATE TABLE pm.vol_dest (id bigserial, source_id text, part_ids bigint[], value text);
INSERT INTO pm.vol_dest (source_id, value) SELECT 'obj' || g || '.pdf', 'x' FROM generate_series(1, 4) g;
SELECT pg_temp.add('pm_vol', 'Volume', 'pm', 'Table', 'vol_dest') AS vol_id \gset
SELECT pg_temp.volume_state(:vol_id, 4);
INSERT INTO ovra.pipeline_runtime_state (name, current_run_id) VALUES ('pm_vol', 4);
SELECT pg_temp.add('pm_vol_out', 'Volume', 'pm', 'Volume', 'out_volume') AS vol_out_id \gset
SELECT pg_temp.volume_state(:vol_out_id, 2);
INSERT INTO ovra.pipeline_runtime_state (name) VALUES ('pm_vol_out');
-- Two pipelines sharing one vector table, told apart by pipeline_id.
CREATE TABLE pm.vectors (id bigserial, pipeline_id int, source_id text, part_ids bigint[]);
SELECT pg_temp.add('pm_kb1', 'Volume', 'pm', 'Table', 'vectors') AS kb1_id \gset
SELECT pg_temp.add('pm_kb2', 'Volume', 'pm', 'Table', 'vectors') AS kb2_id \gset
SELECT pg_temp.volume_state(:kb1_id, 3), pg_temp.volume_state(:kb2_id, 3);
INSERT INTO ovra.pipeline_runtime_state (name) VALUES ('pm_kb1'), ('pm_kb2');
INSERT INTO pm.vectors (pipeline_id, source_id) SELECT :kb1_id, 'obj' || g FROM generate_series(1, 3) g;
INSERT INTO pm.vectors (pipeline_id, source_id) SELECT :kb2_id, 'obj' || g FROM generate_series(1, 2) g;
-- No source, as the pipelines of semantic knowledge bases.
SELECT pg_temp.add('pm_empty', 'Empty', '', 'Empty', '') AS empty_id \gset

-- pm_t in one state: queued events, destination rows, record and pipeline errors, and its mode.
CREATE FUNCTION pg_temp.pm_t(p_events int, p_destination int, p_record_errors int, p_pipeline_errors int,
                             p_mode ovra.PipelineAutoProcessingMode DEFAULT 'Disabled')
RETURNS TABLE (events bigint, source bigint, destination bigint, record_errors bigint, blocking_errors bigint,
               status text)
LANGUAGE plpgsql AS $$
DECLARE
  state text := format('pm.ovra_pipeline_state_%s', (SELECT id FROM ovra.pipeline_registry WHERE name = 'pm_t'));
BEGIN
  EXECUTE format('DELETE FROM %s', state);
  EXECUTE format('INSERT INTO %s (source_id) SELECT g::text FROM generate_series(1, $1) g', state) USING p_events;
  DELETE FROM pm.pipeline_pm_t;
  INSERT INTO pm.pipeline_pm_t (source_id, part_ids, value)
    SELECT (g % 10 + 1)::text, ARRAY[g::bigint], 'chunk' FROM generate_series(1, p_destination) g;
  DELETE FROM pm.pipeline_pm_t_errors;
  INSERT INTO pm.pipeline_pm_t_errors (source_id, pipeline_step, step_operation, error_message, error_category)
    SELECT g::text, 1, 'ChunkText'::ovra.PipelineStepOperation, 'bad item', 'RecordPermanent'::ovra.ErrorBlocking
    FROM generate_series(1, p_record_errors) g
    UNION ALL
    SELECT NULL, 1, 'ChunkText', 'service down', 'PipelineTemporary' FROM generate_series(1, p_pipeline_errors);
  UPDATE ovra.pipeline_registry SET auto_processing = p_mode WHERE name = 'pm_t';
  RETURN QUERY SELECT m.count_events, m.count_source, m.count_destination, m.count_errors_record,
                      m.count_errors_pipeline, m.status FROM ovra.get_pipeline_metrics('pm_t') m;
END $$;

-- The status rules, one row per state: Processing beats blocking errors only in Background mode;
-- queued events outside it leave the state unknown; an empty destination is decided by its errors.
SELECT label, m.*
FROM (VALUES (1, 'Background, 5 events, blocking errors', 5, 25, 0, 2, 'Background'::ovra.PipelineAutoProcessingMode),
             (2, 'Disabled, 5 events', 5, 25, 0, 0, 'Disabled'),
             (3, '10 source rows, 25 destination rows', 0, 25, 0, 0, 'Disabled'),
             (4, '10 source rows, 7 destination rows', 0, 7, 0, 0, 'Disabled'),
             (5, 'one PipelineTemporary row', 0, 25, 0, 1, 'Live'),
             (6, 'no destination rows, 3 record errors', 0, 0, 3, 0, 'Disabled'),
             (7, 'no destination rows, no errors', 0, 0, 0, 0, 'Disabled'),
             (8, 'record errors', 0, 25, 2, 0, 'Disabled'),
             (9, 'Background, no events', 0, 10, 0, 0, 'Background')) v(n, label, e, d, r, p, mode)
CROSS JOIN LATERAL pg_temp.pm_t(e, d, r, p, mode) m
ORDER BY n;

-- Every kind of pipeline, and a name that is none.
SELECT * FROM ovra.get_pipeline_metrics('no_such_pipeline');
SELECT * FROM ovra.get_pipeline_metrics(NULL);
SELECT m.* FROM (VALUES ('pm_vol'), ('pm_vol_out'), ('pm_kb1'), ('pm_kb2'), ('pm_empty')) v(n)
CROSS JOIN LATERAL ovra.get_pipeline_metrics(n) m;
-- The library's routine, which the metrics collector calls, gives the same values.
SELECT n, ovra_test.pipeline_metrics(n) = to_jsonb(m) AS same
FROM (VALUES ('pm_t'), ('pm_vol'), ('pm_vol_out'), ('pm_kb2'), ('pm_empty'), ('no_such_pipeline')) v(n)
CROSS JOIN LATERAL ovra.get_pipeline_metrics(n) m;

-- A missing state table: a WARNING, no event count, and the status decided as if none were queued.
SELECT * FROM pg_temp.pm_t(0, 10, 0, 0, 'Background');
BEGIN;
SELECT format('pm.ovra_pipeline_state_%s', :t_id) AS t_state \gset
DROP TABLE :t_state;
SELECT count_events, count_source, count_destination, status FROM ovra.get_pipeline_metrics('pm_t');
-- A missing error log: both error counts unknown.
DROP TABLE pm.pipeline_pm_t_errors;
SELECT count_errors_record, count_errors_pipeline, status FROM ovra.get_pipeline_metrics('pm_t');
ROLLBACK;

-- A volume pipeline whose runtime-state row is gone: a WARNING and no completed passes; the views
-- over all pipelines still read (here only this test's pipelines, for their messages).
BEGIN;
DELETE FROM ovra.pipeline_runtime_state WHERE name = 'pm_vol';
SELECT last_full_run_id, count_known_objects, status FROM ovra.get_pipeline_metrics('pm_vol');
SELECT * FROM ovra.pipeline_metrics_v7 WHERE pipeline LIKE 'pm\_%' ORDER BY 1;
SELECT count(*) AS rows FROM ovra.pipem WHERE pipeline LIKE 'pm\_%';
ROLLBACK;
-- get_current_run_id keeps failing for its other callers.
SELECT pg_temp.outcome($$SELECT ovra_internal.get_current_run_id('no_such_pipeline')$$);

-- A role that may not read the pipeline's tables: NULL counts with WARNINGs, and Unknown; first
-- without the use of their schema, then with it.
CREATE ROLE regress_pm_member LOGIN IN ROLE ovra_users;
SET ROLE regress_pm_member;
SELECT count_events, count_source, count_destination, count_errors_record, status
FROM ovra.get_pipeline_metrics('pm_t');
RESET ROLE;
GRANT USAGE ON SCHEMA pm TO regress_pm_member;
SET ROLE regress_pm_member;
SELECT count_events, count_source, count_destination, count_errors_record, status
FROM ovra.get_pipeline_metrics('pm_t');
RESET ROLE;

-- Error logs: rows of pm_t's log at known times and ids.
DELETE FROM pm.pipeline_pm_t_errors;
INSERT INTO pm.pipeline_pm_t_errors (id, source_id, part_ids, pipeline_step, step_operation, error_message,
                                     error_category, failed_at)
VALUES (1, '1', NULL, 1, 'ChunkText', 'one', 'RecordPermanent', '2026-01-01 10:00+00'),
       (2, '2', '{0}', 2, 'KnowledgeBase', 'two', 'RecordTemporary', '2026-01-01 11:00+00'),
       (3, '7', NULL, 1, 'ChunkText', 'three', 'RecordPermanent', '2026-01-01 12:00+00'),
       (4, NULL, NULL, 2, 'KnowledgeBase', 'four', 'PipelineTemporary', '2026-01-01 12:00+00'),
       (5, '7', '{1}', 2, 'KnowledgeBase', 'five', 'RecordTemporary', '2026-01-01 12:00+00'),
       (6, '3', NULL, 1, 'ChunkText', 'six', 'PipelinePermanent', '2026-01-01 09:00+00');
SET TIME ZONE 'UTC';
-- Newest first, then the higher id; each filter narrows; limit and offset page.
SELECT label, coalesce(array_agg(l.id ORDER BY ord) FILTER (WHERE l.id IS NOT NULL), '{}') AS ids
FROM (VALUES (1, 'all', NULL, NULL, NULL, NULL, 0),
             (2, 'source 7', '7', NULL, NULL, NULL, 0),
             (3, 'step 2', NULL, 2, NULL, NULL, 0),
             (4, 'RecordPermanent', NULL, NULL, 'RecordPermanent', NULL, 0),
             (5, 'limit 2 offset 1', NULL, NULL, NULL, 2, 1),
             (6, 'limit 0', NULL, NULL, NULL, 0, 0),
             (7, 'offset past the end', NULL, NULL, NULL, NULL, 10))
       AS v(n, label, s, step, cat, lim, off)
LEFT JOIN LATERAL ovra.get_error_logs('pm_t', s, step::smallint, cat::ovra.ErrorBlocking, lim, off)
  WITH ORDINALITY AS l(id, source_id, part_ids, pipeline_step, step_operation, error_message, error_category,
                       failed_at, retry_count, last_retry_at, ord) ON true
GROUP BY n, label ORDER BY n;
SELECT * FROM ovra.get_error_logs('pm_t', '2');
-- The name is looked up first, then the limit, then the offset.
SELECT statement, pg_temp.outcome(statement) AS outcome
FROM (VALUES ($$SELECT count(*)::text FROM ovra.get_error_logs('nope', p_limit => -1)$$),
             ($$SELECT count(*)::text FROM ovra.get_error_logs('pm_t', p_limit => -1, p_offset => -1)$$),
             ($$SELECT count(*)::text FROM ovra.get_error_logs('pm_t', p_offset => -1)$$),
             ($$SELECT count(*)::text FROM ovra.get_error_log_summary('nope')$$),
             ($$SELECT count(*)::text FROM ovra.requeue_pipeline_errors('nope', NULL)$$),
             ($$SELECT ovra.clear_error_logs('nope', NULL)::text$$)) v(statement);
-- No source, or no log: nothing to read.
SELECT count(*) AS empty_source_rows FROM ovra.get_error_logs('pm_empty');
SELECT count(*) AS no_log_rows FROM ovra.get_error_logs('pm_vol');

-- Summaries: one row per step, operation and category, in the enums' order.
SELECT * FROM ovra.get_error_log_summary('pm_t');

-- Requeue: each given id answered in ascending order, duplicates kept; the deleted rows of source
-- 7 queue one event for it; a pipeline-level row stays.
SELECT format('pm.ovra_pipeline_state_%s', :t_id) AS t_state \gset
DELETE FROM :t_state;
SELECT * FROM ovra.requeue_pipeline_errors('pm_t', ARRAY[5, 3, 5, 99]::bigint[]);
SELECT source_id FROM :t_state;
SELECT * FROM ovra.requeue_pipeline_errors('pm_t', ARRAY[4, 3]::bigint[]);
SELECT id FROM pm.pipeline_pm_t_errors ORDER BY id;
SELECT count(*) AS rows_for_null FROM ovra.requeue_pipeline_errors('pm_t', NULL);
SELECT count(*) AS rows_for_empty FROM ovra.requeue_pipeline_errors('pm_t', '{}');
-- No source: every id not found.
SELECT * FROM ovra.requeue_pipeline_errors('pm_empty', ARRAY[2, 1]::bigint[]);
-- No log: every id not found.
SELECT * FROM ovra.requeue_pipeline_errors('pm_vol_out', ARRAY[1]::bigint[]);
-- A volume: its ledger rows are marked for retry, with a NOTICE while the pipeline is Disabled.
SELECT pg_temp.error_log('pm_vol');
INSERT INTO pm.pipeline_pm_vol_errors (id, source_id, pipeline_step, step_operation, error_message, error_category)
VALUES (1, 'obj1.pdf', 1, 'ParsePdf', 'bad', 'RecordPermanent'), (2, 'obj1.pdf', 2, 'ChunkText', 'bad', 'RecordPermanent'),
       (3, 'obj3.pdf', 1, 'ParsePdf', 'bad', 'RecordPermanent');
SELECT format('pm.ovra_pipeline_state_%s', :vol_id) AS vol_state \gset
SELECT * FROM ovra.requeue_pipeline_errors('pm_vol', ARRAY[1, 2, 3]::bigint[]);
SELECT source_id, retry_requested_at IS NOT NULL AS retry_requested FROM :vol_state ORDER BY source_id;
UPDATE ovra.pipeline_registry SET auto_processing = 'Background' WHERE name = 'pm_vol';
INSERT INTO pm.pipeline_pm_vol_errors (id, source_id, pipeline_step, step_operation, error_message, error_category)
VALUES (4, 'obj2.pdf', 1, 'ParsePdf', 'bad', 'RecordPermanent');
SELECT * FROM ovra.requeue_pipeline_errors('pm_vol', ARRAY[4]::bigint[]);

-- Clearing: the rows given, counted; nothing for none; a pipeline without a log fails.
SELECT ovra.clear_error_logs('pm_t', ARRAY[1, 2, 2, 42]::bigint[]) AS cleared;
SELECT id FROM pm.pipeline_pm_t_errors ORDER BY id;
SELECT ovra.clear_error_logs('pm_t', NULL) AS cleared_null, ovra.clear_error_logs('pm_t', '{}') AS cleared_empty;
SELECT pg_temp.outcome($$SELECT ovra.clear_error_logs('pm_vol_out', ARRAY[1]::bigint[])::text$$);

-- All summaries: pipelines in name order; a log that is missing (pm_kb1) or closed to the caller
-- (pm_vol) leaves that pipeline out.
SELECT pg_temp.error_log('pm_kb2');
INSERT INTO pm.pipeline_pm_kb2_errors (source_id, pipeline_step, step_operation, error_message, error_category, failed_at)
VALUES ('a', 1, 'KnowledgeBase', 'x', 'RecordTemporary', '2026-02-01 00:00+00'),
       ('b', 1, 'KnowledgeBase', 'y', 'RecordTemporary', '2026-02-02 00:00+00');
INSERT INTO pm.pipeline_pm_vol_errors (source_id, pipeline_step, step_operation, error_message, error_category, failed_at)
VALUES ('obj9.pdf', 1, 'ParsePdf', 'z', 'RecordPermanent', '2026-03-01 00:00+00');
SELECT * FROM ovra.get_all_error_summaries() WHERE pipeline_name LIKE 'pm\_%';
GRANT SELECT ON pm.pipeline_pm_t_errors, pm.pipeline_pm_kb2_errors TO regress_pm_member;
SET ROLE regress_pm_member;
SELECT pipeline_name, error_count FROM ovra.get_all_error_summaries() WHERE pipeline_name LIKE 'pm\_%';
RESET ROLE;

RESET TIME ZONE;
UPDATE ovra.pipeline_registry SET auto_processing = 'Disabled' WHERE name = 'pm_t';
SELECT ovra.delete_pipeline('pm_t');
DELETE FROM ovra.pipeline_runtime_state WHERE name LIKE 'pm\_%';
DELETE FROM ovra.pipeline_registry WHERE name LIKE 'pm\_%';
SET client_min_messages = warning;
DROP SCHEMA pm CASCADE;
RESET client_min_messages;
DROP OWNED BY regress_pm_member;
DROP ROLE regress_pm_member;
SELECT setval(:'registry_ids', :registry_last_id, :'registry_id_called'::boolean) IS NOT NULL AS ids_restored;
