-- run_pipeline from SQL over table and volume sources: the cases run in order in one table, each with
-- its outcome, the rows its destination then holds, the keys still queued and the run id; the INFO
-- lines of the table-source batches come first.
\set regress_db :DBNAME
\set SHOW_CONTEXT never
CREATE DATABASE ovra_pipeline_run;
\c ovra_pipeline_run
SET client_min_messages = warning;
CREATE EXTENSION ovra CASCADE;
CREATE EXTENSION dravo;
RESET client_min_messages;
\i in/helpers/outcome.sql
CREATE FUNCTION pg_temp.sh(command text) RETURNS void LANGUAGE plpgsql AS $$
BEGIN
  EXECUTE format('COPY (SELECT WHERE false) TO PROGRAM %L', command);
END $$;

CREATE TABLE public.docs (id int PRIMARY KEY, body text);
INSERT INTO public.docs SELECT g, 'document ' || g FROM generate_series(1, 250) g;
CREATE TABLE public.empty (id int PRIMARY KEY, body text);
CREATE TABLE public.gone (id int PRIMARY KEY, body text);
SELECT pg_temp.sh(format('rm -rf %1$s/rp && mkdir -p %1$s/rp/in %1$s/rp/none && printf "one two" > %1$s/rp/in/a.txt'
                         ' && printf "three" > %1$s/rp/in/b.txt && printf "four five six" > %1$s/rp/in/c.txt', :'filesdir'));
SET dravo.allowed_local_fs_paths = :'filesdir';
SELECT format('file://%s/rp/', :'filesdir') AS url \gset
CREATE SERVER rp_loc FOREIGN DATA WRAPPER dravo OPTIONS (url :'url');
SELECT ovra.create_volume('rp_in', 'rp_loc', 'in', 'Text');
SELECT ovra.create_volume('rp_none', 'rp_loc', 'none', 'Text');

SET client_min_messages = warning;
SELECT name FROM ovra.create_pipeline('p', 'docs', 'ChunkText', 'id', 'body', batch_size => 100);
SELECT name FROM ovra.create_pipeline('p_empty', 'empty', 'ChunkText', 'id', 'body');
SELECT name FROM ovra.create_pipeline('p_gone', 'gone', 'ChunkText', 'id', 'body');
SELECT name FROM ovra.create_pipeline('p_vol', 'rp_in', 'ChunkText');
SELECT name FROM ovra.create_pipeline('p_novol', 'rp_none', 'ChunkText');
SELECT name FROM ovra.create_pipeline('p_chain', 'docs', 'ChunkText', 'id', 'body', step_2 => 'ChunkText');
RESET client_min_messages;
ALTER TABLE public.gone DROP COLUMN id;
-- A chain that a direct edit broke, and a pipeline without a source as semantic knowledge bases have.
UPDATE ovra.pipeline_step SET operation = 'ParsePdf', options = '{}' WHERE step_order = 2
  AND pipeline_id = (SELECT id FROM ovra.pipeline_registry WHERE name = 'p_chain');
INSERT INTO ovra.pipeline_registry (name, batch_size, background_sync_interval, owner_role, source_type,
                                    source_schema, source, destination_type, destination_schema, destination)
  VALUES ('p_none', 10, '30 seconds', current_user, 'Empty', 'public', '', 'Empty', 'public', '');
INSERT INTO ovra.pipeline_step (pipeline_id, step_order, operation, options)
  SELECT id, 1, 'ChunkText', '{}' FROM ovra.pipeline_registry WHERE name = 'p_none';
INSERT INTO ovra.pipeline_runtime_state (name) VALUES ('p_none');

-- What a pipeline's destination holds, how many of its keys are queued, its run id.
CREATE FUNCTION pg_temp.state(pipeline text, OUT outputs bigint, OUT queued bigint, OUT run_id bigint)
LANGUAGE plpgsql AS $$
DECLARE
  r ovra.pipeline_registry;
BEGIN
  SELECT * INTO r FROM ovra.pipeline_registry WHERE name = pipeline;
  IF r.destination_type = 'Table' THEN
    EXECUTE format('SELECT count(*) FROM %I.%I', r.destination_schema, r.destination) INTO outputs;
  END IF;
  IF r.source_type = 'Table' THEN
    EXECUTE format('SELECT count(*) FROM %I.%I', r.source_schema, 'ovra_pipeline_state_' || r.id) INTO queued;
  END IF;
  SELECT current_run_id INTO run_id FROM ovra.pipeline_runtime_state WHERE name = pipeline;
END $$;
CREATE TABLE cases (n int, label text, pipeline text, statement text);
INSERT INTO cases VALUES
  (1, 'unknown name', NULL, $$SELECT NULL::text FROM ovra.run_pipeline('nope')$$),
  (2, 'NULL', NULL, $$SELECT (ovra.run_pipeline(NULL) IS NULL)::text$$),
  (3, 'key column dropped', 'p_gone', $$SELECT NULL::text FROM ovra.run_pipeline('p_gone')$$),
  (4, 'empty table', 'p_empty', $$SELECT NULL::text FROM ovra.run_pipeline('p_empty')$$),
  (5, '250 rows at 100', 'p', $$SELECT NULL::text FROM ovra.run_pipeline('p')$$),
  (6, 'again, all queued anew', 'p', $$SELECT NULL::text FROM ovra.run_pipeline('p')$$),
  (7, 'empty volume', 'p_novol', $$SELECT NULL::text FROM ovra.run_pipeline('p_novol')$$),
  (8, 'volume', 'p_vol', $$SELECT NULL::text FROM ovra.run_pipeline('p_vol')$$),
  (9, 'outputs removed', 'p_vol', $$WITH d AS (DELETE FROM public.pipeline_p_vol RETURNING 1) SELECT count(*)::text FROM d$$),
  (10, 'unchanged volume again', 'p_vol', $$SELECT NULL::text FROM ovra.run_pipeline('p_vol')$$),
  (11, 'Empty source', 'p_none', $$SELECT NULL::text FROM ovra.run_pipeline('p_none')$$),
  (12, 'broken chain', 'p_chain', $$SELECT NULL::text FROM ovra.run_pipeline('p_chain')$$);
CREATE FUNCTION pg_temp.run_cases() RETURNS TABLE (n int, label text, outcome text, outputs bigint, queued bigint,
                                                   run_id bigint) LANGUAGE plpgsql AS $$
DECLARE
  c record;
BEGIN
  FOR c IN SELECT * FROM cases ORDER BY cases.n LOOP
    n := c.n;
    label := c.label;
    outcome := pg_temp.outcome(c.statement);
    SELECT s.outputs, s.queued, s.run_id INTO outputs, queued, run_id FROM pg_temp.state(c.pipeline) s;
    RETURN NEXT;
  END LOOP;
END $$;
SELECT * FROM pg_temp.run_cases();
-- The volume's ledger: one row per file, recorded by the manual run with no timestamp.
SELECT 'ovra_pipeline_state_' || id AS ledger FROM ovra.pipeline_registry WHERE name = 'p_vol' \gset
SELECT source_id, source_timestamp_processed, last_seen_in_run FROM public.:"ledger" ORDER BY 1;

\c :regress_db
DROP DATABASE ovra_pipeline_run WITH (FORCE);
