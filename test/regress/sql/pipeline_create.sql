-- create_pipeline, update_pipeline and delete_pipeline from SQL over the dummy model, pgvector and
-- file:// volumes: the checks in the order creation makes them, the steps' options and
-- intermediate destinations, what a pipeline leaves in the catalogue, and what changing and
-- deleting it removes. After each table of failures, pg_temp.leftovers() shows that nothing of the
-- failed pipelines stayed.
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

CREATE SCHEMA pc;
CREATE SCHEMA pc_archive;
SET search_path = pc, public;
CREATE TABLE pc.src_docs (id int PRIMARY KEY, body text);
INSERT INTO pc.src_docs SELECT g, 'document ' || g FROM generate_series(1, 3) g;
CREATE TABLE pc.src_raw (id bigint PRIMARY KEY, data bytea);
CREATE TABLE pc.src_taken (id int);
CREATE VIEW pc.src_view AS SELECT * FROM pc.src_docs;
CREATE TABLE pc.src_parted (id int, body text) PARTITION BY RANGE (id);
SELECT pg_temp.sh(format('rm -rf %1$s/pc && mkdir -p %1$s/pc/in %1$s/pc/out', :'filesdir'));
SET dravo.allowed_local_fs_paths = :'filesdir';
SELECT format('file://%s/pc/', :'filesdir') AS url \gset
CREATE SERVER pc_loc FOREIGN DATA WRAPPER dravo OPTIONS (url :'url');
CREATE FOREIGN TABLE pc.src_foreign (id int, body text) SERVER pc_loc OPTIONS (path 'x/');
SELECT ovra.create_volume('src_vol', 'pc_loc', 'in', 'Text');
SELECT ovra.create_volume('src_outvol', 'pc_loc', 'out', 'Text');

-- What a pipeline named pc_* left behind: registry and step rows, runtime state, knowledge bases
-- in schema pc, tables of schema pc other than the fixtures, pipeline triggers and handlers.
CREATE FUNCTION pg_temp.leftovers() RETURNS text LANGUAGE sql AS $$
  SELECT format('registry %s, steps %s, runtime %s, kb %s, tables [%s], triggers %s, functions %s',
    (SELECT count(*) FROM ovra.pipeline_registry WHERE name LIKE 'pc\_%'),
    (SELECT count(*) FROM ovra.pipeline_step s JOIN ovra.pipeline_registry r ON r.id = s.pipeline_id
      WHERE r.name LIKE 'pc\_%'),
    (SELECT count(*) FROM ovra.pipeline_runtime_state WHERE name LIKE 'pc\_%'),
    (SELECT count(*) FROM ovra.knowledge_base_registry WHERE vector_schema IN ('pc', 'pc_archive')),
    (SELECT string_agg(regexp_replace(c.relname, '\d+', 'N', 'g'), ', ' ORDER BY c.relname) FROM pg_class c
      WHERE c.relnamespace IN ('pc'::regnamespace, 'pc_archive'::regnamespace) AND c.relkind IN ('r', 'p')
        AND c.relname NOT LIKE 'src\_%'),
    (SELECT count(*) FROM pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid
      WHERE c.relnamespace = 'pc'::regnamespace AND NOT t.tgisinternal),
    (SELECT count(*) FROM pg_proc WHERE pronamespace = 'pc'::regnamespace))
$$;
SELECT pg_temp.leftovers() AS before_any;

-- Names: 46 bytes is the limit, checked before the name's form; then the unquoted-identifier rule.
SELECT n, pg_temp.outcome(format($$SELECT ovra.create_pipeline(%L, 'src_docs', 'ChunkText', 'id', 'body',
         step_1_options => '{"desired_length": 100}')::text$$, n)) AS outcome
FROM (VALUES ('pc_' || repeat('n', 43)), ('pc_' || repeat('n', 44)), ('PC_' || repeat('N', 44)), ('pc_Docs'),
             ('pc-docs'), ('pc docs'), ('1pc'), ('select'), ('pc_docs_2')) AS t(n);
