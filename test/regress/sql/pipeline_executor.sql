-- One batch through a pipeline's steps with the executor: chunks written to the destination, chunks
-- embedded with the dummy model in sub-batches, a step given the wrong kind stopping the batch with
-- an error row, an unreadable item costing one item, an empty envelope, and the refusals.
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

SET client_min_messages = warning;
SELECT ovra.delete_pipeline(name) FROM ovra.pipeline_registry WHERE name LIKE 'px\_%' ORDER BY id DESC;
DROP SCHEMA px CASCADE;
RESET client_min_messages;
