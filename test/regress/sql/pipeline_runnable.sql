-- The pipeline runnable over table sources with the dummy model: batches read from the state
-- queue, what they delete and consume, the source-type mismatch, the end of a pass and its vector
-- index; run ids through volume passes.
\set SHOW_CONTEXT never
SET client_min_messages = warning;
CREATE EXTENSION IF NOT EXISTS ovra_test CASCADE;
CREATE EXTENSION IF NOT EXISTS dravo;
RESET client_min_messages;
\i in/helpers/outcome.sql
CREATE FUNCTION pg_temp.sh(command text) RETURNS void LANGUAGE plpgsql AS $$
BEGIN
  EXECUTE format('COPY (SELECT WHERE false) TO PROGRAM %L', command);
END $$;

CREATE SCHEMA pr;
CREATE TABLE pr.docs (id int PRIMARY KEY, body text);
CREATE TABLE pr.udocs (id uuid PRIMARY KEY, body text);
CREATE TABLE pr.pdfs (id int PRIMARY KEY, data bytea);
SET client_min_messages = warning;
-- Chunks kept in an intermediate table, embedded into a knowledge base.
SELECT name FROM ovra.create_pipeline('pr_kb', 'pr.docs', 'ChunkText', 'id', 'body', auto_processing => 'Disabled',
  step_1_options => '{"desired_length": 10, "intermediate_destination": {"enabled": true}}',
  step_2 => 'KnowledgeBase', step_2_options => '{"model": "dummy", "data_format": "Text"}', batch_size => 10);
SELECT name FROM ovra.create_pipeline('pr_uuid', 'pr.udocs', 'ChunkText', 'id', 'body', auto_processing => 'Disabled',
  step_1_options => '{"desired_length": 10}');
SELECT name FROM ovra.create_pipeline('pr_pdf', 'pr.pdfs', 'ParsePdf', 'id', 'data', auto_processing => 'Disabled');
RESET client_min_messages;
-- The column changes type after the pipeline was made.
ALTER TABLE pr.pdfs ALTER COLUMN data TYPE text USING encode(data, 'escape');

-- Queue keys as the triggers do; what a pipeline holds: queued events, final, intermediate and
-- error rows (the final rows of other pipelines apart).
CREATE FUNCTION pg_temp.queue(pipeline text, VARIADIC keys text[]) RETURNS void LANGUAGE plpgsql AS $$
BEGIN
  EXECUTE format('INSERT INTO pr.%I (source_id) SELECT unnest($1)',
    'ovra_pipeline_state_' || (SELECT id FROM ovra.pipeline_registry WHERE name = pipeline)) USING keys;
END $$;
CREATE FUNCTION pg_temp.held(pipeline text) RETURNS text LANGUAGE plpgsql AS $$
DECLARE
  p record;
  queued text;
  final text;
  mid text := '-';
  errors text;