SELECT name, length(name) FROM ovra.pipeline_registry WHERE name LIKE 'pc\_%' ORDER BY name;
SELECT ovra.delete_pipeline('pc_' || repeat('n', 43));
SELECT ovra.delete_pipeline('pc_docs_2');

-- Sources: the look-up's own errors become the creation's message, which quotes the source as the
-- caller wrote it; the key-column message comes first; only ordinary tables are table sources.
SELECT label, pg_temp.outcome(statement) AS outcome
FROM (VALUES
  ('missing', $$SELECT ovra.create_pipeline('pc_p', 'Missing_Table', 'ChunkText', 'id', 'body')::text$$),
  ('three parts', $$SELECT ovra.create_pipeline('pc_p', 'db.pc.src_docs', 'ChunkText', 'id', 'body')::text$$),
  ('bad syntax', $$SELECT ovra.create_pipeline('pc_p', 'pc."src', 'ChunkText', 'id', 'body')::text$$),
  ('no columns', $$SELECT ovra.create_pipeline('pc_p', 'src_docs', 'ChunkText')::text$$),
  ('no data column', $$SELECT ovra.create_pipeline('pc_p', 'src_docs', 'ChunkText', 'id')::text$$),
  ('wrong column', $$SELECT ovra.create_pipeline('pc_p', 'src_docs', 'ChunkText', 'id', 'text')::text$$),
  ('view', $$SELECT ovra.create_pipeline('pc_p', 'src_view', 'ChunkText', 'id', 'body')::text$$),
  ('partitioned', $$SELECT ovra.create_pipeline('pc_p', 'src_parted', 'ChunkText', 'id', 'body')::text$$),
  ('foreign', $$SELECT ovra.create_pipeline('pc_p', 'pc.src_foreign', 'ChunkText', 'id', 'body')::text$$),
  ('bytea into text step', $$SELECT ovra.create_pipeline('pc_p', 'src_raw', 'ChunkText', 'id', 'data',
     step_1_options => '{"desired_length": 10}')::text$$),
  ('sync half a second', $$SELECT ovra.create_pipeline('pc_p', 'src_docs', 'ChunkText', 'id', 'body',
     background_sync_interval => '0.5 seconds', step_1_options => '{"desired_length": 10}')::text$$),
  ('sync three days', $$SELECT ovra.create_pipeline('pc_p', 'src_docs', 'ChunkText', 'id', 'body',
     background_sync_interval => '3 days', step_1_options => '{"desired_length": 10}')::text$$),
  ('null name', $$SELECT ovra.create_pipeline(NULL, 'src_docs', 'ChunkText', 'id', 'body')::text$$),
  ('null source', $$SELECT ovra.create_pipeline('pc_p', NULL, 'ChunkText', 'id', 'body')::text$$),
  ('null step_1', $$SELECT ovra.create_pipeline('pc_p', 'src_docs', NULL, 'id', 'body')::text$$)
) AS t(label, statement);
SELECT pg_temp.leftovers() AS after_source_failures;

-- Defaults: Disabled, 100 and 30 seconds; a batch size of 0 is stored as given. The answer names
-- the final destination; a volume source stores no columns and ignores the ones given.
SELECT * FROM ovra.create_pipeline('pc_defaults', 'src_docs', 'ChunkText', 'id', 'body',
  step_1_options => '{"desired_length": 100}');
SELECT * FROM ovra.create_pipeline('pc_zero', 'pc.src_docs', 'ChunkText', 'id', 'body', destination => 'pc_archive.Zero_Out',
  batch_size => 0, background_sync_interval => '2 minutes', step_1_options => '{"desired_length": 100}');
SELECT * FROM ovra.create_pipeline('pc_vol', 'src_vol', 'ChunkText', 'ignored', 'ignored', destination => 'src_outvol',
  step_1_options => '{"desired_length": 100}');
SELECT name, auto_processing, batch_size, background_sync_interval, owner_role = current_user AS owner_is_me, source_type,
       source_schema, source, source_key_column, source_data_column, destination_type, destination_schema, destination,
       destination_key_column, destination_data_column
