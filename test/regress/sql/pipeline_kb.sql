-- Destinations, the knowledge-base registry of pipelines, the registration of a new pipeline's
-- knowledge base and the vector index of its table, through the test build.
\set SHOW_CONTEXT never
SET client_min_messages = warning;
CREATE EXTENSION IF NOT EXISTS ovra_test CASCADE;
CREATE EXTENSION IF NOT EXISTS dravo;
RESET client_min_messages;
\i in/helpers/outcome.sql

CREATE SCHEMA archive;
CREATE TABLE public.kb_src (id int PRIMARY KEY, body text);
CREATE FUNCTION pg_temp.add_pipeline(p_name text, p_destination text DEFAULT NULL, p_schema text DEFAULT 'public')
RETURNS int LANGUAGE sql AS $$
  INSERT INTO ovra.pipeline_registry (name, batch_size, background_sync_interval, owner_role, source_type,
                                      source_schema, source, source_key_column, source_data_column,
                                      destination_type, destination_schema, destination, destination_key_column,
                                      destination_data_column)
  VALUES (p_name, 100, '30 seconds', current_user, 'Table', 'public', 'kb_src', 'id', 'body',
          'Table', p_schema, coalesce(p_destination, 'pipeline_' || p_name), 'source_id', 'value')
  RETURNING id
$$;
-- A knowledge base's vector table as pipeline creation makes it.
CREATE FUNCTION pg_temp.vector_table(p_schema text, p_table text, p_width int) RETURNS void LANGUAGE plpgsql AS $$
BEGIN
  EXECUTE format('CREATE TABLE %I.%I (id BIGSERIAL UNIQUE NOT NULL, pipeline_id INT NOT NULL, source_id TEXT NOT NULL,
                  part_ids BIGINT[], value vector(%s), PRIMARY KEY (pipeline_id, source_id, part_ids))',
                 p_schema, p_table, p_width);
END $$;

-- ---------------------------------------------------------------------------------------------
-- Destinations: the default, schema and table, folded and quoted names, identifiers the parser
-- or the plain-name check refuses, existing tables and volumes.
CREATE TABLE public.taken (id int);
CREATE TABLE public.kb_out (id int);
INSERT INTO ovra.knowledge_base_registry (vector_schema, vector_table, model_name) VALUES ('public', 'kb_out', 'dummy');
SELECT d AS destination, kb, pg_temp.outcome(format('SELECT ovra_test.parse_destination(%L, %L, %L, %L)::text',
                                                 d, 'public', 'docs', kb))
FROM (VALUES (NULL, false), ('archive.Results', false), ('Results', false), ('"Results"', false),
             ('my-table', false), ('db.archive.results', false), ('select', false), ('"select"', false),
             ('archive."Bad"', false), ('"Arch".results', false), ('taken', false), ('taken', true),
             ('kb_out', false), ('kb_out', true), ('"a.b"', false), ('', false),
             (repeat('t', 63), false), (repeat('t', 64), false), (repeat('s', 64) || '.t', false)) AS c(d, kb);
-- The default names the source's schema as stored: one with capitals is refused, not folded into
-- another schema's name.
SELECT pg_temp.outcome($$SELECT ovra_test.parse_destination(NULL, 'Mixed', 'docs')::text$$);
-- Existence comes from the catalogue: a table the caller may not see in information_schema still
-- exists, and so does any other relation of that name.
CREATE ROLE regress_kb_nobody;
GRANT USAGE ON SCHEMA ovra_test TO regress_kb_nobody;
CREATE TABLE public.hidden (id int);
CREATE VIEW public.a_view AS SELECT 1 AS x;
SET ROLE regress_kb_nobody;
SELECT pg_temp.outcome($$SELECT ovra_test.validate_table_destination('public', 'hidden')$$);
RESET ROLE;
SELECT pg_temp.outcome($$SELECT ovra_test.validate_table_destination('public', 'a_view')$$),
       pg_temp.outcome($$SELECT ovra_test.validate_table_destination('public', 'nosuch', true)$$);
