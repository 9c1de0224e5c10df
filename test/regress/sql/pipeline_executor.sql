-- One batch through a pipeline's steps with the executor: chunks written to the destination, chunks
-- embedded with the dummy model in sub-batches, a step given the wrong kind stopping the batch with
-- an error row, an unreadable item costing one item, an empty envelope, the refusals, parts that a
-- shrunk text no longer yields, empty texts never embedded, and a model name that two schemas hold.
\set SHOW_CONTEXT never
SET client_min_messages = warning;
CREATE EXTENSION IF NOT EXISTS ovra_test CASCADE;
RESET client_min_messages;
\i in/helpers/outcome.sql

CREATE SCHEMA px;
CREATE TABLE px.docs (id int PRIMARY KEY, body text);
CREATE TABLE px.raw (id int PRIMARY KEY, data bytea);
SELECT name, destination FROM ovra.create_pipeline('px_chunks', 'px.docs', 'ChunkText', 'id', 'body',
  step_1_options => '{"desired_length": 10}');
SELECT name, destination FROM ovra.create_pipeline('px_kb', 'px.docs', 'ChunkText', 'id', 'body',
  step_1_options => '{"desired_length": 10}', step_2 => 'KnowledgeBase',
  step_2_options => '{"model": "dummy", "data_format": "Text"}', batch_size => 2);
SELECT name, destination FROM ovra.create_pipeline('px_img', 'px.raw', 'PdfToImage', 'id', 'data');
SELECT name, destination FROM ovra.create_pipeline('px_pdf', 'px.raw', 'ParsePdf', 'id', 'data');

-- Chunks of two texts, each numbered from 0 within its text; the empty text gives none.
SELECT ovra_test.pipeline_execute('px_chunks', 'text',
  '[{"source_id": "1", "value": "alpha beta gamma delta"}, {"source_id": "2", "value": "short"},
    {"source_id": "3", "value": ""}]');
SELECT source_id, part_ids, value FROM px.pipeline_px_chunks ORDER BY source_id, part_ids;

-- Chunks embedded in sub-batches of 2: every chunk gets a vector, its id extended by 0.
SELECT ovra_test.pipeline_execute('px_kb', 'text',
  '[{"source_id": "1", "value": "alpha beta gamma delta epsilon"}]');
SELECT source_id, part_ids, vector_dims(value) > 0 AS has_vector FROM px.pipeline_px_kb ORDER BY part_ids;
SELECT count(*) AS kb_errors FROM px.pipeline_px_kb_errors;

-- Text given to a bytes step: one pipeline-level row without source id, the blocking WARNING, false.
SELECT ovra_test.pipeline_execute('px_img', 'text', '[{"source_id": "1", "value": "x"}]');
SELECT source_id, part_ids, pipeline_step, step_operation, error_message, error_category FROM px.pipeline_px_img_errors;

-- An unreadable PDF costs its item: a record-level row, the record-level WARNING, and true.
SET ovra.pipeline_error_warnings = off;
SELECT ovra_test.pipeline_execute('px_pdf', 'bytes', '[{"source_id": "7", "value": "not a pdf"}]');
RESET ovra.pipeline_error_warnings;
SELECT source_id, pipeline_step, step_operation, error_category FROM px.pipeline_px_pdf_errors;

-- An empty envelope runs every step, writes nothing and clears the steps' pipeline-level rows.
SELECT ovra_test.pipeline_execute('px_img', 'bytes', '[]');
SELECT count(*) AS img_errors_left FROM px.pipeline_px_img_errors;

-- Refusals: an unknown pipeline, a wrong kind of input.
SELECT pg_temp.outcome($$SELECT ovra_test.pipeline_execute('px_nothing', 'text', '[]')::text$$);
SELECT pg_temp.outcome($$SELECT ovra_test.pipeline_execute('px_chunks', 'vectors', '[]')::text$$);

-- Refusals before any step runs: a pipeline without steps, one whose source is Empty.
SELECT name FROM ovra.create_pipeline('px_bare', 'px.docs', 'ChunkText', 'id', 'body');
DELETE FROM ovra.pipeline_step WHERE pipeline_id = (SELECT id FROM ovra.pipeline_registry WHERE name = 'px_bare');
SELECT pg_temp.outcome($$SELECT ovra_test.pipeline_execute('px_bare', 'text', '[]')::text$$);
SELECT name FROM ovra.create_pipeline('px_nosource', 'px.docs', 'ChunkText', 'id', 'body');
UPDATE ovra.pipeline_registry SET source_type = 'Empty' WHERE name = 'px_nosource';
SELECT pg_temp.outcome($$SELECT ovra_test.pipeline_execute('px_nosource', 'text', '[]')::text$$);