FROM ovra.pipeline_registry WHERE name IN ('pc_defaults', 'pc_zero', 'pc_vol') ORDER BY name;
SELECT r.name, s.step_order, s.operation, s.options, s.destination_type
FROM ovra.pipeline_step s JOIN ovra.pipeline_registry r ON r.id = s.pipeline_id
WHERE r.name IN ('pc_defaults', 'pc_zero', 'pc_vol') ORDER BY r.name, s.step_order;
SELECT name, current_run_id IS NOT NULL AS has_run_id FROM ovra.pipeline_runtime_state
WHERE name IN ('pc_defaults', 'pc_zero', 'pc_vol') ORDER BY name;
SELECT pg_temp.leftovers() AS three_pipelines;
-- The same name again fails at the registry's unique name; an existing table is no destination.
SELECT pg_temp.outcome($$SELECT ovra.create_pipeline('pc_defaults', 'src_docs', 'ChunkText', 'id', 'body',
  destination => 'pc_other', step_1_options => '{"desired_length": 100}')::text$$) AS same_name;
SELECT d, pg_temp.outcome(format($$SELECT ovra.create_pipeline('pc_p', 'src_docs', 'ChunkText', 'id', 'body',
  destination => %L, step_1_options => '{"desired_length": 100}')::text$$, d)) AS outcome
FROM (VALUES ('src_taken'), ('pc.pipeline_pc_defaults'), ('"Caps"'), ('my-table'), ('a.b.c'), ('select')) AS t(d);
-- Live is refused for a volume source only after the INFO of the pipeline's creation.
SELECT pg_temp.outcome($$SELECT ovra.create_pipeline('pc_p', 'src_vol', 'ChunkText', auto_processing => 'Live', step_1_options => '{"desired_length": 100}')::text$$) AS live_on_volume;
SELECT pg_temp.leftovers() AS still_three;

