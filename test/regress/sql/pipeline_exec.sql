-- The pipeline error log and the destination writers through the test build: one step run's errors
-- in one statement with their WARNINGs, the three deletions, and the text, bytes and vector writers.
\set SHOW_CONTEXT never
SET client_min_messages = warning;
CREATE EXTENSION IF NOT EXISTS ovra_test CASCADE;
RESET client_min_messages;
\i in/helpers/outcome.sql

CREATE SCHEMA pe;
CREATE TABLE pe.docs (id int PRIMARY KEY, body text);
CREATE TABLE pe.raw (id int PRIMARY KEY, data bytea);
-- Pipelines over the dummy model: pe_docs chunks and embeds (its error log, its vector table),
-- pe_docs2 joins its knowledge base, pe_chunks writes text and pe_img bytes.
SELECT name, destination_type, destination_schema, destination FROM ovra.create_pipeline('pe_docs', 'pe.docs', 'ChunkText', 'id', 'body',
  step_1_options => '{"desired_length": 10}', step_2 => 'KnowledgeBase', step_2_options => '{"model": "dummy", "data_format": "Text"}');
SELECT name, destination FROM ovra.create_pipeline('pe_docs2', 'pe.docs', 'KnowledgeBase', 'id', 'body',
  destination => 'pe.pipeline_pe_docs', step_1_options => ovra.knowledge_base_config_from_kb('Text'));
SELECT name, destination FROM ovra.create_pipeline('pe_chunks', 'pe.docs', 'ChunkText', 'id', 'body');
SELECT name, destination FROM ovra.create_pipeline('pe_img', 'pe.raw', 'PdfToImage', 'id', 'data');
SELECT id AS docs_id FROM ovra.pipeline_registry WHERE name = 'pe_docs' \gset
SELECT id AS docs2_id FROM ovra.pipeline_registry WHERE name = 'pe_docs2' \gset
\set docs '{"name": "pe_docs"}'

-- Statements that reach the error log, counted by a statement trigger.
CREATE TABLE pe.statements (op text);
CREATE FUNCTION pe.count_statement() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN INSERT INTO pe.statements VALUES (TG_OP); RETURN NULL; END $$;
CREATE TRIGGER count_statements AFTER INSERT OR DELETE ON pe.pipeline_pe_docs_errors
  FOR EACH STATEMENT EXECUTE FUNCTION pe.count_statement();
CREATE VIEW pe.log AS
  SELECT source_id, part_ids, pipeline_step AS step, step_operation AS op, error_message, error_category
  FROM pe.pipeline_pe_docs_errors ORDER BY id;

-- Two item errors and a pipeline error: a WARNING each, one INSERT, one failed_at; the item read
-- from the source has no part ids and is stored with NULL.
BEGIN;
SELECT ovra_test.log_step_errors(:'docs', 2::smallint, 'ChunkText', '[
  {"source_id": "a", "message": "no text"},
  {"source_id": "b", "part_ids": [1], "error": "rate_limited"},
  {"message": "model gone"}]');
SELECT pg_sleep(0.01);
SELECT ovra_test.log_step_errors(:'docs', 3::smallint, 'KnowledgeBase', '[]');
COMMIT;
SELECT * FROM pe.log;
SELECT count(*) AS statements FROM pe.statements;
SELECT count(DISTINCT failed_at) AS failed_at_values, min(retry_count) AS retries, bool_and(last_retry_at IS NULL) AS never_retried
FROM pe.pipeline_pe_docs_errors;

-- With the setting off: no WARNING, the rows still written; read at every use.
SET ovra.pipeline_error_warnings = off;
SELECT ovra_test.log_step_errors(:'docs', 4::smallint, 'ParsePdf', '[{"source_id": "c", "error": "spi"}]');
RESET ovra.pipeline_error_warnings;
SELECT ovra_test.log_step_errors(:'docs', 4::smallint, 'ParsePdf',
  '[{"source_id": "d", "message": "unreadable", "category": "RecordPermanent"}]');
SELECT * FROM pe.log WHERE step = 4;

-- A message over 64 KiB is cut at a character boundary and ends with "…".
SET ovra.pipeline_error_warnings = off;
SELECT ovra_test.log_step_errors(:'docs', 5::smallint, 'ParseHtml',
  jsonb_build_array(jsonb_build_object('source_id', 'e', 'message', repeat('é', 35000))));
RESET ovra.pipeline_error_warnings;
SELECT octet_length(error_message) AS bytes, right(error_message, 2) AS tail FROM pe.pipeline_pe_docs_errors WHERE step_operation = 'ParseHtml';