-- Volumes are taken as they are, whatever the flag and even where the name is taken.
CREATE FUNCTION pg_temp.sh(command text) RETURNS void LANGUAGE plpgsql AS $$
BEGIN
  EXECUTE format('COPY (SELECT WHERE false) TO PROGRAM %L', command);
END $$;
SELECT pg_temp.sh(format('mkdir -p %s/kbvol', :'filesdir'));
SET dravo.allowed_local_fs_paths = :'filesdir';
SELECT format('file://%s/', :'filesdir') AS url \gset
CREATE SERVER kb_loc FOREIGN DATA WRAPPER dravo OPTIONS (url :'url');
SELECT ovra.create_volume('pipeline_vols', 'kb_loc', 'kbvol', 'Text');
SELECT ovra_test.parse_destination(NULL, 'public', 'vols'), ovra_test.parse_destination('pipeline_vols', 'public', 'x', true);

-- ---------------------------------------------------------------------------------------------
-- The registry operations.
SELECT pg_temp.add_pipeline('kp1', 'kb_a') AS kp1 \gset
SELECT pg_temp.add_pipeline('kp2', 'kb_a') AS kp2 \gset
SELECT pg_temp.add_pipeline('kp3', 'kb_a') AS kp3 \gset
SELECT pg_temp.add_pipeline('kp_none') AS kp_none \gset
SELECT ovra_test.kb_find('public', 'kb_a');
-- The default index is stored; a second registration at the table keeps the first row.
SELECT ovra_test.kb_register_new('public', 'kb_a', 'dummy', 'Cosine', NULL, :kp1)->'inserted';
SELECT ovra_test.kb_register_new('public', 'kb_a', 'other', 'L1', '{"type": "ivfflat"}', :kp2)->'inserted';
SELECT ovra_test.kb_find('public', 'kb_a') - 'id';
SELECT count(*) AS links FROM ovra.knowledge_base_pipeline l JOIN ovra.knowledge_base_registry r ON r.id = l.kb_id
  WHERE r.name = 'public.kb_a';
-- Attaching twice, or a pipeline linked elsewhere, does nothing.
SELECT id AS kb_a FROM ovra.knowledge_base_registry WHERE name = 'public.kb_a' \gset
SELECT id AS kb_out FROM ovra.knowledge_base_registry WHERE name = 'public.kb_out' \gset
SELECT ovra_test.kb_attach(:kb_a, :kp2), ovra_test.kb_attach(:kb_out, :kp2);
SELECT r.vector_table FROM ovra.knowledge_base_pipeline l JOIN ovra.knowledge_base_registry r ON r.id = l.kb_id
  WHERE l.pipeline_id = :kp2;
SELECT ovra_test.kb_distance_operator(:kp1),
       pg_temp.outcome(format('SELECT ovra_test.kb_distance_operator(%s)', :kp_none)) = 
         format('22000: No KB found for pipeline %s when looking up distance_operator', :kp_none) AS no_kb;
-- from_kb: the knowledge base's model and operator, its index only where the options give none.
SELECT ovra_test.kb_resolve_from_kb(ovra.knowledge_base_config_from_kb('Text'), 'public', 'kb_a');
SELECT ovra_test.kb_resolve_from_kb(ovra.knowledge_base_config_from_kb('Text') || '{"vector_index": {"type": "disabled"}, "model": "x"}',
                                    'public', 'kb_a');
SELECT pg_temp.outcome($$SELECT ovra_test.kb_resolve_from_kb(ovra.knowledge_base_config_from_kb('Text'), 'public', 'kb')$$);
SELECT ovra_test.kb_resolve_from_kb(ovra.knowledge_base_config('m', 'Text'), 'public', 'nosuch');
-- Cleanup: the pipeline's vectors and link go; the last one takes the registry row with it.
SELECT pg_temp.vector_table('public', 'kb_a', 3);
INSERT INTO public.kb_a (pipeline_id, source_id, part_ids, value)
  VALUES (:kp1, '1', '{0}', '[1,2,3]'), (:kp2, '1', '{0}', '[1,2,3]'), (:kp2, '2', '{0}', '[1,2,3]');