-- Steps: gaps, options of absent steps, intermediate destinations, model checks and the chain.
SELECT label, pg_temp.outcome(statement) AS outcome
FROM (VALUES
  ('gap [2]', $$SELECT ovra.create_pipeline('pc_p', 'src_docs', 'ChunkText', 'id', 'body',
     step_1_options => '{"desired_length": 10}', step_3 => 'ChunkText')::text$$),
  ('gaps 2-9', $$SELECT ovra.create_pipeline('pc_p', 'src_docs', 'ChunkText', 'id', 'body',
     step_1_options => '{"desired_length": 10}', step_10 => 'ChunkText')::text$$),
  ('gaps [2, 4]', $$SELECT ovra.create_pipeline('pc_p', 'src_docs', 'ChunkText', 'id', 'body',
     step_3 => 'ChunkText', step_5 => 'ChunkText')::text$$),
  ('unknown key before a missing step', $$SELECT ovra.create_pipeline('pc_p', 'src_docs', 'ChunkText', 'id', 'body',
     step_3 => 'KnowledgeBase', step_3_options => '{"model": "dummy", "data_format": "Text", "colour": 1}')::text$$),
  ('intermediate true', $$SELECT ovra.create_pipeline('pc_p', 'src_docs', 'ChunkText', 'id', 'body',
     step_1_options => '{"desired_length": 10, "intermediate_destination": true}')::text$$),
  ('intermediate number', $$SELECT ovra.create_pipeline('pc_p', 'src_docs', 'ChunkText', 'id', 'body',
     step_1_options => '{"desired_length": 10, "intermediate_destination": 7}')::text$$),
  ('intermediate without enabled', $$SELECT ovra.create_pipeline('pc_p', 'src_docs', 'ChunkText', 'id', 'body',
     step_1_options => '{"desired_length": 10, "intermediate_destination": {}}')::text$$),
  ('intermediate other keys', $$SELECT ovra.create_pipeline('pc_p', 'src_docs', 'ChunkText', 'id', 'body',
     step_1_options => '{"desired_length": 10, "intermediate_destination": {"enabled": true, "to": 1, "x": 2}}')::text$$),
  ('enabled "true"', $$SELECT ovra.create_pipeline('pc_p', 'src_docs', 'ChunkText', 'id', 'body',
     step_1_options => '{"desired_length": 10, "intermediate_destination": {"enabled": "true"}}')::text$$),
  ('intermediate at an existing table', $$SELECT ovra.create_pipeline('pc_p', 'src_docs', 'ChunkText', 'id', 'body',
     step_1_options => '{"desired_length": 10, "intermediate_destination": {"enabled": true, "destination": "src_taken"}}',
     step_2 => 'ChunkText', step_2_options => '{"desired_length": 5}')::text$$),
  ('intermediate in capitals', $$SELECT ovra.create_pipeline('pc_p', 'src_docs', 'ChunkText', 'id', 'body',
     step_1_options => '{"desired_length": 10, "intermediate_destination": {"enabled": true, "destination": "\"Mid\""}}',
     step_2 => 'ChunkText', step_2_options => '{"desired_length": 5}')::text$$),
  ('bad step 2 options', $$SELECT ovra.create_pipeline('pc_p', 'src_docs', 'ChunkText', 'id', 'body',
     step_1_options => '{"desired_length": 10}', step_2 => 'ChunkText', step_2_options => '{"desired_length": "x"}')::text$$),
  ('ChunkText then ParsePdf', $$SELECT ovra.create_pipeline('pc_p', 'src_docs', 'ChunkText', 'id', 'body',
     step_1_options => '{"desired_length": 10}', step_2 => 'ParsePdf')::text$$),
  ('OCR of no model', $$SELECT ovra.create_pipeline('pc_p', 'src_raw', 'PerformOcr', 'id', 'data',
     step_1_options => '{"model": "pc_no_such_model"}')::text$$),
  ('summary of no model', $$SELECT ovra.create_pipeline('pc_p', 'src_docs', 'SummarizeText', 'id', 'body',
     step_1_options => '{"model": "pc_no_such_model"}')::text$$),
  ('KnowledgeBase of no model', $$SELECT ovra.create_pipeline('pc_p', 'src_docs', 'ChunkText', 'id', 'body',
     step_1_options => '{"desired_length": 10}', step_2 => 'KnowledgeBase',
     step_2_options => '{"model": "pc_no_such_model", "data_format": "Text"}')::text$$),
  ('KnowledgeBase of Pdf', $$SELECT ovra.create_pipeline('pc_p', 'src_raw', 'KnowledgeBase', 'id', 'data',
     step_1_options => '{"model": "dummy", "data_format": "Pdf"}')::text$$),
  ('KnowledgeBase without model', $$SELECT ovra.create_pipeline('pc_p', 'src_docs', 'KnowledgeBase', 'id', 'body',
     step_1_options => '{"data_format": "Text"}')::text$$),
  ('KnowledgeBase bad index', $$SELECT ovra.create_pipeline('pc_p', 'src_docs', 'KnowledgeBase', 'id', 'body',
     step_1_options => '{"model": "dummy", "data_format": "Text", "vector_index": {"type": "hnsw", "mm": 3}}')::text$$),
  ('KnowledgeBase at a volume', $$SELECT ovra.create_pipeline('pc_p', 'src_docs', 'KnowledgeBase', 'id', 'body',
     destination => 'src_outvol', step_1_options => '{"model": "dummy", "data_format": "Text"}')::text$$),
  ('from_kb without a knowledge base', $$SELECT ovra.create_pipeline('pc_p', 'src_docs', 'KnowledgeBase', 'id', 'body',
     step_1_options => ovra.knowledge_base_config_from_kb('Text'))::text$$),
  ('options too deep', format($$SELECT ovra.create_pipeline('pc_p', 'src_docs', 'ChunkText', 'id', 'body',
     step_2 => 'ChunkText', step_2_options => %L)::text$$, repeat('[', 600) || repeat(']', 600)))
) AS t(label, statement);
SELECT pg_temp.leftovers() AS after_step_failures;

-- Options of a step that is not given are never read; null and disabled intermediate
-- destinations are none, and the key is never stored.
SELECT * FROM ovra.create_pipeline('pc_ignored', 'src_docs', 'ChunkText', 'id', 'body',
  step_1_options => '{"desired_length": 10, "intermediate_destination": null}',
  step_2 => 'ChunkText', step_2_options => '{"desired_length": 5, "intermediate_destination": {"enabled": false, "destination": "pc.mid"}}',
  step_3_options => '"not even an object"', step_7_options => '{"anything": [1, 2]}');
