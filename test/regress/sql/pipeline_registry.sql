-- The pipeline loaders from SQL through the test build: registry and step rows read into records
-- (shown as JSON), the typed column readers, and the checks of table sources.
\set SHOW_CONTEXT never
SET client_min_messages = warning;
CREATE EXTENSION IF NOT EXISTS ovra_test CASCADE;
RESET client_min_messages;
\i in/helpers/outcome.sql

CREATE ROLE regress_reg_owner;
CREATE ROLE regress_reg_reader;
CREATE TABLE public.docs (id int PRIMARY KEY, body text, raw bytea, num numeric, tag text);
INSERT INTO public.docs VALUES (1, 'one', '\x0102', 1, 'a'), (2, NULL, NULL, 2, 'b');

CREATE FUNCTION pg_temp.add_pipeline(p_name text, p_batch int DEFAULT 100, p_interval interval DEFAULT '30 seconds',
                                     p_owner text DEFAULT current_user, p_key text DEFAULT 'id',
                                     p_table text DEFAULT 'docs') RETURNS int
LANGUAGE sql AS $$
  INSERT INTO ovra.pipeline_registry (name, batch_size, background_sync_interval, owner_role, source_type,
                                      source_schema, source, source_key_column, source_data_column,
                                      destination_type, destination_schema, destination, destination_key_column,
                                      destination_data_column)
  VALUES (p_name, p_batch, p_interval, p_owner, 'Table', 'public', p_table, p_key, 'body',
          'Table', 'public', 'pipeline_' || p_name, 'source_id', 'value')
  RETURNING id
$$;
CREATE FUNCTION pg_temp.add_step(p_id int, p_order int, p_type ovra.PipelineDestinationType DEFAULT NULL,
                                 p_schema text DEFAULT 'public', p_data text DEFAULT 'value') RETURNS void
LANGUAGE sql AS $$
  INSERT INTO ovra.pipeline_step (pipeline_id, step_order, operation, options, destination_type, destination_schema,
                                  destination, destination_key_column, destination_data_column)
  VALUES (p_id, p_order, 'ParsePdf', '{}', p_type, CASE WHEN p_type IS NOT NULL THEN p_schema END,
          CASE WHEN p_type IS NOT NULL THEN 'step_' || p_order END,
          CASE WHEN p_type = 'Table' THEN 'source_id' END, CASE WHEN p_type = 'Table' THEN p_data END)
$$;

-- A loaded pipeline: the batch size raised to at least 1, the interval in seconds, the owner's OID,
-- the key type of the table source.
SELECT pg_temp.add_pipeline('docs') AS docs_id \gset
SELECT ovra_test.pipeline_by_name('docs') - 'id' - 'owner_role' AS pipeline,
       (ovra_test.pipeline_by_name('docs') ->> 'owner_role')::oid::regrole AS owner,
       ovra_test.pipeline_by_id(:docs_id) = ovra_test.pipeline_by_name('docs') AS same_by_id;
SELECT b AS stored_batch_size, i AS stored_interval,
       ovra_test.pipeline_by_name(n) -> 'batch_size' AS batch_size,
       ovra_test.pipeline_by_name(n) -> 'background_sync_interval' AS seconds
FROM (VALUES ('b0', 0, '30 seconds'), ('b_5', -5, '30 seconds'), ('b250', 250, '30 seconds'),
             ('i90', 100, '90 seconds'), ('i1_5', 100, '1.5 seconds'), ('i_day', 100, '1 day 2 hours'))
     v(n, b, i), LATERAL (SELECT pg_temp.add_pipeline(n, b, i::interval)) a;

-- Names are compared exactly; ids must exist.
SELECT pg_temp.outcome($$SELECT ovra_test.pipeline_by_name('Docs')$$) AS by_name,
       pg_temp.outcome($$SELECT ovra_test.pipeline_by_id(-1)$$) AS by_id;

-- A source that is gone or unreadable still loads, with text keys.
SELECT pg_temp.add_pipeline('text_key', p_key => 'tag') AS text_key_id \gset
SELECT pg_temp.add_pipeline('numeric_key', p_key => 'num') AS numeric_key_id \gset
SELECT pg_temp.add_pipeline('gone', p_table => 'gone_docs') AS gone_id \gset
SELECT n AS pipeline, ovra_test.pipeline_by_name(n) -> 'source' -> 'Table' -> 'key_is_integer' AS key_is_integer
FROM unnest(ARRAY['docs', 'text_key', 'numeric_key', 'gone']) n;
GRANT USAGE ON SCHEMA ovra, ovra_test TO regress_reg_reader;
GRANT SELECT ON ovra.pipeline_registry TO regress_reg_reader;
SET ROLE regress_reg_reader;
SELECT ovra_test.pipeline_by_name('docs') -> 'source' AS unreadable_source;
RESET ROLE;