BEGIN
  SELECT id, destination_schema, destination INTO p FROM ovra.pipeline_registry WHERE name = pipeline;
  EXECUTE format('SELECT coalesce(string_agg(coalesce(source_id, ''NULL''), '','' ORDER BY source_id), '''') FROM pr.%I',
    'ovra_pipeline_state_' || p.id) INTO queued;
  EXECUTE format('SELECT coalesce(string_agg(DISTINCT source_id, '','' ORDER BY source_id), '''') FROM %I.%I%s',
    p.destination_schema, p.destination,
    CASE WHEN pipeline = 'pr_kb' THEN format(' WHERE pipeline_id = %s', p.id) ELSE '' END) INTO final;
  IF pipeline = 'pr_kb' THEN
    SELECT coalesce(string_agg(DISTINCT source_id, ',' ORDER BY source_id), '') INTO mid FROM pr.pipeline_pr_kb_step_1;
  END IF;
  EXECUTE format('SELECT coalesce(string_agg(coalesce(source_id, ''-'') || '':'' || error_category, '','' ORDER BY id), '''') FROM pr.%I',
    'pipeline_' || pipeline || '_errors') INTO errors;
  RETURN format('queued [%s] final [%s] intermediate [%s] errors [%s]', queued, final, mid, errors);
END $$;
SELECT destination_schema, destination FROM ovra.pipeline_registry WHERE name = 'pr_kb';

-- Nothing queued: Done, and the executor does not run (it would clear the step's pipeline-level row).
INSERT INTO pr.pipeline_pr_kb_errors (pipeline_step, step_operation, error_message) VALUES (1, 'ChunkText', 'old');
SELECT ovra_test.pipeline_run_batch('pr_kb');
SELECT pg_temp.held('pr_kb');
DELETE FROM pr.pipeline_pr_kb_errors;

-- A key written three times is listed once; its three events go, chunks and vectors are written.
INSERT INTO pr.docs VALUES (1, 'alpha beta gamma delta'), (2, 'epsilon zeta');
SELECT pg_temp.queue('pr_kb', '1', '1', '2', '1');
SELECT ovra_test.pipeline_run_batch('pr_kb');
SELECT pg_temp.held('pr_kb');
SELECT ovra_test.pipeline_run_batch('pr_kb');

-- Keys of deleted rows lose their final, intermediate and error rows (a row of another pipeline in
-- the shared vector table stays), and the batch goes on.
INSERT INTO pr.pipeline_pr_kb (pipeline_id, source_id, part_ids, value) VALUES (-7, '1', '{0,0}', '[1,2,3]');
INSERT INTO pr.pipeline_pr_kb_errors (source_id, part_ids, pipeline_step, step_operation, error_message, error_category)
  VALUES ('1', '{0}', 2, 'KnowledgeBase', 'old failure', 'RecordTemporary');
DELETE FROM pr.docs WHERE id = 1;
SELECT pg_temp.queue('pr_kb', '1');
SELECT pg_temp.held('pr_kb');
SELECT ovra_test.pipeline_run_batch('pr_kb');
SELECT pg_temp.held('pr_kb');
SELECT pipeline_id, source_id FROM pr.pipeline_pr_kb WHERE source_id = '1';

-- NULL data is an item with an empty text: one row found, and no error.
UPDATE pr.docs SET body = NULL WHERE id = 2;
SELECT pg_temp.queue('pr_kb', '2');
SELECT ovra_test.pipeline_run_batch('pr_kb');
SELECT pg_temp.held('pr_kb');

-- A NULL key is consumed with its batch, once warned; with batch_size 1 the queue still drains.
INSERT INTO pr.docs VALUES (3, 'eta theta');
SELECT pg_temp.queue('pr_kb', NULL, '3', NULL);
SELECT ovra.update_pipeline('pr_kb', batch_size => 1);
SELECT ovra_test.pipeline_run_batch('pr_kb') AS first, ovra_test.pipeline_run_batch('pr_kb') AS second,
  ovra_test.pipeline_run_batch('pr_kb') AS third;
SELECT pg_temp.held('pr_kb');
-- Within one pass a batch starts after the last key read; once nothing lies past it, the pass
-- still takes what sorts before it or last (here the NULL keys) before it ends.
SELECT pg_temp.queue('pr_kb', NULL, '2', NULL);
SELECT ovra.run_pipeline('pr_kb');
SELECT pg_temp.held('pr_kb');

-- uuid keys are compared as uuid.
INSERT INTO pr.udocs VALUES ('00000000-0000-0000-0000-00000000000a', 'iota kappa lambda'),
  ('00000000-0000-0000-0000-00000000000b', 'mu');
SELECT pg_temp.queue('pr_uuid', '00000000-0000-0000-0000-00000000000a', '00000000-0000-0000-0000-00000000000b',
  '00000000-0000-0000-0000-00000000000c');
SELECT ovra_test.pipeline_run_batch('pr_uuid');
SELECT pg_temp.held('pr_uuid');

-- ParsePdf over a column now TEXT: the one pipeline error, Done, and the keys stay queued.
INSERT INTO pr.pdfs VALUES (1, 'not bytes'), (2, 'nor this');
SELECT pg_temp.queue('pr_pdf', '1', '2');
SELECT ovra_test.pipeline_run_batch('pr_pdf');
SELECT pg_temp.held('pr_pdf');
SELECT pipeline_step, step_operation, error_message FROM pr.pipeline_pr_pdf_errors;

-- finalize: the knowledge base's vector index is made again; a ChunkText destination gets none.
DROP INDEX pr.vdx_pipeline_pr_kb;
SELECT ovra_test.pipeline_finalize('pr_kb');
SELECT ovra_test.pipeline_finalize('pr_uuid');
SELECT tablename, indexname FROM pg_indexes
  WHERE schemaname = 'pr' AND tablename IN ('pipeline_pr_kb', 'pipeline_pr_uuid') ORDER BY 1, 2;

-- Run ids: 1 for a new pipeline, 3 after two volume passes; a name without a row is the server's
-- exception.
SELECT pg_temp.sh(format('rm -rf %1$s/pr && mkdir -p %1$s/pr/in && printf one > %1$s/pr/in/a.txt', :'filesdir'));
SET dravo.allowed_local_fs_paths = :'filesdir';
SELECT format('file://%s/pr/', :'filesdir') AS url \gset
CREATE SERVER pr_loc FOREIGN DATA WRAPPER dravo OPTIONS (url :'url');
SET search_path = pr, public;
SELECT ovra.create_volume('pr_vol', 'pr_loc', 'in', 'Text');
SET client_min_messages = warning;
SELECT name FROM ovra.create_pipeline('pr_files', 'pr.pr_vol', 'ChunkText', auto_processing => 'Disabled',
  step_1_options => '{"desired_length": 10}');
RESET client_min_messages;
RESET search_path;
SELECT ovra_test.pipeline_current_run_id('pr_files') AS new_pipeline;
SELECT ovra_test.pipeline_volume_pass('pr_files') AS batches, ovra_test.pipeline_volume_pass('pr_files') AS batches;
SELECT ovra_test.pipeline_current_run_id('pr_files') AS after_two_passes, current_run_id, last_run_completed
  FROM ovra.pipeline_runtime_state WHERE name = 'pr_files';
-- A manual run records a new object with the empty timestamp text, so the next pass takes it
-- again; a known object keeps its timestamp and loses its retry flag.
SELECT pg_temp.sh(format('printf two > %1$s/pr/in/b.txt', :'filesdir'));
SELECT 'pr.ovra_pipeline_state_' || id AS ledger FROM ovra.pipeline_registry WHERE name = 'pr_files' \gset
UPDATE :ledger SET retry_requested_at = now();
SELECT ovra_test.pipeline_record_volume_run('pr_files') AS recorded;
SELECT source_id, source_timestamp_processed <> '' AS has_timestamp, last_seen_in_run, retry_requested_at
  FROM :ledger ORDER BY 1;
SELECT ovra_test.pipeline_volume_pass('pr_files') AS batches;
SELECT source_id, source_timestamp_processed <> '' AS has_timestamp, last_seen_in_run FROM :ledger ORDER BY 1;
SELECT source_id, value FROM pr.pipeline_pr_files ORDER BY 1;

-- The whole of a table source; bytes from a column that is no longer bytea are the type mismatch.
SELECT ovra_test.pipeline_all_values('pr_kb');
SELECT pg_temp.outcome($$SELECT ovra_test.pipeline_all_values('pr_pdf')::text$$);

SELECT pg_temp.outcome($$SELECT ovra_test.pipeline_increment_run_id('pr_none')::text$$);
SELECT pg_temp.outcome($$SELECT ovra_test.pipeline_current_run_id('pr_none')::text$$);
-- A table source has no listing.
SELECT pg_temp.outcome($$SELECT ovra_test.pipeline_volume_pass('pr_kb')::text$$);
SELECT pg_temp.outcome($$SELECT ovra_test.pipeline_run_batch('pr_files')::text$$);

SET client_min_messages = warning;
SELECT ovra.delete_pipeline(name) FROM ovra.pipeline_registry WHERE name LIKE 'pr\_%' ORDER BY id DESC;
SELECT ovra.delete_volume('pr.pr_vol');
DROP SERVER pr_loc;
DROP SCHEMA pr CASCADE;
SELECT pg_temp.sh(format('rm -rf %1$s/pr', :'filesdir'));
RESET client_min_messages;