SELECT s.step_order, s.options, s.destination_type, s.destination
FROM ovra.pipeline_step s JOIN ovra.pipeline_registry r ON r.id = s.pipeline_id WHERE r.name = 'pc_ignored' ORDER BY 1;
-- An enabled destination without a name is "pipeline_<name>_step_<k>" in the source schema; a
-- named one may be a volume; one on the last step is kept, with the WARNING.
SELECT * FROM ovra.create_pipeline('pc_mid', 'src_docs', 'ChunkText', 'id', 'body',
  step_1_options => '{"desired_length": 10, "intermediate_destination": {"enabled": true}}',
  step_2 => 'ChunkText', step_2_options => '{"desired_length": 5, "intermediate_destination": {"enabled": true, "destination": "src_outvol"}}',
  step_3 => 'ChunkText', step_3_options => '{"desired_length": 4, "intermediate_destination": {"enabled": true, "destination": "pc_archive.last_mid"}}');
SELECT s.step_order, s.destination_type, s.destination_schema, s.destination, s.destination_key_column,
       s.destination_data_column
FROM ovra.pipeline_step s JOIN ovra.pipeline_registry r ON r.id = s.pipeline_id WHERE r.name = 'pc_mid' ORDER BY 1;
SELECT attrelid::regclass, attname, format_type(atttypid, atttypmod) FROM pg_attribute
WHERE attrelid IN ('pc.pipeline_pc_mid_step_1'::regclass, 'pc_archive.last_mid'::regclass) AND attnum > 0
ORDER BY 1::text, attnum;
-- ParsePdf then ChunkText fits a bytea source; PdfToImage feeds an Image knowledge base.
SELECT * FROM ovra.create_pipeline('pc_pdf', 'src_raw', 'ParsePdf', 'id', 'data', step_2 => 'ChunkText',
  step_2_options => '{"desired_length": 10}');
SELECT * FROM ovra.create_pipeline('pc_img', 'src_raw', 'PdfToImage', 'id', 'data', step_2 => 'KnowledgeBase',
  step_2_options => '{"model": "dummy", "data_format": "Image"}');

-- Knowledge bases: the final step stores only its embedding options, its intermediate destination
-- is dropped, and a second pipeline at the same table joins the knowledge base.
SELECT * FROM ovra.create_pipeline('pc_kb1', 'src_docs', 'ChunkText', 'id', 'body',
  step_1_options => '{"desired_length": 10}', step_2 => 'KnowledgeBase',
  step_2_options => '{"model": "dummy", "data_format": "Text", "distance_operator": "Cosine", "topk": 3, "intermediate_destination": {"enabled": true}}');
SELECT s.step_order, s.options, s.destination_type FROM ovra.pipeline_step s
JOIN ovra.pipeline_registry r ON r.id = s.pipeline_id WHERE r.name = 'pc_kb1' ORDER BY 1;
SELECT to_regclass('pc.pipeline_pc_kb1_step_2') AS no_intermediate_table;
SELECT * FROM ovra.create_pipeline('pc_kb2', 'src_docs', 'KnowledgeBase', 'id', 'body', destination => 'pipeline_pc_kb1',
  step_1_options => ovra.knowledge_base_config_from_kb('Text'));
SELECT pg_temp.outcome($$SELECT ovra.create_pipeline('pc_kb3', 'src_docs', 'KnowledgeBase', 'id', 'body',
  destination => 'pipeline_pc_kb1', step_1_options => '{"model": "dummy", "data_format": "Text", "distance_operator": "L2"}')::text$$)
  AS other_operator;
SELECT k.vector_schema, k.vector_table, k.model_name, k.distance_operator, k.vector_index,
       (SELECT array_agg(r.name ORDER BY r.name) FROM ovra.knowledge_base_pipeline l
          JOIN ovra.pipeline_registry r ON r.id = l.pipeline_id WHERE l.kb_id = k.id) AS pipelines