SELECT ovra_test.kb_cleanup(:kp2, 'kp2');
SELECT pipeline_id = :kp1 AS kp1, count(*) FROM public.kb_a GROUP BY 1 ORDER BY 1;
SELECT ovra_test.kb_cleanup(:kp1, 'kp1');
SELECT count(*) AS rows_left FROM public.kb_a;
SELECT ovra_test.kb_find('public', 'kb_a');
SELECT ovra_test.kb_cleanup(:kp_none, 'kp_none');

-- ---------------------------------------------------------------------------------------------
-- Registration of a new pipeline's knowledge base, with the dummy model (3 dimensions).
SELECT pg_temp.add_pipeline('rk1', 'kb_r') AS rk1 \gset
SELECT pg_temp.add_pipeline('rk2', 'kb_r') AS rk2 \gset
SELECT pg_temp.add_pipeline('rk3', 'kb_r') AS rk3 \gset
SELECT pg_temp.add_pipeline('rk4', 'kb_r') AS rk4 \gset
SELECT pg_temp.add_pipeline('rk5', 'kb_r') AS rk5 \gset
SELECT pg_temp.add_pipeline('rk6', 'kb_r') AS rk6 \gset
SELECT pg_temp.add_pipeline('rk_other', 'kb_other') AS rk_other \gset
SELECT ovra.create_model('kb_closed', 'openai_embeddings',
  '{"model": "m", "url": "http://127.0.0.1:9/v1/embeddings"}', '{"api_key": "sk-test"}', validate => false);
SELECT ovra_test.register_knowledge_base('rk1', ovra.knowledge_base_config('dummy', 'Text',
  vector_index => '{"type": "hnsw", "m": 16, "ef_construction": 32}'));
SELECT pg_temp.vector_table('public', 'kb_r', 3);
SELECT model_name, distance_operator, vector_index FROM ovra.knowledge_base_registry WHERE name = 'public.kb_r';
-- Another step kind does nothing.
SELECT ovra_test.register_knowledge_base('rk_other', ovra.knowledge_base_config('dummy', 'Text'), 'ChunkText');
-- Joining: the same model; members in another order; an empty index; from_kb. Refused: another
-- model, another operator, 16.0 for 16, another index.
SELECT p, pg_temp.outcome(format('SELECT ovra_test.register_knowledge_base(%L, %L)::text', p, o))
FROM (VALUES ('rk2', ovra.knowledge_base_config('dummy', 'Text')),
             ('rk3', ovra.knowledge_base_config('kb_closed', 'Text')),
             ('rk3', ovra.knowledge_base_config('dummy', 'Text', 'Cosine')),
             ('rk3', ovra.knowledge_base_config('dummy', 'Text', vector_index => '{"ef_construction": 32, "type": "hnsw", "m": 16.0}')),
             ('rk3', ovra.knowledge_base_config('dummy', 'Text', vector_index => '{"type": "ivfflat", "lists": 4}')),
             ('rk3', ovra.knowledge_base_config('dummy', 'Image', 'L2', '{"ef_construction": 32, "type": "hnsw", "m": 16}')),
             ('rk4', ovra.knowledge_base_config('dummy', 'Text', vector_index => '{}')),
             ('rk5', ovra.knowledge_base_config_from_kb('Text') || '{"vector_index": {"type": "disabled"}}')) AS c(p, o);
SELECT p.name FROM ovra.knowledge_base_pipeline l JOIN ovra.pipeline_registry p ON p.id = l.pipeline_id
  JOIN ovra.knowledge_base_registry r ON r.id = l.kb_id WHERE r.name = 'public.kb_r' ORDER BY 1;
