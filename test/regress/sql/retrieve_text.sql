-- Text retrieval over knowledge bases made by create_pipeline over the dummy model ("n" embeds to
-- [n, n, n], so L1 distances are exact), with vectors and intermediate values written by hand. A
-- database of its own, so that pipeline ids start at 1.
\set regress_db :DBNAME
\set SHOW_CONTEXT never
CREATE DATABASE ovra_retrieve_text;
\c ovra_retrieve_text
SET client_min_messages = warning;
CREATE EXTENSION ovra_test CASCADE;
CREATE EXTENSION dravo;
RESET client_min_messages;
\i in/helpers/outcome.sql

CREATE TABLE public.docs (id int PRIMARY KEY, body text);
INSERT INTO public.docs VALUES (1, 'alpha beta'), (2, NULL), (3, 'gamma');
CREATE TABLE public.notes (name text PRIMARY KEY, body text);
INSERT INTO public.notes VALUES ('n1', 'note one');
CREATE TABLE public.things (id uuid PRIMARY KEY, body text);
INSERT INTO public.things VALUES ('00000000-0000-0000-0000-000000000001', 'thing one');
CREATE TABLE public.raw (id int PRIMARY KEY, data bytea);
INSERT INTO public.raw VALUES (1, '\x00');
CREATE SCHEMA "Odd Schema";

SET client_min_messages = error;
CREATE FUNCTION pg_temp.kb_options(format text DEFAULT 'Text') RETURNS jsonb LANGUAGE sql
  AS $$ SELECT jsonb_build_object('model', 'dummy', 'data_format', format, 'distance_operator', 'L1') $$;
-- 1: chunks kept in public.pipeline_docs_step_1, then vectors.
SELECT ovra.create_pipeline('docs', 'public.docs', 'ChunkText', 'id', 'body',
  step_1_options => '{"desired_length": 10, "intermediate_destination": {"enabled": true}}', step_2 => 'KnowledgeBase',
  step_2_options => pg_temp.kb_options()) IS NOT NULL AS docs;
-- 2: vectors of the whole text, in docs' knowledge base.
SELECT ovra.create_pipeline('docs_whole', 'public.docs', 'KnowledgeBase', 'id', 'body', destination => 'pipeline_docs',
  step_1_options => pg_temp.kb_options()) IS NOT NULL AS whole;
-- 3, 4: text and uuid keys.
SELECT ovra.create_pipeline('notes', 'public.notes', 'KnowledgeBase', 'name', 'body',
  step_1_options => pg_temp.kb_options()) IS NOT NULL AS notes;
SELECT ovra.create_pipeline('things', 'public.things', 'KnowledgeBase', 'id', 'body',
  step_1_options => pg_temp.kb_options()) IS NOT NULL AS things;
-- 5, 6: sources without text (images of PDFs, images).
SELECT ovra.create_pipeline('raw', 'public.raw', 'PdfToImage', 'id', 'data', step_2 => 'KnowledgeBase',
  step_2_options => pg_temp.kb_options('Image')) IS NOT NULL AS raw;
SELECT ovra.create_pipeline('img', 'public.raw', 'KnowledgeBase', 'id', 'data',
  step_1_options => pg_temp.kb_options('Image')) IS NOT NULL AS img;
-- 7: chunks kept in a table whose names need quoting (creation refuses such names; a renamed
-- schema gives them).
SELECT ovra.create_pipeline('odd', 'public.docs', 'ChunkText', 'id', 'body',
  step_1_options => '{"intermediate_destination": {"enabled": true}}',
  step_2 => 'KnowledgeBase', step_2_options => pg_temp.kb_options()) IS NOT NULL AS odd;
