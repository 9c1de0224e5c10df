-- block: model_cache
-- requires: header
-- The cached model operations as JSON, through the process's model cache.
CREATE FUNCTION ovra_test.model_cache_encode_text_batch(model_name text, texts text[]) RETURNS jsonb
  AS 'MODULE_PATHNAME', 'ovra_test_model_cache_encode_text_batch' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.model_cache_encode_text_query_batch(model_name text, texts text[]) RETURNS jsonb
  AS 'MODULE_PATHNAME', 'ovra_test_model_cache_encode_text_query_batch' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.model_cache_encode_text_query(model_name text, input text) RETURNS jsonb
  AS 'MODULE_PATHNAME', 'ovra_test_model_cache_encode_text_query' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.model_cache_encode_image(model_name text, image bytea) RETURNS jsonb
  AS 'MODULE_PATHNAME', 'ovra_test_model_cache_encode_image' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.model_cache_perform_text_batch(model_name text, prompts text[]) RETURNS jsonb
  AS 'MODULE_PATHNAME', 'ovra_test_model_cache_perform_text_batch' LANGUAGE C STRICT;
-- [document position, score] in the adapter's order.
CREATE FUNCTION ovra_test.model_cache_rerank_text_batch(model_name text, query text, documents text[]) RETURNS jsonb
  AS 'MODULE_PATHNAME', 'ovra_test_model_cache_rerank_text_batch' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.model_cache_perform_ocr_batch(model_name text, images bytea[]) RETURNS jsonb
  AS 'MODULE_PATHNAME', 'ovra_test_model_cache_perform_ocr_batch' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.model_cache_remove(model_name text) RETURNS void
  AS 'MODULE_PATHNAME', 'ovra_test_model_cache_remove' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.model_cache_entries() RETURNS TABLE (capability text, model text, builds bigint)
  AS 'MODULE_PATHNAME', 'ovra_test_model_cache_entries' LANGUAGE C;
-- The statement's error (NULL when it succeeded), run while the cache is held.
CREATE FUNCTION ovra_test.model_cache_hold_and_run(statement text) RETURNS text
  AS 'MODULE_PATHNAME', 'ovra_test_model_cache_hold_and_run' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.model_cache_hold_and_raise(message text, model text) RETURNS void
  AS 'MODULE_PATHNAME', 'ovra_test_model_cache_hold_and_raise' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.model_cache_throw_on_pool(message text) RETURNS void
  AS 'MODULE_PATHNAME', 'ovra_test_model_cache_throw_on_pool' LANGUAGE C STRICT;