-- A SemanticKB step reached by the executor is an internal error that ends the statement, and what
-- the step before it wrote goes with it.
SELECT name FROM ovra.create_pipeline('px_skb', 'px.docs', 'ChunkText', 'id', 'body',
  step_2 => 'ChunkText', step_2_options => '{"desired_length": 10}');
UPDATE ovra.pipeline_step SET operation = 'SemanticKB', options = '{"kb_name": "k", "model_name": "dummy"}'
  WHERE pipeline_id = (SELECT id FROM ovra.pipeline_registry WHERE name = 'px_skb') AND step_order = 2;
SELECT pg_temp.outcome($$SELECT ovra_test.pipeline_execute('px_skb', 'text', '[{"source_id": "1", "value": "x"}]')::text$$);
SELECT count(*) AS skb_rows FROM px.pipeline_px_skb;

-- A text that shrinks from five chunks to three loses parts {3,0} and {4,0} in the vector table
-- and {3} and {4} in the chunk table; rewritten rows keep their id. Source 2 now yields nothing
-- and loses every row; a second pipeline on the same knowledge base keeps its rows of source 1.
CREATE TABLE px.notes (id int PRIMARY KEY, body text);
SELECT name FROM ovra.create_pipeline('px_stale', 'px.notes', 'ChunkText', 'id', 'body',
  step_1_options => '{"desired_length": 5, "intermediate_destination": {"enabled": true}}',
  step_2 => 'KnowledgeBase', step_2_options => '{"model": "dummy", "data_format": "Text"}');
SELECT name FROM ovra.create_pipeline('px_stale_other', 'px.notes', 'ChunkText', 'id', 'body',
  destination => 'px.pipeline_px_stale', step_1_options => '{"desired_length": 5}',
  step_2 => 'KnowledgeBase', step_2_options => '{"model": "dummy", "data_format": "Text"}');
SELECT ovra_test.pipeline_execute('px_stale', 'text',
  '[{"source_id": "1", "value": "aaaa bbbb cccc dddd eeee"}, {"source_id": "2", "value": "ffff gggg"}]');
SELECT ovra_test.pipeline_execute('px_stale_other', 'text', '[{"source_id": "1", "value": "aaaa bbbb cccc dddd eeee"}]');
CREATE TEMP TABLE first_ids AS SELECT pipeline_id, source_id, part_ids, id FROM px.pipeline_px_stale;
SELECT ovra_test.pipeline_execute('px_stale', 'text',
  '[{"source_id": "1", "value": "aaaa bbbb cccc"}, {"source_id": "2", "value": ""}]');
SELECT r.name, v.source_id, v.part_ids, v.id = f.id AS same_id
  FROM px.pipeline_px_stale v JOIN ovra.pipeline_registry r ON r.id = v.pipeline_id
  LEFT JOIN first_ids f USING (pipeline_id, source_id, part_ids) ORDER BY r.name, v.source_id, v.part_ids;
SELECT source_id, part_ids, value FROM px.pipeline_px_stale_step_1 ORDER BY source_id, part_ids;

-- Empty texts are not embedded: they cost no vector and no error row, and the rest is written.
SELECT ovra_test.pipeline_execute('px_stale', 'text',
  '[{"source_id": "3", "part_ids": [0], "value": ""}, {"source_id": "4", "value": "hhhh"}]');
SELECT source_id, part_ids FROM px.pipeline_px_stale WHERE source_id IN ('3', '4') ORDER BY source_id;
SELECT count(*) AS stale_errors FROM px.pipeline_px_stale_errors;

-- Every caller resolves a pipeline's model alike: the name e, held by public and app, is ambiguous
-- to the executor whatever the caller's search_path, and the step stops with one pipeline row.
CREATE SCHEMA app;
CREATE FOREIGN TABLE public.e () SERVER dummy OPTIONS (config '{}');
SELECT name FROM ovra.create_pipeline('px_ambiguous', 'px.notes', 'KnowledgeBase', 'id', 'body',
  step_1_options => '{"model": "e", "data_format": "Text"}');
CREATE FOREIGN TABLE app.e () SERVER dummy OPTIONS (config '{}');
SET search_path = app, public;
SELECT ovra_test.pipeline_execute('px_ambiguous', 'text', '[{"source_id": "1", "value": "x"}]');
SHOW search_path;
RESET search_path;
SELECT ovra_test.pipeline_execute('px_ambiguous', 'text', '[{"source_id": "1", "value": "x"}]');
SELECT source_id, error_message, error_category FROM px.pipeline_px_ambiguous_errors;
SELECT count(*) AS ambiguous_rows FROM px.pipeline_px_ambiguous;

SET client_min_messages = warning;
SELECT ovra.delete_pipeline(name) FROM ovra.pipeline_registry WHERE name LIKE 'px\_%' ORDER BY id DESC;
DROP SCHEMA px CASCADE;
DROP SCHEMA app CASCADE;
DROP FOREIGN TABLE public.e;
RESET client_min_messages;
