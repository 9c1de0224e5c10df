-- Retrieval from knowledge bases made by create_pipeline over the dummy model ("n" embeds to
-- [n, n, n], so L1 distances are exact), with vectors written by hand: the lookup by vector table
-- and by pipeline name, the plain and deduplicating searches, retrieve_key and kb_query_encode, and
-- delete_knowledge_base. A database of its own, so that pipeline ids start at 1.
\set regress_db :DBNAME
\set SHOW_CONTEXT never
CREATE DATABASE ovra_knowledge_base;
\c ovra_knowledge_base
SET client_min_messages = warning;
CREATE EXTENSION ovra_test CASCADE;
RESET client_min_messages;
\i in/helpers/outcome.sql

CREATE TABLE public.docs (id int PRIMARY KEY, body text);
CREATE FUNCTION pg_temp.kb(name text, destination text DEFAULT NULL, operator text DEFAULT 'L1') RETURNS int
LANGUAGE plpgsql AS $$
BEGIN
  PERFORM ovra.create_pipeline(name, 'public.docs', 'KnowledgeBase', 'id', 'body', destination => destination,
    step_1_options => jsonb_build_object('model', 'dummy', 'data_format', 'Text', 'distance_operator', operator));
  RETURN (SELECT id FROM ovra.pipeline_registry r WHERE r.name = kb.name);