-- An envelope's success at step 2 for a with part ids [2, 0] removes NULL, {2} and {2,0} of that
-- step; {2,1}, {3}, other steps and other sources stay. Pairs are sent once.
TRUNCATE pe.pipeline_pe_docs_errors, pe.statements;
INSERT INTO pe.pipeline_pe_docs_errors (source_id, part_ids, pipeline_step, step_operation, error_message)
SELECT s, p::bigint[], step, 'ChunkText', coalesce(s, '-') || ' ' || coalesce(p, 'NULL') || ' @' || step
FROM (VALUES ('a', NULL, 2), ('a', '{2}', 2), ('a', '{2,0}', 2), ('a', '{2,1}', 2), ('a', '{3}', 2),
             ('a', NULL, 3), ('a', '{2,0}', 3), ('b', NULL, 2), (NULL, NULL, 2), (NULL, NULL, 3)) v(s, p, step);
TRUNCATE pe.statements;
SELECT ovra_test.delete_errors_for_envelope(:'docs', 2::smallint,
  '[{"source_id": "a", "part_ids": [2, 0]}, {"source_id": "a", "part_ids": [2, 0]}, {"source_id": "a", "part_ids": [2]}]');
SELECT error_message FROM pe.log;
SELECT ovra_test.delete_errors_for_envelope(:'docs', 2::smallint, '[]');
SELECT count(*) AS statements FROM pe.statements;

-- Pipeline-level rows of one step.
SELECT ovra_test.delete_pipeline_level_errors(:'docs', 2::smallint);
SELECT error_message FROM pe.log;

-- By source ids, in either form: every step's record-level rows of those sources, never a
-- pipeline-level row; an empty list runs nothing, and so does a pipeline without source.
SELECT ovra_test.delete_errors_for_sources(:'docs', '["a", "zz"]');
SELECT error_message FROM pe.log;
SELECT ovra_test.delete_errors_for_sources(:'docs', '["b"]', true);
SELECT error_message FROM pe.log;
TRUNCATE pe.statements;
SELECT ovra_test.delete_errors_for_sources(:'docs', '[]');
SELECT ovra_test.delete_errors_for_sources('{"name": "semantic", "source": "Empty"}', '["a"]');
SELECT ovra_test.delete_errors_for_envelope('{"name": "semantic", "source": "Empty"}', 1::smallint, '[{"source_id": "a"}]');
SELECT ovra_test.delete_pipeline_level_errors('{"name": "semantic", "source": "Empty"}', 1::smallint);
SELECT count(*) AS statements FROM pe.statements;
-- A log that is gone is the server's error.
SELECT pg_temp.outcome($$SELECT ovra_test.delete_errors_for_sources('{"name": "nolog", "source": {"Table": {"schema": "pe"}}}', '["a"]')::text$$);

-- Value tables: a repeated item keeps its row and id and takes the second value.
\set values '{"Table": {"schema": "pe", "table": "pipeline_pe_chunks"}}'
\set images '{"Table": {"schema": "pe", "table": "pipeline_pe_img"}}'
SELECT ovra_test.upsert_text(:'values', 'a', '{2}', 'first');
SELECT id AS first_id FROM pe.pipeline_pe_chunks \gset
SELECT ovra_test.upsert_text(:'values', 'a', '{2}', 'second');
SELECT ovra_test.upsert_text(:'values', 'a', '{}', 'root');
SELECT ovra_test.upsert_bytes(:'images', 'a.pdf', '{0}', '\x00ff');
SELECT ovra_test.upsert_bytes(:'images', 'a.pdf', '{0}', '\x0102');
SELECT id = :first_id AS same_id, source_id, part_ids, value FROM pe.pipeline_pe_chunks ORDER BY id;
SELECT source_id, part_ids, value FROM pe.pipeline_pe_img;
-- Empty destinations, and vectors for a volume or no destination, even with nothing to write.
SELECT pg_temp.outcome($$SELECT ovra_test.upsert_text('"Empty"', 'a', '{}', 'x')::text$$);
SELECT pg_temp.outcome($$SELECT ovra_test.upsert_bytes('"Empty"', 'a', '{}', 'x')::text$$);
SELECT pg_temp.outcome($$SELECT ovra_test.upsert_embeddings('{"Volume": {"schema": "pe", "volume": "v"}}', 7, 2::smallint, '[]', 7)::text$$);
SELECT pg_temp.outcome($$SELECT ovra_test.upsert_embeddings('"Empty"', 7, 3::smallint, '[{"source_id": "a", "vector": [1]}]', 7)::text$$);
-- A table the writer cannot find is the server's error.
SELECT pg_temp.outcome($$SELECT ovra_test.upsert_text('{"Table": {"schema": "pe", "table": "missing"}}', 'a', '{}', 'x')::text$$);