-- 8: a pipeline whose source is gone from its registry row (as a semantic knowledge base's).
SELECT ovra.create_pipeline('nosource', 'public.notes', 'KnowledgeBase', 'name', 'body',
  step_1_options => pg_temp.kb_options()) IS NOT NULL AS nosource;
UPDATE ovra.pipeline_registry SET source_type = 'Empty' WHERE name = 'nosource';
RESET client_min_messages;
CREATE TABLE "Odd Schema"."Chunks" (LIKE public.pipeline_odd_step_1 INCLUDING ALL);
UPDATE ovra.pipeline_step SET destination_schema = 'Odd Schema', destination = 'Chunks'
WHERE pipeline_id = 7 AND step_order = 1;
-- A destination on docs' last step is never read (the table does not exist).
UPDATE ovra.pipeline_step SET destination_type = 'Table', destination_schema = 'public', destination = 'no_such_table',
  destination_key_column = 'source_id', destination_data_column = 'value'
WHERE pipeline_id = 1 AND step_order = 2;
SELECT id, name FROM ovra.pipeline_registry ORDER BY id;

-- Vectors [v, v, v] of a pipeline's rows, as (source_id, part ids, v).
CREATE FUNCTION pg_temp.put(tab regclass, pipeline int, rows jsonb) RETURNS void LANGUAGE plpgsql AS $$
BEGIN
  EXECUTE format('INSERT INTO %s (pipeline_id, source_id, part_ids, value)
    SELECT $1, r->>0, ARRAY(SELECT jsonb_array_elements_text(r->1)::bigint),
           ARRAY[(r->>2)::real, (r->>2)::real, (r->>2)::real]::vector
    FROM jsonb_array_elements($2) r', tab) USING pipeline, rows;
END $$;
SELECT pg_temp.put('pipeline_docs', 1, '[["1", [0, 0], 1], ["1", [1, 0], 2], ["2", [0, 0], 3]]');
SELECT pg_temp.put('pipeline_docs', 2, '[["1", [0], 2], ["3", [0], 5]]');
INSERT INTO public.pipeline_docs_step_1 (source_id, part_ids, value) VALUES
  ('1', '{0}', 'alpha'), ('1', '{1}', 'beta'), ('2', '{0}', NULL), ('1', '{0,0}', 'longer key: never matched');
SELECT pg_temp.put('pipeline_notes', 3, '[["n1", [0], 1]]');
SELECT pg_temp.put('pipeline_things', 4, '[["00000000-0000-0000-0000-000000000001", [0], 1]]');
SELECT pg_temp.put('pipeline_raw', 5, '[["1", [0, 0], 1]]');
SELECT pg_temp.put('pipeline_img', 6, '[["1", [0], 1]]');
SELECT pg_temp.put('pipeline_odd', 7, '[["3", [0, 0], 1]]');
INSERT INTO "Odd Schema"."Chunks" (source_id, part_ids, value) VALUES ('3', '{0}', 'gamma');
SELECT pg_temp.put('pipeline_nosource', 8, '[["n1", [0], 1]]');

-- The exact form of a hit with one intermediate value.
SELECT * FROM ovra.retrieve_text('public.pipeline_docs', '1');
-- Search order, values and intermediate values: the NULL body reads '', the one-step pipeline gives
-- [], hits of the two pipelines at distance 3 (docs' chunk of row 2, docs_whole's row 1 at 2 is
-- nearer) keep the order of their pipelines' first hits.
SELECT key, value, distance, part_ids, pipeline_name, intermediate_steps
FROM ovra.retrieve_text('public.pipeline_docs', '2', 10, false);
SELECT key, value, distance, pipeline_name FROM ovra.retrieve_text('public.pipeline_docs', '2', 10);
-- The image form over the same table: the dummy's image vector is [0.1, 0.2, 0.3].
SELECT key, value, distance, pipeline_name FROM ovra.retrieve_text('public.pipeline_docs', '\x89504e47'::bytea, 2);

-- One case a row: keys of each type, sources without text, the quoted destination, a deleted row.
CREATE TEMP TABLE text_case (n serial, stmt text);
INSERT INTO text_case (stmt) VALUES
  ($$SELECT string_agg(key || '=' || value, ' ') FROM ovra.retrieve_text('public.pipeline_notes', '1')$$),
  ($$SELECT string_agg(key || '=' || value, ' ') FROM ovra.retrieve_text('public.pipeline_things', '1')$$),
  ($$SELECT string_agg(key || '=' || coalesce(value, 'NULL') || ' ' || intermediate_steps::text, ' ')
     FROM ovra.retrieve_text('public.pipeline_raw', '1')$$),
  ($$SELECT string_agg(key || '=' || coalesce(value, 'NULL'), ' ') FROM ovra.retrieve_text('public.pipeline_img', '1')$$),
  ($$SELECT string_agg(key || '=' || value || ' ' || intermediate_steps::text, ' ')
     FROM ovra.retrieve_text('public.pipeline_odd', '1')$$),
  ($$SELECT string_agg(key || '=' || coalesce(value, 'NULL'), ' ') FROM ovra.retrieve_text('public.pipeline_nosource', '1')$$),
  ($$SELECT count(*)::text FROM ovra.retrieve_text('no.such_kb', 'q', 0)$$),
  ($$SELECT count(*)::text FROM ovra.retrieve_text('no.such_kb', '\x00'::bytea, -1)$$),
  ($$SELECT count(*)::text FROM ovra.retrieve_text('no.such_kb', 'q')$$),
  ($$SELECT count(*)::text FROM ovra.retrieve_text('public.pipeline_docs', '')$$),
  ($$SELECT count(*)::text FROM ovra.retrieve_text('public.pipeline_docs', NULL::text)$$),
  ($$SELECT count(*)::text FROM ovra.retrieve_text('public.pipeline_docs', 'q', NULL)$$),
  ($$SELECT string_agg(key || ':' || pipeline_name, ' ') FROM ovra.retrieve_text('docs_whole', '2', 2)$$);
SELECT n, stmt, pg_temp.outcome(stmt) AS outcome FROM text_case ORDER BY n;

-- The source without text logs once per call and pipeline.
SET client_min_messages = debug1;
SELECT pg_temp.outcome($$SELECT count(*)::text FROM ovra.retrieve_text('public.pipeline_nosource', '1', 5, false)$$)
  AS nosource;
RESET client_min_messages;

-- A search without hits reads no pipeline: the registry rows may be gone.
CREATE TABLE public.empty_src (id int PRIMARY KEY, body text);
SET client_min_messages = error;
SELECT ovra.create_pipeline('empty', 'public.empty_src', 'KnowledgeBase', 'id', 'body',
  step_1_options => pg_temp.kb_options()) IS NOT NULL AS empty;
RESET client_min_messages;
SELECT * FROM ovra.retrieve_text('public.pipeline_empty', '1', 3);

-- A deleted source row: its hits get NULL and one WARNING per pipeline; the others keep theirs.
DELETE FROM public.docs WHERE id = 3;
SELECT key, value, distance, pipeline_name FROM ovra.retrieve_text('public.pipeline_docs', '5', 2);
SELECT key, value, pipeline_name FROM ovra.retrieve_text('public.pipeline_odd', '1');

-- A changed definition is read again on the next call of the session: a step's table moved back,
-- and a key column of another type (the earlier uuid comparison would now fail).
UPDATE ovra.pipeline_step SET destination_schema = 'public', destination = 'pipeline_odd_step_1'
WHERE pipeline_id = 7 AND step_order = 1;
INSERT INTO public.pipeline_odd_step_1 (source_id, part_ids, value) VALUES ('3', '{0}', 'moved back');
SELECT key, intermediate_steps FROM ovra.retrieve_text('public.pipeline_odd', '1');
ALTER TABLE public.things ALTER COLUMN id TYPE text;
SELECT key, value FROM ovra.retrieve_text('public.pipeline_things', '1');

-- Within a transaction its own change is read at once; after ROLLBACK the definition as it was.
BEGIN;
UPDATE ovra.pipeline_step SET destination = 'pipeline_odd_gone' WHERE pipeline_id = 7 AND step_order = 1;
SELECT pg_temp.outcome($$SELECT count(*)::text FROM ovra.retrieve_text('public.pipeline_odd', '1')$$) AS in_transaction;
ROLLBACK;
SELECT key, intermediate_steps FROM ovra.retrieve_text('public.pipeline_odd', '1');
-- A renamed pipeline: the knowledge base's record names it anew.
UPDATE ovra.pipeline_registry SET name = 'odd_renamed' WHERE id = 7;
SELECT key, pipeline_name FROM ovra.retrieve_text('public.pipeline_odd', '1');
UPDATE ovra.pipeline_registry SET name = 'odd' WHERE id = 7;

-- Rights: a role without SELECT on the source fails when the value is read, and succeeds where the
-- source holds no text.
CREATE ROLE rt_reader;
GRANT ovra_users TO rt_reader;
GRANT SELECT ON public.pipeline_docs, public.pipeline_raw, public.pipeline_docs_step_1 TO rt_reader;
SET ROLE rt_reader;
SELECT pg_temp.outcome($$SELECT count(*)::text FROM ovra.retrieve_text('public.pipeline_docs', '1')$$) AS no_select;
SELECT pg_temp.outcome($$SELECT string_agg(key || '=' || coalesce(value, 'NULL'), ' ')
  FROM ovra.retrieve_text('public.pipeline_raw', '1')$$) AS no_text;
RESET ROLE;

-- Volume sources on a file:// location: a Latin-1 text file decodes as the server's LATIN1
-- conversion reads it, an Image volume gives NULL, and a role without SELECT on the volume is
-- refused.
CREATE FUNCTION pg_temp.sh(command text) RETURNS void LANGUAGE plpgsql AS $$
BEGIN
  EXECUTE format('COPY (SELECT WHERE false) TO PROGRAM %L', command);
END $$;
SELECT pg_temp.sh(format($c$rm -rf %1$s/rt && mkdir -p %1$s/rt/txt %1$s/rt/img && printf 'caf\351 cr\350me' > %1$s/rt/txt/latin1.txt && printf 'x' > %1$s/rt/img/a.png$c$, :'filesdir'));
SET dravo.allowed_local_fs_paths = :'filesdir';
SELECT format('file://%s/rt/', :'filesdir') AS url \gset
CREATE SERVER rt_loc FOREIGN DATA WRAPPER dravo OPTIONS (url :'url');
SELECT ovra.create_volume('txt_vol', 'rt_loc', 'txt', 'Text') IS NOT NULL AS txt_vol;
SELECT ovra.create_volume('img_vol', 'rt_loc', 'img', 'Image') IS NOT NULL AS img_vol;
SET client_min_messages = error;
SELECT ovra.create_pipeline('vol_txt', 'txt_vol', 'KnowledgeBase', step_1_options => pg_temp.kb_options()) IS NOT NULL AS vol_txt;
SELECT ovra.create_pipeline('vol_img', 'img_vol', 'KnowledgeBase', step_1_options => pg_temp.kb_options('Image')) IS NOT NULL AS vol_img;
RESET client_min_messages;
SELECT pg_temp.put('pipeline_vol_txt', (SELECT id FROM ovra.pipeline_registry WHERE name = 'vol_txt'), '[["latin1.txt", [0], 1]]');
SELECT pg_temp.put('pipeline_vol_img', (SELECT id FROM ovra.pipeline_registry WHERE name = 'vol_img'), '[["a.png", [0], 1]]');
SELECT key, value, value = convert_from('\x636166e9206372e86d65'::bytea, 'LATIN1') AS as_latin1
FROM ovra.retrieve_text('public.pipeline_vol_txt', '1');
SELECT key, value IS NULL AS no_value FROM ovra.retrieve_text('public.pipeline_vol_img', '1');
GRANT SELECT ON public.pipeline_vol_txt TO rt_reader;
SET ROLE rt_reader;
SELECT pg_temp.outcome($$SELECT count(*)::text FROM ovra.retrieve_text('public.pipeline_vol_txt', '1')$$) AS no_select;
RESET ROLE;

\c :regress_db
DROP DATABASE ovra_retrieve_text WITH (FORCE);
DROP ROLE rt_reader;
