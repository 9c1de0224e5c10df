-- The pipeline vocabulary and the options of steps, knowledge bases and vector indexes from SQL:
-- enum order, the operator of each distance kind, the builders, and options read as pipeline
-- creation reads them (the stored form, or the error's text).
\set regress_db :DBNAME
\set SHOW_CONTEXT never
SET client_min_messages = warning;
CREATE EXTENSION IF NOT EXISTS ovra_test CASCADE;
RESET client_min_messages;
\i in/helpers/outcome.sql

-- The library's labels, each made an SQL value and read back, are the SQL enum's in its order.
SELECT t AS type, ovra_test.pipeline_enum_labels(t) AS labels, ovra_test.pipeline_enum_labels(t) = sql_labels AS same
FROM (VALUES ('PipelineDataFormat', enum_range(NULL::ovra.PipelineDataFormat)::text[]),
             ('PipelineSourceType', enum_range(NULL::ovra.PipelineSourceType)::text[]),
             ('PipelineDestinationType', enum_range(NULL::ovra.PipelineDestinationType)::text[]),
             ('PipelineAutoProcessingMode', enum_range(NULL::ovra.PipelineAutoProcessingMode)::text[]),
             ('PipelineStepOperation', enum_range(NULL::ovra.PipelineStepOperation)::text[]),
             ('DistanceOperator', enum_range(NULL::ovra.DistanceOperator)::text[])) v(t, sql_labels);

-- Sorting follows declaration order, not the labels' text.
CREATE TEMP TABLE step_rows (operation ovra.PipelineStepOperation, auto_processing ovra.PipelineAutoProcessingMode);
INSERT INTO step_rows VALUES ('PdfToImage', 'Disabled'), ('KnowledgeBase', 'Background'), ('PerformOcr', 'Live');
SELECT operation FROM step_rows ORDER BY operation;
SELECT auto_processing FROM step_rows ORDER BY auto_processing;

-- The pgvector operator of each distance kind; NULL gives NULL.
SELECT op, ovra.distance_operator_to_sql(op) FROM unnest(enum_range(NULL::ovra.DistanceOperator)) op;
SELECT ovra.distance_operator_to_sql(NULL) IS NULL AS null_gives_null;

-- Builders: keys named like the parameters, NULL arguments and null members left out, nothing
-- checked.
SELECT ovra.knowledge_base_config('m', 'Text');
SELECT ovra.knowledge_base_config('m', 'Text', 'Cosine');
SELECT ovra.knowledge_base_config(NULL, 'Image', vector_index => '{"type": "hnsw", "m": null, "x": [null, {"y": null}]}');
SELECT ovra.knowledge_base_config('m', 'Pdf', 'L1', ovra.vector_index_disabled_config());
SELECT ovra.knowledge_base_config_from_kb('Image');
SELECT ovra.knowledge_base_config_from_kb(NULL);
SELECT ovra.vector_index_hnsw_config();
SELECT ovra.vector_index_hnsw_config('halfvec', 32, 128, 40);
SELECT ovra.vector_index_ivfflat_config(lists => 500, vector_data_type => 'halfvec');
SELECT ovra.vector_index_chord_hnsw_config(ml => 0.5, max_connections => 32);
SELECT ovra.vector_index_chord_vchordq_config(lists => '[2000]', spherical_centroids => true);
SELECT ovra.vector_index_glimra_optimized_config(8, 0.5);
SELECT ovra.vector_index_glimra_optimized_config(8, NULL, 'halfvec');
SELECT ovra.vector_index_disabled_config();

SELECT p.proname, pg_get_function_arguments(p.oid) AS arguments, p.provolatile, p.proparallel, p.procost,
       p.proisstrict, l.lanname, p.proconfig
FROM pg_proc p JOIN pg_language l ON l.oid = p.prolang
WHERE p.pronamespace = 'ovra'::regnamespace
  AND (p.proname LIKE 'vector_index_%' OR p.proname LIKE 'knowledge_base_config%' OR p.proname = 'distance_operator_to_sql')
ORDER BY p.proname;

-- Every vector-index builder with every argument set: the reader takes each key it wrote; left
-- out, the reader's defaults apply.
SELECT ovra_test.vector_index_options(jsonb_build_object('vector_index', doc))
FROM (VALUES (ovra.vector_index_hnsw_config('halfvec', 32, 128, 40)),
             (ovra.vector_index_hnsw_config()),
             (ovra.vector_index_ivfflat_config('vector', 500, 10)),
             (ovra.vector_index_chord_hnsw_config('halfvec', 24, 100, 32, 0.5)),
             (ovra.vector_index_chord_vchordq_config('vector', '[2000]', false)),
             (ovra.vector_index_glimra_optimized_config(8, 0.5, 'halfvec')),
             (ovra.vector_index_glimra_optimized_config(8, NULL)),
             (ovra.vector_index_disabled_config())) v(doc);
SELECT ovra_test.vector_index_options('{"model": "m1"}');
SELECT ovra_test.vector_index_options('{"vector_index": {"type": "disabled", "m": 4}}');
SELECT ovra_test.vector_index_options('{"index_type": "halfvec"}', legacy => true);
SELECT ovra_test.vector_index_options('{"index_type": "btree"}', legacy => true);

-- The options of a final KnowledgeBase step: the configuration read, and the step's stored options.
SELECT ovra_test.knowledge_base_options(ovra.knowledge_base_config('m', 'Image', 'Cosine'));
-- Read back into the same values.
SELECT (ovra_test.knowledge_base_options(k)::jsonb -> 'full') - 'from_kb' = k AS read_back_equal
FROM (SELECT ovra.knowledge_base_config('m', 'Image', 'Cosine', ovra.vector_index_ivfflat_config(lists => 5)) AS k) s;
SELECT ovra_test.knowledge_base_options(ovra.knowledge_base_config(NULL, 'Text'));
SELECT ovra_test.knowledge_base_options(ovra.knowledge_base_config_from_kb('Image'));
SELECT ovra_test.knowledge_base_options(ovra.knowledge_base_config('m', 'Text') || '{"index_type": "ivfflat"}');
SELECT ovra_test.knowledge_base_options(ovra.knowledge_base_config('m', 'Text', vector_index => ovra.vector_index_glimra_optimized_config(8, NULL)), 2::smallint);
SELECT ovra_test.knowledge_base_options('{"model": "m", "data_format": "Text", "intermediate_destination": true, "topk": 4}');
SELECT ovra_test.knowledge_base_options('{"model": "m", "data_format": "Text", "distance_operator": "cosine"}');

-- Any step's options: the stored form, or the step builder's message.
SELECT op, ovra_test.step_options(op) FROM unnest(enum_range(NULL::ovra.PipelineStepOperation)) op;
SELECT ovra_test.step_options('PdfToImage', '{"dpi": 150}');
SELECT ovra_test.step_options('PdfToImage', '{"dpi": 150, "foo": 1}', 4::smallint);
SELECT ovra_test.step_options('KnowledgeBase', ovra.knowledge_base_config('m', 'Image'));
SELECT ovra_test.step_options('KnowledgeBase', '{"model": "m", "data_format": "Text", "topk": null}');
-- A KnowledgeBase step that is not the last reads the embedding options only.
SELECT ovra_test.step_options('KnowledgeBase', ovra.knowledge_base_config('m', 'Text', 'L2'), 2::smallint);
SELECT ovra_test.step_options('SemanticKB', '{"kb_name": "sales"}');
SELECT ovra_test.step_options('SemanticKB', '{"kb_name": "sales", "model_name": "m"}');
-- A NULL required enum of a non-strict function is an internal error.
SELECT pg_temp.outcome($$SELECT ovra_test.step_options(NULL)$$);

-- Hostile sizes: a 40 MB string, and nesting deeper than the reader goes, fail as the step's
-- options; nesting the server's own JSON input refuses comes back as its error.
SELECT length(r), left(r, 60) FROM (SELECT ovra_test.step_options('KnowledgeBase',
  jsonb_build_object('model', 'm', 'data_format', repeat('x', 40000000))) AS r) s;
SELECT length(ovra_test.step_options('KnowledgeBase', jsonb_build_object('model', repeat('m', 40000000), 'data_format', 'Text')));
SELECT ovra_test.knowledge_base_options(
  ('{"model": "m", "data_format": "Text", "vector_index": ' || repeat('[', 200) || repeat(']', 200) || '}')::jsonb, 3::smallint);
SELECT ovra_test.step_options('SummarizeText',
  ('{"model": "m", "inference_config": {"extra_args": ' || repeat('{"a":', 300) || '1' || repeat('}', 300) || '}}')::jsonb);
SELECT ovra_test.knowledge_base_options(('{"vector_index": ' || repeat('[', 100000) || repeat(']', 100000) || '}')::jsonb);

-- The model check: a text or image encoder can be built, Pdf is refused after the lookup.
SELECT ovra_test.validate_kb_model('dummy', 'Text'), ovra_test.validate_kb_model('dummy', 'Image');
SELECT ovra_test.validate_kb_model('dummy', 'Pdf');
SELECT ovra_test.validate_kb_model('x', 'Pdf');
-- An OpenAI-style embeddings model (its service on a closed loopback port: no request is made).
SELECT ovra.create_model('kb_openai', 'openai_embeddings',
  '{"model": "text-embedding-3-small", "url": "http://127.0.0.1:9/v1/embeddings"}', '{"api_key": "sk-test"}', validate => false);
SELECT ovra_test.validate_kb_model('kb_openai', 'Text');
SELECT ovra_test.validate_kb_model('kb_openai', 'Image');
SELECT ovra_test.validate_kb_model('kb_openai', 'Pdf');
SELECT FROM ovra.delete_model('kb_openai');

-- A role outside ovra_users may not run the builders, even where it may use the schema.
CREATE ROLE regress_pipeline_outsider;
SET ROLE regress_pipeline_outsider;
SELECT ovra.knowledge_base_config('m', 'Text');
RESET ROLE;
GRANT USAGE ON SCHEMA ovra TO regress_pipeline_outsider;
SET ROLE regress_pipeline_outsider;
SELECT ovra.knowledge_base_config('m', 'Text');
SELECT ovra.knowledge_base_config_from_kb('Text');
SELECT ovra.vector_index_hnsw_config();
SELECT ovra.vector_index_disabled_config();
SELECT ovra.distance_operator_to_sql('L2');
RESET ROLE;
REVOKE USAGE ON SCHEMA ovra FROM regress_pipeline_outsider;
DROP ROLE regress_pipeline_outsider;

-- A label the library does not know (the SQL type changed behind it) is an internal error.
CREATE DATABASE ovra_pipeline_enums;
\c ovra_pipeline_enums
SET client_min_messages = warning;
CREATE EXTENSION ovra CASCADE;
RESET client_min_messages;
ALTER TYPE ovra.DistanceOperator ADD VALUE 'Chebyshev';
\i in/helpers/outcome.sql
SELECT pg_temp.outcome($$SELECT ovra.distance_operator_to_sql('Chebyshev')$$);
SELECT pg_temp.outcome($$SELECT ovra.distance_operator_to_sql('Cosine')$$);
\c :regress_db
DROP DATABASE ovra_pipeline_enums WITH (FORCE);