SELECT model_name, distance_operator, vector_index FROM ovra.knowledge_base_registry WHERE name = 'public.kb_r';
SELECT FROM ovra.delete_model('kb_closed');
-- A vector column of another width than the model's; a table without a vector column.
SELECT pg_temp.add_pipeline('rw1', 'kb_w') AS rw1 \gset
SELECT pg_temp.add_pipeline('rw2', 'kb_w') AS rw2 \gset
SELECT ovra_test.register_knowledge_base('rw1', ovra.knowledge_base_config('dummy', 'Text'));
SELECT pg_temp.vector_table('public', 'kb_w', 5);
SELECT pg_temp.outcome($$SELECT ovra_test.register_knowledge_base('rw2', ovra.knowledge_base_config('dummy', 'Text'))::text$$);
ALTER TABLE public.kb_w DROP COLUMN value;
SELECT pg_temp.outcome($$SELECT ovra_test.register_knowledge_base('rw2', ovra.knowledge_base_config('dummy', 'Text'))::text$$);
-- A 40 MB vector index member is stored as given when it registers; one joining against it is
-- refused with the two indexes shown cut, and the index it asks for is refused.
SELECT pg_temp.add_pipeline('rbig1', 'kb_big') AS rbig1 \gset
SELECT pg_temp.add_pipeline('rbig2', 'kb_big') AS rbig2 \gset
SELECT ovra_test.register_knowledge_base('rbig1', ovra.knowledge_base_config('dummy', 'Text',
  vector_index => jsonb_build_object('type', 'hnsw', 'note', repeat('x', 40000000))));
SELECT pg_temp.vector_table('public', 'kb_big', 3);
SELECT length(r), left(r, 90), right(r, 40) FROM (SELECT pg_temp.outcome(
  format('SELECT ovra_test.register_knowledge_base(%L, %L)::text', 'rbig2', ovra.knowledge_base_config('dummy', 'Text',
    vector_index => jsonb_build_object('type', 'hnsw', 'note', repeat('y', 40000000)))))) AS s(r);
SELECT length(r), left(r, 120) FROM (SELECT pg_temp.outcome(
  format('SELECT ovra_test.ensure_vector_index(%s, %L, %L, %L, %L)', :rbig1, 'public', 'kb_big', 'value', 'L2'))) AS s(r);

-- ---------------------------------------------------------------------------------------------
-- The vector index: one knowledge base whose option each case sets.
CREATE SCHEMA s;
SELECT pg_temp.add_pipeline('vi', 't', 's') AS vi \gset
SELECT ovra_test.register_knowledge_base('vi', ovra.knowledge_base_config('dummy', 'Text', 'Cosine', '{}'));
SELECT pg_temp.vector_table('s', 't', 3);
CREATE FUNCTION pg_temp.with_index(p_option jsonb, p_op ovra.DistanceOperator DEFAULT 'Cosine',
                                   p_column text DEFAULT 'value') RETURNS text LANGUAGE plpgsql AS $$
BEGIN
  UPDATE ovra.knowledge_base_registry SET vector_index = p_option WHERE name = 's.t';
  RETURN pg_temp.outcome(format('SELECT ovra_test.ensure_vector_index(%s, %L, %L, %L, %L)',
                                (SELECT id FROM ovra.pipeline_registry WHERE name = 'vi'), 's', 't', p_column, p_op));
END $$;
CREATE FUNCTION pg_temp.indexes(p_schema text DEFAULT 's') RETURNS SETOF text LANGUAGE sql AS $$
  SELECT indexname || ': ' || indexdef FROM pg_indexes WHERE schemaname = p_schema AND indexname LIKE 'vdx%' ORDER BY 1
