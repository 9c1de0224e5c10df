-- The SQL model functions over the built-in dummy model: empties, NULLs for strict and non-strict
-- functions, array elements, settings, dimensions per format and the provider tables.
\set SHOW_CONTEXT never
CREATE EXTENSION IF NOT EXISTS ovra_test CASCADE;


CREATE TEMP TABLE model_call (n serial, stmt text);
INSERT INTO model_call (stmt) VALUES
  -- empty texts are zeros of the width and are not sent
  ($$SELECT ovra.encode_text('dummy', '')::text$$),
  ($$SELECT ovra.encode_text('dummy', 'a')::text$$),
  ($$SELECT string_agg(v::text, ' ') FROM ovra.encode_text_batch('dummy', ARRAY['a', '', 'b']) v$$),
  ($$SELECT count(*)::text FROM ovra.encode_text_batch('dummy', '{}')$$),
  ($$SELECT count(*)::text FROM ovra.encode_text_batch('dummy', ARRAY['a', NULL])$$),
  ($$SELECT count(*)::text FROM ovra.encode_text_query_batch('dummy', ARRAY[NULL, 'a'])$$),
  ($$SELECT count(*)::text FROM ovra.rerank_text('dummy', 'q', ARRAY['a', NULL])$$),
  ($$SELECT string_agg(v::text, ' ') FROM ovra.encode_text_query_batch('dummy', ARRAY['', 'b']) v$$),
  ($$SELECT ovra.encode_text_query('dummy', '')::text$$),
  ($$SELECT ovra.encode_image('dummy', '\x89504e47')::text$$),
  -- strict functions: a NULL argument is a NULL or no rows
  ($$SELECT ovra.encode_text(NULL, 'x')::text$$),
  ($$SELECT ovra.encode_text('dummy', NULL)::text$$),
  ($$SELECT ovra.encode_image('dummy', NULL)::text$$),
  ($$SELECT count(*)::text FROM ovra.encode_text_batch(NULL, ARRAY['a'])$$),
  ($$SELECT count(*)::text FROM ovra.encode_text_batch('dummy', NULL)$$),
  ($$SELECT count(*)::text FROM ovra.rerank_text('dummy', NULL, ARRAY['a'])$$),
  ($$SELECT ovra.get_adapter_embedding_dimensions('dummy', NULL)::text$$),
  -- decode: not strict; settings optional and read strictly before any model work
  ($$SELECT ovra.decode_text('dummy', 'hi')$$),
  ($$SELECT ovra.decode_text('dummy', 'hi', NULL)$$),
  ($$SELECT ovra.decode_text('dummy', 'hi', '{"temperature": 0, "max_tokens": 8}')$$),
  ($$SELECT ovra.decode_text('dummy', 'hi', '{"temprature": 0}')$$),
  ($$SELECT ovra.decode_text('no_such_model', 'hi', '{"temprature": 0}')$$),
  ($$SELECT ovra.decode_text('dummy', 'hi', '{"temperature": "hot"}')$$),
  ($$SELECT ovra.decode_text(NULL, 'hi')$$),
  ($$SELECT ovra.decode_text('dummy', NULL)$$),
  ($$SELECT count(*)::text FROM ovra.decode_text_batch('dummy', NULL)$$),
  ($$SELECT count(*)::text FROM ovra.decode_text_batch('dummy', ARRAY['a', NULL])$$),
  ($$SELECT count(*)::text FROM ovra.decode_text_batch('dummy', '{}')$$),
  ($$SELECT string_agg(t, ', ') FROM ovra.decode_text_batch('dummy', ARRAY['a', 'b'], '{}') t$$),
  -- capabilities and names
  ($$SELECT count(*)::text FROM ovra.rerank_text('dummy', 'q', ARRAY['a', 'b'])$$),
  ($$SELECT ovra.encode_text('no_such_model', 'x')::text$$),
  -- dimensions per format; Pdf is refused and leaves the cache usable
  ($$SELECT ovra.get_adapter_embedding_dimensions('dummy', 'Text')::text$$),
  ($$SELECT ovra.get_adapter_embedding_dimensions('dummy', 'Image')::text$$),
  ($$SELECT ovra.get_adapter_embedding_dimensions('dummy', 'Pdf')::text$$),
  ($$SELECT ovra.encode_text('dummy', 'after Pdf')::text$$),
  ($$SELECT ovra.get_adapter_embedding_dimensions('no_such_model', 'Pdf')::text$$),
  -- provider tables: '{}' and '' for names they do not know, never NULL
  ($$SELECT ovra.get_model_functions('t5_local')::text$$),
  ($$SELECT ovra.get_model_functions('dummy')::text$$),
  ($$SELECT ovra.get_model_functions('no_such_provider')::text$$),
  ($$SELECT ovra.get_model_functions('T5_LOCAL')::text$$),
  ($$SELECT ovra.get_model_description('dummy')$$),
  ($$SELECT ovra.get_model_description('openai_embeddings')$$),
  ($$SELECT quote_literal(ovra.get_model_description('gemini'))$$),
  ($$SELECT quote_literal(ovra.get_model_description('no_such_provider'))$$),
  ($$SELECT ovra.remove_cached_model('never_loaded')::text$$),
  ($$SELECT (ovra.get_default_model_cache_dir() LIKE '/%/.cache/huggingface/hub')::text$$),
  -- 40 MB inputs pass through whole
  ($$SELECT ovra.encode_text('dummy', repeat('x', 40000000))::text$$),
  ($$SELECT ovra.decode_text('dummy', repeat('x', 40000000))$$),
  ($$SELECT count(*)::text FROM ovra.encode_text_batch('dummy', ARRAY[repeat('y', 40000000), ''])$$);
SELECT n, stmt, ovra_test.outcome(stmt) AS outcome FROM model_call ORDER BY n;

-- The volatility and strictness the functions are declared with.
SELECT p.proname, p.proisstrict, p.provolatile, p.proretset
FROM pg_proc p
WHERE p.pronamespace = 'ovra'::regnamespace
  AND p.proname IN ('encode_text', 'encode_text_batch', 'encode_text_query', 'encode_text_query_batch',
                    'encode_image', 'decode_text', 'decode_text_batch', 'rerank_text', 'get_model_functions',
                    'get_model_description', 'remove_cached_model', 'get_default_model_cache_dir',
                    'get_adapter_embedding_dimensions')
ORDER BY p.proname;

-- A role outside ovra_users may call none of them; a member may.
CREATE ROLE mf_outsider;
CREATE ROLE mf_member IN ROLE ovra_users;
SET ROLE mf_outsider;
SELECT ovra.encode_text('dummy', 'a');
SELECT ovra.decode_text('dummy', 'a');
RESET ROLE;
SET ROLE mf_member;
SELECT ovra.encode_text('dummy', 'a'), ovra.decode_text('dummy', 'a');
RESET ROLE;
DROP ROLE mf_outsider;
DROP ROLE mf_member;