-- The knowledge base's vector table that pe_docs and pe_docs2 share: equal ids side by side, a
-- repeated write replacing only the writer's own row and keeping its id; an empty list writes
-- nothing. Vectors of the dummy model's width n.
\set kb '{"Table": {"schema": "pe", "table": "pipeline_pe_docs"}}'
SELECT ovra_test.vector_column_dimension(:'kb') AS n \gset
SELECT :n > 0 AS kb_has_a_dimension, ovra_test.vector_column_dimension(:'values') AS text_value,
       ovra_test.vector_column_dimension('"Empty"') AS empty;
CREATE FUNCTION pg_temp.item(source text, parts int[], x real, width int DEFAULT :n) RETURNS jsonb LANGUAGE sql AS $$
  SELECT jsonb_build_object('source_id', source, 'part_ids', to_jsonb(parts), 'vector', to_jsonb(array_fill(x, ARRAY[width])))
$$;
SELECT ovra_test.upsert_embeddings(:'kb', :docs_id, 2::smallint,
  jsonb_build_array(pg_temp.item('a', '{2,0}', 1), pg_temp.item('b', '{}', 2)), :docs_id);
SELECT ovra_test.upsert_embeddings(:'kb', :docs2_id, 1::smallint, jsonb_build_array(pg_temp.item('a', '{2,0}', 4)), :docs2_id);
SELECT id AS kb_first FROM pe.pipeline_pe_docs WHERE pipeline_id = :docs_id AND source_id = 'a' \gset
SELECT ovra_test.upsert_embeddings(:'kb', :docs_id, 2::smallint, jsonb_build_array(pg_temp.item('a', '{2,0}', 7)), :docs_id);
SELECT ovra_test.upsert_embeddings(:'kb', :docs_id, 2::smallint, '[]', :docs_id);
SELECT CASE pipeline_id WHEN :docs_id THEN 'pe_docs' WHEN :docs2_id THEN 'pe_docs2' END AS pipeline, source_id, part_ids,
       (value::real[])[1] AS first, vector_dims(value) = :n AS full_width,
       (pipeline_id = :docs_id AND source_id = 'a') = (id = :kb_first) AS id_kept
FROM pe.pipeline_pe_docs ORDER BY pipeline_id, source_id;
-- A vector of the wrong width ends the statement with pgvector's error; the failed statement
-- leaves nothing.
SELECT pg_temp.outcome(format($$SELECT ovra_test.upsert_embeddings(%L, %s, 2::smallint, %L, %s)::text$$, :'kb', :docs_id,
  jsonb_build_array(pg_temp.item('c', '{}', 1), pg_temp.item('d', '{}', 1, :n - 1)), :docs_id)) = '22000: expected ' || :n || ' dimensions, not ' || (:n - 1) AS pgvector_error;
SELECT count(*) AS rows_after_failed_call FROM pe.pipeline_pe_docs;

-- A role without INSERT on the destination gets the server's error.
CREATE ROLE regress_pe_reader;
GRANT USAGE ON SCHEMA pe, ovra_test TO regress_pe_reader;
GRANT SELECT ON pe.pipeline_pe_chunks, pe.pipeline_pe_docs TO regress_pe_reader;
SET ROLE regress_pe_reader;
SELECT pg_temp.outcome($$SELECT ovra_test.upsert_text('{"Table": {"schema": "pe", "table": "pipeline_pe_chunks"}}', 'z', '{}', 'x')::text$$);
SELECT pg_temp.outcome(format($$SELECT ovra_test.upsert_embeddings(%L, 1, 2::smallint, %L, 1)::text$$, :'kb',
  jsonb_build_array(pg_temp.item('z', '{}', 1))));
RESET ROLE;

SELECT ovra_test.volume_key('reports/q1.pdf', '{3,1}') AS key, ovra_test.volume_key('a.pdf', '{}') AS whole;

DROP VIEW pe.log;
SELECT ovra.delete_pipeline(name) FROM ovra.pipeline_registry WHERE name LIKE 'pe\_%' ORDER BY id DESC;
DROP SCHEMA pe CASCADE;
DROP OWNED BY regress_pe_reader;
DROP ROLE regress_pe_reader;
