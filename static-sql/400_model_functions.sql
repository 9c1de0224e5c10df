-- block: model_functions
-- requires: schema_sql, pipeline_enums
-- before: model_registry
-- The SQL model functions. They resolve model names on the caller's search_path, as the registry's
-- readers do, so they keep it.

-- The display name of the first capability of the model's provider whose probe passes. The model is
-- evicted from this process's cache before and after, whatever the outcome.
CREATE FUNCTION ovra.validate_model(model_name TEXT) RETURNS TEXT
  LANGUAGE c STRICT AS 'MODULE_PATHNAME', 'validate_model_wrapper';

-- Embeddings: one real[] per text, in input order. Empty texts are not sent to the model and come
-- back as zeros of its width.
CREATE FUNCTION ovra.encode_text(model_name TEXT, input TEXT) RETURNS real[]
  LANGUAGE c STRICT AS 'MODULE_PATHNAME', 'encode_text_wrapper';
CREATE FUNCTION ovra.encode_text_batch(model_name TEXT, input TEXT[]) RETURNS SETOF real[]
  LANGUAGE c STRICT AS 'MODULE_PATHNAME', 'encode_text_batch_wrapper';
CREATE FUNCTION ovra.encode_text_query(model_name TEXT, input TEXT) RETURNS real[]
  LANGUAGE c STRICT AS 'MODULE_PATHNAME', 'encode_text_query_wrapper';
CREATE FUNCTION ovra.encode_text_query_batch(model_name TEXT, input TEXT[]) RETURNS SETOF real[]
  LANGUAGE c STRICT AS 'MODULE_PATHNAME', 'encode_text_query_batch_wrapper';
CREATE FUNCTION ovra.encode_image(model_name TEXT, input bytea) RETURNS real[]
  LANGUAGE c STRICT AS 'MODULE_PATHNAME', 'encode_image_wrapper';

-- Text generation; the finalize step creates these two again with members-only rights. Not strict:
-- the settings are optional, and a NULL model or input is an error rather than a NULL.
CREATE FUNCTION ovra.decode_text(model_name TEXT, input TEXT, inference_config json DEFAULT NULL) RETURNS TEXT
  LANGUAGE c AS 'MODULE_PATHNAME', 'decode_text_extern_wrapper';
CREATE FUNCTION ovra.decode_text_batch(model_name TEXT, input TEXT[], inference_config json DEFAULT NULL)
  RETURNS SETOF TEXT LANGUAGE c AS 'MODULE_PATHNAME', 'decode_text_batch_extern_wrapper';

-- The documents the reranker scored, in input order (id counts from 0); order by logit_score for
-- the ranking.
CREATE FUNCTION ovra.rerank_text(model_name TEXT, query TEXT, input TEXT[])
  RETURNS TABLE (text TEXT, logit_score double precision, id int)
  LANGUAGE c STRICT AS 'MODULE_PATHNAME', 'rerank_text_wrapper';

-- Provider tables of the library: '{}' and '' for a name they do not know.
CREATE FUNCTION ovra.get_model_functions(provider_name TEXT) RETURNS TEXT[]
  LANGUAGE c IMMUTABLE STRICT AS 'MODULE_PATHNAME', 'get_model_functions_wrapper';
CREATE FUNCTION ovra.get_model_description(model_name TEXT) RETURNS TEXT
  LANGUAGE c STRICT AS 'MODULE_PATHNAME', 'get_model_description_wrapper';

-- Evicts the model from this process's cache only.
CREATE FUNCTION ovra.remove_cached_model(model_name TEXT) RETURNS void
  LANGUAGE c STRICT AS 'MODULE_PATHNAME', 'remove_cached_model_wrapper';
CREATE FUNCTION ovra.get_default_model_cache_dir() RETURNS TEXT
  LANGUAGE c AS 'MODULE_PATHNAME', 'get_default_model_cache_dir_wrapper';
CREATE FUNCTION ovra.get_adapter_embedding_dimensions(model_name TEXT, data_format ovra.PipelineDataFormat)
  RETURNS int LANGUAGE c STRICT AS 'MODULE_PATHNAME', 'get_adapter_embedding_dimensions_wrapper';