-- An owner role dropped after creation: the pipeline no longer loads.
SELECT pg_temp.add_pipeline('orphan', p_owner => 'regress_reg_owner');
DROP ROLE regress_reg_owner;
SELECT pg_temp.outcome($$SELECT ovra_test.pipeline_by_name('orphan')$$) AS orphan;

-- Locations a kind requires but a direct edit removed are internal errors naming them.
CREATE TEMP TABLE broken AS
  SELECT col FROM unnest(ARRAY['source_key_column', 'source_data_column', 'destination_key_column', 'destination_data_column']) col;
SELECT count(pg_temp.add_pipeline('broken_' || col)) FROM broken;
SELECT format('UPDATE ovra.pipeline_registry SET %I = NULL WHERE name = %L', col, 'broken_' || col) FROM broken \gexec
SELECT col, pg_temp.outcome(format($$SELECT ovra_test.pipeline_by_name('broken_%s')$$, col)) AS outcome FROM broken;
UPDATE ovra.pipeline_registry SET source_type = 'Volume', source_key_column = NULL, source_data_column = NULL,
  destination_type = 'Empty', destination_schema = '', destination = '' WHERE name = 'docs' RETURNING name;
SELECT ovra_test.pipeline_by_name('docs') -> 'source' AS volume_source, ovra_test.pipeline_by_name('docs') -> 'destination' AS empty_destination;

-- Steps: in step order whatever the order of insertion; first and last; the intermediate
-- destination of each step.
SELECT pg_temp.add_step(:docs_id, o) FROM unnest(ARRAY[3, 1, 2]) o;
SELECT jsonb_path_query_array(ovra_test.pipeline_steps('docs'), '$[*].step_order') AS steps,
       jsonb_path_query_array(ovra_test.pipeline_first_and_last_steps('docs'), '$[*].step_order') AS first_and_last,
       ovra_test.pipeline_steps('docs') -> 0 - 'pipeline_id' AS first_step,
       (ovra_test.pipeline_steps('docs') -> 0 ->> 'pipeline_id')::int = :docs_id AS of_docs;
SELECT pg_temp.add_step(:text_key_id, 1);
SELECT jsonb_path_query_array(ovra_test.pipeline_first_and_last_steps('text_key'), '$[*].step_order') AS one_step,
       ovra_test.pipeline_steps('unknown') AS unknown_steps,
       pg_temp.outcome($$SELECT ovra_test.pipeline_first_and_last_steps('numeric_key')$$) AS no_steps;

-- Intermediate destinations: none without a kind or without a Table's columns; a location without
-- a schema fails; the list holds the Table destinations before the last step only.
SELECT pg_temp.add_step(:numeric_key_id, 1, 'Table');
SELECT pg_temp.add_step(:numeric_key_id, 2, 'Volume');
SELECT pg_temp.add_step(:numeric_key_id, 3, 'Table');
SELECT pg_temp.add_step(:numeric_key_id, 4, 'Table', p_data => NULL);
SELECT pg_temp.add_step(:numeric_key_id, 5, 'Empty');
SELECT pg_temp.add_step(:numeric_key_id, 6, 'Table');
SELECT s ->> 'step_order' AS step, s -> 'intermediate_destination' AS intermediate_destination
FROM jsonb_array_elements(ovra_test.pipeline_steps('numeric_key')) s;
CREATE FUNCTION pg_temp.intermediate_destinations(p_id int) RETURNS text LANGUAGE sql AS $$
  SELECT replace(pg_temp.outcome(format('SELECT ovra_test.pipeline_intermediate_destinations(%s)', p_id)),
                 'pipeline ' || p_id, 'pipeline N')
$$;
SELECT pg_temp.intermediate_destinations(:numeric_key_id) AS without_data_column;
DELETE FROM ovra.pipeline_step WHERE pipeline_id = :numeric_key_id AND step_order = 4;
SELECT pg_temp.intermediate_destinations(:numeric_key_id) AS listed,
       pg_temp.intermediate_destinations(:text_key_id) AS one_step;
UPDATE ovra.pipeline_step SET destination_schema = NULL WHERE pipeline_id = :numeric_key_id AND step_order = 2;
SELECT pg_temp.outcome($$SELECT ovra_test.pipeline_steps('numeric_key')$$) AS volume_without_schema;
UPDATE ovra.pipeline_step SET destination_schema = NULL WHERE pipeline_id = :numeric_key_id AND step_order = 3;
SELECT pg_temp.intermediate_destinations(:numeric_key_id) AS table_without_schema;
UPDATE ovra.pipeline_step SET options = '{"unknown_key": 1}' WHERE pipeline_id = :docs_id AND step_order = 2;
SELECT pg_temp.outcome($$SELECT ovra_test.pipeline_steps('docs')$$) AS bad_options;