$$;
-- The default for '{}' and JSON null, then kept as it is.
SELECT pg_temp.with_index('{}');
SELECT pg_temp.indexes();
SELECT pg_temp.with_index('{"type": "hnsw", "m": 8, "ef_construction": 8}'), pg_temp.indexes();
DROP INDEX s.vdx_t;
SELECT pg_temp.with_index('null'), pg_temp.indexes();
DROP INDEX s.vdx_t;
-- Every range, wrapped; Hamming and Jaccard before the kind, Disabled included.
SELECT o, op, pg_temp.with_index(o::jsonb, op::ovra.DistanceOperator)
FROM (VALUES ('{"type": "hnsw", "m": 1}', 'L2'), ('{"type": "hnsw", "m": 101}', 'L2'),
             ('{"type": "hnsw", "ef_construction": 3}', 'L2'), ('{"type": "hnsw", "ef_construction": 1001}', 'L2'),
             ('{"type": "hnsw", "m": 32, "ef_construction": 16}', 'L2'), ('{"type": "ivfflat", "lists": 0}', 'L2'),
             ('{"type": "ivfflat", "lists": 32769}', 'L2'), ('{"type": "chord_hnsw", "m": 513}', 'L2'),
             ('{"type": "chord_hnsw", "ef_construction": 65536}', 'L2'),
             ('{"type": "chord_hnsw", "m": 64, "ef_construction": 32}', 'L2'),
             ('{"type": "glimra_optimized", "clusters": 0, "precision": 0.5}', 'L2'),
             ('{"type": "glimra_optimized", "clusters": 2, "precision": 1.5}', 'L2'),
             ('{"type": "disabled"}', 'Hamming'), ('{"type": "hnsw"}', 'Jaccard'), ('{"type": "disabled"}', 'L2'),
             ('{"type": "nosuch"}', 'L2'), ('{"m": 16}', 'L2'), ('[1]', 'L2')) AS c(o, op);
SELECT pg_temp.indexes();
-- Index methods that are not installed: the server's error as an SPI error.
SELECT pg_temp.with_index('{"type": "chord_hnsw"}', 'L2'), pg_temp.with_index('{"type": "glimra_optimized", "clusters": 2, "precision": 0.5}', 'L2');
-- halfvec ivfflat: the element cast to the column's width, and a new index at every call.
SELECT pg_temp.with_index('{"type": "ivfflat", "vector_data_type": "halfvec", "lists": 2}', 'L2'), pg_temp.indexes();
SELECT 's.vdx_t'::regclass::oid AS first_oid \gset
SELECT pg_temp.with_index('{"type": "ivfflat", "vector_data_type": "halfvec", "lists": 2}', 'L2');
SELECT 's.vdx_t'::regclass::oid <> :first_oid AS rebuilt;
-- Disabled leaves the index in place.
SELECT pg_temp.with_index('{"type": "disabled"}', 'L2'), pg_temp.indexes();
DROP INDEX s.vdx_t;
-- A column without a declared width, and one that does not exist.
ALTER TABLE s.t ADD COLUMN loose vector;
SELECT pg_temp.with_index('{"type": "hnsw", "vector_data_type": "halfvec"}', 'L2', 'loose'),
       pg_temp.with_index('{"type": "hnsw", "vector_data_type": "halfvec"}', 'L2', 'nosuch');
SELECT ovra_test.vector_column_dimensions('s', 't', 'value');
-- A look-alike operator class first on the search path is not taken.
CREATE SCHEMA evil;
CREATE OPERATOR CLASS evil.vector_cosine_ops FOR TYPE vector USING hnsw AS
  OPERATOR 1 public.<-> (vector, vector) FOR ORDER BY float_ops, FUNCTION 1 public.vector_l2_squared_distance(vector, vector);
SET search_path = evil, public;
SELECT pg_temp.with_index('{}'), pg_temp.indexes();
RESET search_path;
DROP INDEX s.vdx_t;
-- A pipeline without a knowledge base: its KnowledgeBase step's options (the legacy form), or none.
SELECT pg_temp.add_pipeline('vleg', 't', 's') AS vleg \gset
SELECT pg_temp.add_pipeline('vnone', 't', 's') AS vnone \gset
INSERT INTO ovra.pipeline_step (pipeline_id, step_order, operation, options) VALUES (:vleg, 1, 'KnowledgeBase', '{"index_type": "ivfflat"}');
INSERT INTO ovra.pipeline_step (pipeline_id, step_order, operation, options) VALUES (:vnone, 1, 'ChunkText', '{}');
SET client_min_messages = warning;
SELECT ovra_test.ensure_vector_index(:vleg, 's', 't', 'value', 'L2');
RESET client_min_messages;
SELECT pg_temp.indexes();
DROP INDEX s.vdx_t;
SELECT pg_temp.outcome(format('SELECT ovra_test.ensure_vector_index(%s, %L, %L, %L, %L)', :vnone, 's', 't', 'value', 'L2'))
  = format('22000: KB options not found for pipeline %s', :vnone) AS not_found;