END $$;
-- Vectors [v, v, v] of a pipeline's rows, as (source_id, part, v).
CREATE FUNCTION pg_temp.put(tab regclass, pipeline int, rows jsonb) RETURNS void LANGUAGE plpgsql AS $$
BEGIN
  EXECUTE format('INSERT INTO %s (pipeline_id, source_id, part_ids, value)
    SELECT $1, r->>0, ARRAY[(r->>1)::bigint], ARRAY[(r->>2)::real, (r->>2)::real, (r->>2)::real]::vector
    FROM jsonb_array_elements($2) r', tab) USING pipeline, rows;
END $$;

SET client_min_messages = warning;
-- public.pipeline_kb_a, filled by kb_a (id 1) and kb_b (id 2).
SELECT pg_temp.kb('kb_a') AS a, pg_temp.kb('kb_b', 'pipeline_kb_a') AS b;
SELECT pg_temp.kb('kb_empty') AS empty, pg_temp.kb('kb_32') AS big, pg_temp.kb('kb_six') AS six;
RESET client_min_messages;
SELECT pg_temp.put('pipeline_kb_a', 1, '[["a1", 0, 1], ["a2", 0, 2], ["a2", 1, 2], ["c", 0, 10], ["c", 1, 10.5],
  ["c", 2, 11], ["d", 0, 12], ["e", 0, 13]]');
SELECT pg_temp.put('pipeline_kb_a', 2, '[["a2", 0, 2], ["b1", 0, 3]]');
-- Rows of a pipeline that is not linked to the knowledge base.
SELECT pg_temp.put('pipeline_kb_a', 999, '[["z", 0, 40]]');
SELECT pg_temp.put('pipeline_kb_32', 4, (SELECT jsonb_agg(jsonb_build_array('one', i, i)) FROM generate_series(1, 32) i));
SELECT pg_temp.put('pipeline_kb_32', 4, '[["far", 0, 100]]');
SELECT pg_temp.put('pipeline_kb_six', 5, (SELECT jsonb_agg(jsonb_build_array('one', i, i)) FROM generate_series(1, 6) i));

-- The lookup: by schema.table exactly as stored, then by pipeline name (deprecated, with a WARNING,
-- and only that pipeline's id resolved); a registry row without linked pipelines is never found.
INSERT INTO ovra.knowledge_base_registry (vector_schema, vector_table, model_name) VALUES ('public', 'unlinked', 'dummy');
CREATE TEMP TABLE lookup_case (n serial, stmt text);
INSERT INTO lookup_case (stmt) VALUES
  ($$SELECT string_agg(key || ':' || pipeline_name, ' ') FROM ovra.retrieve_key('public.pipeline_kb_a', '2', 3)$$),
  ($$SELECT string_agg(key || ':' || pipeline_name, ' ') FROM ovra.retrieve_key('kb_b', '2', 3)$$),
  ($$SELECT count(*)::text FROM ovra.retrieve_key('Public.pipeline_kb_a', '2')$$),
  ($$SELECT count(*)::text FROM ovra.retrieve_key('a.b.c', '2')$$),
  ($$SELECT count(*)::text FROM ovra.retrieve_key('public.unlinked', '2')$$),
  ($$SELECT count(*)::text FROM ovra.retrieve_key('public', '2')$$),
  ($$SELECT count(*)::text FROM ovra.retrieve_key('', '2')$$),
  ($$SELECT ovra.kb_query_encode('public.pipeline_kb_a', '7')::text$$),
  ($$SELECT (ovra.kb_query_encode('public.pipeline_kb_a', 'seven') = ovra.encode_text_query('dummy', 'seven'))::text$$),
  ($$SELECT ovra.kb_query_encode('public.pipeline_kb_a', '')::text$$),
  ($$SELECT ovra.kb_query_encode('kb_a', '7')::text$$),
  ($$SELECT ovra.kb_query_encode('public.nothing', '7')::text$$),
  ($$SELECT ovra.kb_query_encode(NULL, '7')::text$$),
  ($$SELECT ovra.kb_query_encode('public.pipeline_kb_a', NULL)::text$$);
SELECT n, stmt, pg_temp.outcome(stmt) AS outcome FROM lookup_case ORDER BY n;

-- The search. Ties come back by pipeline id, source id and part ids; without deduplication every
-- chunk counts, with it only the nearest row of each (pipeline, source) pair.
SELECT * FROM ovra.retrieve_key('public.pipeline_kb_a', '2', 6, false);
SELECT * FROM ovra.retrieve_key('public.pipeline_kb_a', '2', 3);
SELECT * FROM ovra.retrieve_key('public.pipeline_kb_a', '10', 3, false);
SELECT * FROM ovra.retrieve_key('public.pipeline_kb_a', '10', 3);
-- Fewer rows than topk: each pair once, nearest first; the unlinked pipeline's rows are named by id.
SELECT * FROM ovra.retrieve_key('public.pipeline_kb_a', '0', 100);
-- The defaults: the one nearest source.
SELECT * FROM ovra.retrieve_key('public.pipeline_kb_a', '12.9');
-- The image form: the dummy's image vector is [0.1, 0.2, 0.3].
SELECT * FROM ovra.retrieve_key('public.pipeline_kb_a', '\x89504e47'::bytea, 2);

-- An empty table: the WARNING and no rows, with and without deduplication.
SELECT * FROM ovra.retrieve_key('public.pipeline_kb_empty', '1', 5);
SELECT * FROM ovra.retrieve_key('public.pipeline_kb_empty', '1', 5, false);

-- 32 chunks of one source nearest, topk 2: five statements (pages of 2, 4, 8, 16 and 2 rows) and
-- the stop after 32 rows with one of two found.
SET client_min_messages = debug1;
SELECT key, distance FROM ovra.retrieve_key('public.pipeline_kb_32', '0', 2);
-- Six rows of one source: the third page comes back empty and ends the search, without a WARNING.
SELECT key, distance FROM ovra.retrieve_key('public.pipeline_kb_six', '0', 2);
RESET client_min_messages;

-- Arguments: the topk check comes before the lookup, an empty query is refused, NULL gives no rows.
CREATE TEMP TABLE key_case (n serial, stmt text);
INSERT INTO key_case (stmt) VALUES
  ($$SELECT count(*)::text FROM ovra.retrieve_key('no.such_kb', 'q', 0)$$),
  ($$SELECT count(*)::text FROM ovra.retrieve_key('no.such_kb', '\x00'::bytea, -5)$$),
  ($$SELECT count(*)::text FROM ovra.retrieve_key('no.such_kb', 'q')$$),
  ($$SELECT count(*)::text FROM ovra.retrieve_key('public.pipeline_kb_a', '')$$),
  ($$SELECT count(*)::text FROM ovra.retrieve_key('public.pipeline_kb_a', ''::bytea)$$),
  ($$SELECT count(*)::text FROM ovra.retrieve_key('public.pipeline_kb_a', '', 0)$$),
  ($$SELECT count(*)::text FROM ovra.retrieve_key(NULL, 'q')$$),
  ($$SELECT count(*)::text FROM ovra.retrieve_key('public.pipeline_kb_a', NULL::text)$$),
  ($$SELECT count(*)::text FROM ovra.retrieve_key('public.pipeline_kb_a', NULL::bytea)$$),
  ($$SELECT count(*)::text FROM ovra.retrieve_key('public.pipeline_kb_a', 'q', NULL)$$),
  ($$SELECT count(*)::text FROM ovra.retrieve_key('public.pipeline_kb_a', 'q', 1, NULL)$$),
  ($$SELECT count(*)::text FROM ovra.retrieve_key('no.such_kb', NULL::text, 0)$$),
  ($$SELECT count(*)::text FROM ovra.retrieve_key('public.pipeline_kb_a', 'q', 2147483647, false)$$),
  ($$SELECT count(*)::text FROM ovra.retrieve_key('public.pipeline_kb_a', 'q', 2147483647)$$);
SELECT n, stmt, pg_temp.outcome(stmt) AS outcome FROM key_case ORDER BY n;

-- A text-only model fails the image form with the model layer's message.
SELECT ovra.create_model('kb_text_only', 'embeddings', '{"model": "m", "url": "http://127.0.0.1:9/v1/embeddings"}',
  validate => false);
SET client_min_messages = warning;
SELECT pg_temp.kb('kb_txt') AS txt;
RESET client_min_messages;
UPDATE ovra.knowledge_base_registry SET model_name = 'kb_text_only' WHERE vector_table = 'pipeline_kb_txt';
SELECT pg_temp.outcome($$SELECT count(*)::text FROM ovra.retrieve_key('public.pipeline_kb_txt', '\x89504e47'::bytea)$$)
  AS image_on_text_model;

-- The query is encoded with the knowledge base's own model on the pipelines' search_path: a
-- same-named model on the caller's path is never used, and two same-named models off that path are
-- refused as ambiguous for every caller.
CREATE SCHEMA shadow;
SET search_path = shadow, public;
SELECT ovra.create_model('kb_text_only', 'dummy', validate => false);
SELECT pg_temp.outcome($$SELECT ovra.encode_text('kb_text_only', '2')::text$$) AS caller_resolves_shadow;
SELECT pg_temp.outcome($$SELECT count(*)::text FROM ovra.retrieve_key('public.pipeline_kb_txt', '2')$$) AS retrieval;
RESET search_path;
SELECT pg_temp.outcome($$SELECT count(*)::text FROM ovra.retrieve_key('public.pipeline_kb_txt', '2')$$) AS retrieval;

-- delete_knowledge_base: the name is parsed as an identifier (unquoted parts folded), every pipeline
-- of the knowledge base is deleted in name order; a pipeline's name and an unknown name are refused.
SET client_min_messages = warning;
SELECT pg_temp.kb('kb_del_z') AS z, pg_temp.kb('kb_del_a', 'pipeline_kb_del_z') AS a,
       pg_temp.kb('kb_del_m', 'pipeline_kb_del_z') AS m;
RESET client_min_messages;
SELECT ovra.delete_knowledge_base('Public.Pipeline_KB_Del_Z');
SELECT count(*) AS left_pipelines FROM ovra.pipeline_registry WHERE name LIKE 'kb\_del\_%';
SELECT count(*) AS left_kbs FROM ovra.knowledge_base_registry WHERE vector_table = 'pipeline_kb_del_z';
SELECT to_regclass('public.pipeline_kb_del_z') AS vector_table;
SELECT pg_temp.outcome($$SELECT ovra.delete_knowledge_base('kb_six')::text$$) AS pipeline_name;
SELECT pg_temp.outcome($$SELECT ovra.delete_knowledge_base('public.nothing')::text$$) AS unknown;
SELECT pg_temp.outcome($$SELECT ovra.delete_knowledge_base('"Public".pipeline_kb_six')::text$$) AS quoted_keeps_case;
SELECT pg_temp.outcome($$SELECT ovra.delete_knowledge_base('public.')::text$$) AS invalid;
SELECT count(*) AS kb_six_left FROM ovra.pipeline_registry WHERE name = 'kb_six';

\c :regress_db
DROP DATABASE ovra_knowledge_base WITH (FORCE);