FROM ovra.knowledge_base_registry k WHERE k.vector_schema = 'pc' ORDER BY k.vector_table;
SELECT s.options FROM ovra.pipeline_step s JOIN ovra.pipeline_registry r ON r.id = s.pipeline_id WHERE r.name = 'pc_kb2';

-- update_pipeline: an unchanged mode only makes sure of the runtime-state row; Live to Background
-- swaps the trigger and queues the rows; a failing interval undoes the mode change of its call.
SELECT ovra_internal.delete_pipeline_runtime_state('pc_defaults');
SELECT ovra.update_pipeline('pc_defaults', auto_processing => 'Disabled');
SELECT count(*) AS runtime_rows FROM ovra.pipeline_runtime_state WHERE name = 'pc_defaults';
SELECT ovra.update_pipeline('pc_defaults', auto_processing => 'Live');
SELECT tgname ~ '^ovra_pipeline_live_\d+$' AS live_trigger FROM pg_trigger WHERE tgrelid = 'pc.src_docs'::regclass
  AND NOT tgisinternal;
SELECT ovra.update_pipeline('pc_defaults', auto_processing => 'Background');
SELECT tgname ~ '^ovra_pipeline_background_\d+' AS background_trigger, p.proname ~ '^pipeline_background_handler_\d+$' AS handler
FROM pg_trigger t JOIN pg_proc p ON p.oid = t.tgfoid WHERE tgrelid = 'pc.src_docs'::regclass AND NOT tgisinternal;
SELECT format('SELECT array_agg(source_id ORDER BY source_id) AS queued FROM pc.ovra_pipeline_state_%s', id) AS q
FROM ovra.pipeline_registry WHERE name = 'pc_defaults' \gset
:q;
SELECT pg_temp.outcome($$SELECT ovra.update_pipeline('pc_defaults', auto_processing => 'Disabled',
  background_sync_interval => '3 days')::text$$) AS interval_fails;
SELECT auto_processing FROM ovra.pipeline_registry WHERE name = 'pc_defaults';
SELECT ovra.update_pipeline('pc_defaults', batch_size => 0, background_sync_interval => '5 minutes');
SELECT batch_size, background_sync_interval FROM ovra.pipeline_registry WHERE name = 'pc_defaults';
SELECT label, pg_temp.outcome(statement) AS outcome
FROM (VALUES
  ('unknown with a mode', $$SELECT ovra.update_pipeline('pc_nope', auto_processing => 'Live')::text$$),
  ('unknown with a batch size', $$SELECT ovra.update_pipeline('pc_nope', batch_size => 5)::text$$),
  ('unknown, name only', $$SELECT ovra.update_pipeline('pc_nope')::text$$),
  ('null name', $$SELECT ovra.update_pipeline(NULL, batch_size => 5)::text$$),
  ('Live on a volume', $$SELECT ovra.update_pipeline('pc_vol', auto_processing => 'Live')::text$$),
  ('delete unknown', $$SELECT ovra.delete_pipeline('pc_nope')::text$$),
  ('delete null', $$SELECT ovra.delete_pipeline(NULL)::text$$)
) AS t(label, statement);

-- delete_pipeline: the shared knowledge base stays for its other pipeline, then goes with the
-- last; intermediate tables go, volume files stay.
SELECT ovra.write_volume_data('src_outvol', 'kept.txt', 'still here');
SELECT ovra.delete_pipeline('pc_kb1');
SELECT to_regclass('pc.pipeline_pc_kb1') IS NOT NULL AS vector_table_kept,
       (SELECT count(*) FROM ovra.knowledge_base_registry WHERE vector_table = 'pipeline_pc_kb1') AS kb_rows;
SELECT ovra.delete_pipeline('pc_kb2');
SELECT to_regclass('pc.pipeline_pc_kb1') AS vector_table,
       (SELECT count(*) FROM ovra.knowledge_base_registry WHERE vector_table = 'pipeline_pc_kb1') AS kb_rows;
SELECT ovra.delete_pipeline('pc_mid');
SELECT to_regclass('pc.pipeline_pc_mid_step_1') AS step_1, to_regclass('pc_archive.last_mid') AS step_3,
       to_regclass('pc.pipeline_pc_mid') AS final;