-- Names: a user table vdx_t, and an index vdx_t of another table, are left alone.
CREATE TABLE s.vdx_t (id int);
SELECT pg_temp.with_index('{"type": "ivfflat", "lists": 2}', 'L2');
DROP TABLE s.vdx_t;
CREATE TABLE s.other (id int);
CREATE INDEX vdx_t ON s.other (id);
SELECT pg_temp.with_index('{"type": "ivfflat", "lists": 2}', 'L2'), pg_temp.indexes();
DROP TABLE s.other;
-- Two 63-byte tables that share 59 bytes get an index each.
SELECT repeat('x', 59) || 'aaaa' AS long_a, repeat('x', 59) || 'bbbb' AS long_b \gset
SELECT pg_temp.add_pipeline('vlong_a', :'long_a', 's') AS vlong_a \gset
SELECT pg_temp.add_pipeline('vlong_b', :'long_b', 's') AS vlong_b \gset
SELECT ovra_test.register_knowledge_base('vlong_a', ovra.knowledge_base_config('dummy', 'Text')),
       ovra_test.register_knowledge_base('vlong_b', ovra.knowledge_base_config('dummy', 'Text'));
SELECT pg_temp.vector_table('s', :'long_a', 3), pg_temp.vector_table('s', :'long_b', 3);
SELECT ovra_test.ensure_vector_index(:vlong_a, 's', :'long_a', 'value', 'L2'),
       ovra_test.ensure_vector_index(:vlong_b, 's', :'long_b', 'value', 'L2');
SELECT tablename = :'long_a' AS on_a, indexname FROM pg_indexes WHERE schemaname = 's' AND indexname LIKE 'vdx%' ORDER BY 2;

-- ---------------------------------------------------------------------------------------------
-- Rights: a member of ovra_users cannot detach another owner's pipeline from its knowledge base,
-- even with every right on the vector table; nothing of it changes.
CREATE ROLE regress_kb_owner IN ROLE ovra_users;
CREATE ROLE regress_kb_other IN ROLE ovra_users;
GRANT USAGE ON SCHEMA ovra_test TO regress_kb_other;
INSERT INTO ovra.pipeline_registry (name, batch_size, background_sync_interval, owner_role, source_type, source_schema,
                                    source, source_key_column, source_data_column, destination_type, destination_schema,
                                    destination, destination_key_column, destination_data_column)
  VALUES ('guarded', 100, '30 seconds', 'regress_kb_owner', 'Table', 'public', 'kb_src', 'id', 'body', 'Table', 'public',
          'kb_guard', 'source_id', 'value') RETURNING id AS guarded \gset
SELECT ovra_test.kb_register_new('public', 'kb_guard', 'dummy', 'L2', NULL, :guarded)->'inserted';
SELECT pg_temp.vector_table('public', 'kb_guard', 3);
INSERT INTO public.kb_guard (pipeline_id, source_id, part_ids, value) VALUES (:guarded, '1', '{0}', '[1,2,3]');
GRANT ALL ON public.kb_guard TO regress_kb_other;
SET SESSION AUTHORIZATION regress_kb_other;
SELECT pg_temp.outcome(format('SELECT ovra_test.kb_cleanup(%s, %L)::text', :guarded, 'guarded'));
RESET SESSION AUTHORIZATION;
SELECT (SELECT count(*) FROM public.kb_guard) AS vectors,
       (SELECT count(*) FROM ovra.knowledge_base_pipeline WHERE pipeline_id = :guarded) AS links,
       (SELECT count(*) FROM ovra.knowledge_base_registry WHERE name = 'public.kb_guard') AS knowledge_bases;