-- The column readers: the value, SpiError for a missing column or another SQL type, RegistryNullValue
-- for NULL, StringParse for a text that is no label.
SELECT reader, q AS query, ovra_test.registry_row_value(q, 'c', reader) AS value
FROM (VALUES ('text', $$SELECT 'docs'::text AS c$$), ('text', $$SELECT NULL::text AS c$$),
             ('text', $$SELECT 1 AS other$$), ('oid', $$SELECT 10::oid AS c$$), ('float8', $$SELECT 93600::float8 AS c$$),
             ('int', $$SELECT 7 AS c$$), ('int', $$SELECT 7::smallint AS c$$), ('smallint', $$SELECT 7::smallint AS c$$),
             ('smallint', $$SELECT 7 AS c$$), ('float8', $$SELECT 1.5 AS c$$),
             ('auto_processing', $$SELECT 'Background'::text AS c$$), ('auto_processing', $$SELECT 'background'::text AS c$$),
             ('tuple_text', $$SELECT 'm'::text AS c$$), ('tuple_text', $$SELECT 'm'::text AS c WHERE false$$),
             ('tuple_distance_operator', $$SELECT 'Cosine'::text AS c$$),
             ('tuple_distance_operator', $$SELECT 'cosine'::text AS c$$)) v(reader, q);

-- Listing Background pipelines is for background workers only.
SELECT pg_temp.outcome($$SELECT ovra_test.background_pipeline_ids()$$) AS outside_a_worker;

-- Source checks: privilege first, then existence, then the column; names quoted in the first two.
CREATE SCHEMA "MySchema";
CREATE TABLE "MySchema".docs (id bigint, body text);
SELECT check_name, s AS schema, r AS relation, c AS column_name, ovra_test.source_check(check_name, s, r, c) AS outcome
FROM (VALUES ('integer', 'public', 'docs', 'id'), ('integer', 'public', 'docs', 'tag'), ('integer', 'public', 'docs', 'num'),
             ('integer', 'public', 'docs', 'missing'), ('integer', 'MySchema', 'docs', 'id'),
             ('integer', 'myschema', 'docs', 'id'), ('select', 'public', 'missing', NULL),
             ('exists', 'public', 'missing', NULL), ('exists', 'MySchema', 'docs', NULL),
             ('type', 'public', 'docs', 'raw'), ('type', 'public', 'docs', 'missing')) v(check_name, s, r, c);
GRANT USAGE ON SCHEMA "MySchema" TO regress_reg_reader;
SET ROLE regress_reg_reader;
SELECT ovra_test.source_check('integer', 'public', 'docs', 'id') AS no_select,
       ovra_test.source_check('integer', 'MySchema', 'docs', 'missing') AS no_select_quoted,
       ovra_test.source_check('select', 'public', 'missing') AS missing_is_no_refusal;
RESET ROLE;

-- Whether a data column can feed the first step.
CREATE EXTENSION IF NOT EXISTS vector;
CREATE TABLE public.typed (id int, t text, b bytea, j jsonb, i int, v vector(3));
SELECT c AS data_column, op AS first_step, ovra_test.source_column_compatible('public', 'typed', c, op, o) AS outcome
FROM (VALUES ('v', 'ParsePdf'::ovra.PipelineStepOperation, '{}'::jsonb), ('v', 'PdfToImage', '{}'),
             ('b', 'ParsePdf', '{}'), ('t', 'ParsePdf', '{}'), ('t', 'PdfToImage', '{}'),
             ('b', 'KnowledgeBase', '{"model": "m", "data_format": "Text"}'),
             ('b', 'KnowledgeBase', '{"model": "m", "data_format": "Image"}'),
             ('t', 'KnowledgeBase', '{"model": "m", "data_format": "Image"}'),
             ('j', 'KnowledgeBase', '{"model": "m", "data_format": "Text"}'),
             ('i', 'KnowledgeBase', '{"model": "m", "data_format": "Text"}'),
             ('missing', 'ParsePdf', '{}')) v(c, op, o);

-- A full read: NULL values read as empty.
SELECT ovra_test.read_source_all('public', 'docs', 'id', 'body', false) AS as_text,
       ovra_test.read_source_all('public', 'docs', 'id', 'raw', true) AS as_bytes;

REVOKE USAGE ON SCHEMA ovra, ovra_test FROM regress_reg_reader;
REVOKE USAGE ON SCHEMA "MySchema" FROM regress_reg_reader;
REVOKE SELECT ON ovra.pipeline_registry FROM regress_reg_reader;
DELETE FROM ovra.pipeline_registry;
DROP TABLE public.docs, public.typed;
DROP SCHEMA "MySchema" CASCADE;
DROP ROLE regress_reg_reader;