SELECT ovra.delete_pipeline('pc_vol');
SELECT file_name FROM ovra.list_volume_content('src_outvol') ORDER BY 1;
-- A pipeline of a semantic knowledge base has no source or destination: only its rows go.
INSERT INTO ovra.pipeline_registry (name, batch_size, background_sync_interval, owner_role, source_type, source_schema,
  source, destination_type, destination_schema, destination)
VALUES ('pc_semantic', 10, '30 seconds', current_user, 'Empty', '', '', 'Empty', '', '');
INSERT INTO ovra.pipeline_step (pipeline_id, step_order, operation, options)
SELECT id, 1, 'SemanticKB', '{"kb_name": "k", "model_name": "dummy"}' FROM ovra.pipeline_registry WHERE name = 'pc_semantic';
INSERT INTO ovra.pipeline_runtime_state (name) VALUES ('pc_semantic');
SELECT ovra.delete_pipeline('pc_semantic');
SELECT (SELECT count(*) FROM ovra.pipeline_registry WHERE name = 'pc_semantic') AS registry,
       (SELECT count(*) FROM ovra.pipeline_runtime_state WHERE name = 'pc_semantic') AS runtime;
-- A pipeline whose source is gone still changes and goes.
CREATE TABLE pc.gone (id int PRIMARY KEY, body text);
SELECT name FROM ovra.create_pipeline('pc_gone', 'gone', 'ChunkText', 'id', 'body', auto_processing => 'Background',
  step_1_options => '{"desired_length": 10}');
DROP TABLE pc.gone;
SELECT ovra.update_pipeline('pc_gone', auto_processing => 'Disabled', batch_size => 7);
SELECT ovra.delete_pipeline('pc_gone');

-- Two members: B may not touch A's pipeline, name A as owner, or read A's table as a source.
CREATE ROLE regress_pc_a LOGIN IN ROLE ovra_users;
CREATE ROLE regress_pc_b LOGIN IN ROLE ovra_users;
GRANT USAGE, CREATE ON SCHEMA pc TO regress_pc_a, regress_pc_b;
SET SESSION AUTHORIZATION regress_pc_a;
CREATE TABLE pc.src_of_a (id int PRIMARY KEY, body text);
SELECT name FROM ovra.create_pipeline('pc_of_a', 'pc.src_of_a', 'ChunkText', 'id', 'body',
  step_1_options => '{"desired_length": 10}');
SET SESSION AUTHORIZATION regress_pc_b;
SELECT label, pg_temp.outcome(statement) AS outcome
FROM (VALUES
  ('update', $$SELECT ovra.update_pipeline('pc_of_a', batch_size => 1)::text$$),
  ('update mode', $$SELECT ovra.update_pipeline('pc_of_a', auto_processing => 'Background')::text$$),
  ('delete', $$SELECT ovra.delete_pipeline('pc_of_a')::text$$),
  ('owner a', $$SELECT ovra.create_pipeline('pc_of_b', 'pc.src_taken', 'ChunkText', 'id', 'id',
     owner_role => 'regress_pc_a')::text$$),
  ('source of a', $$SELECT ovra.create_pipeline('pc_of_b', 'pc.src_of_a', 'ChunkText', 'id', 'body',
     step_1_options => '{"desired_length": 10}')::text$$)
) AS t(label, statement);
RESET SESSION AUTHORIZATION;
SELECT name, owner_role, batch_size FROM ovra.pipeline_registry WHERE name LIKE 'pc\_of\_%';
SET SESSION AUTHORIZATION regress_pc_a;
SELECT ovra.delete_pipeline('pc_of_a');
RESET SESSION AUTHORIZATION;

-- Everything made above goes with its pipeline.
SELECT ovra.delete_pipeline(name) FROM ovra.pipeline_registry WHERE name LIKE 'pc\_%' ORDER BY name;
SELECT pg_temp.leftovers() AS at_the_end;
SET client_min_messages = warning;
DROP SCHEMA pc, pc_archive CASCADE;
DROP SERVER pc_loc CASCADE;
DROP ROLE regress_pc_a, regress_pc_b;
