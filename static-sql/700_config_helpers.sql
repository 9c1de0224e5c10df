-- block: config_helpers
-- requires: pipeline_enums
-- Builders of option documents: each copies its non-null arguments into a JSON object under keys
-- named like its parameters. They check nothing and fill no defaults; the reader of the document
-- does both when the model is built or the settings are used. Nulls are stripped at every depth,
-- so null members inside a jsonb argument go too.

CREATE OR REPLACE FUNCTION ovra.inference_config(
  system_prompt text DEFAULT NULL,
  temperature double precision DEFAULT NULL,
  max_tokens integer DEFAULT NULL,
  top_p double precision DEFAULT NULL,
  seed bigint DEFAULT NULL,
  repeat_penalty real DEFAULT NULL,
  repeat_last_n integer DEFAULT NULL,
  thinking boolean DEFAULT NULL,
  extra_args jsonb DEFAULT NULL
) RETURNS jsonb
LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE COST 1 SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RETURN jsonb_strip_nulls(jsonb_build_object(
    'system_prompt', system_prompt,
    'temperature', temperature,
    'max_tokens', max_tokens,
    'top_p', top_p,
    'seed', seed,
    'repeat_penalty', repeat_penalty,
    'repeat_last_n', repeat_last_n,
    'thinking', thinking,
    'extra_args', extra_args));
END
$$;

CREATE OR REPLACE FUNCTION ovra.max_tokens_config(
  size integer,
  format text DEFAULT NULL
) RETURNS jsonb
LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE COST 1 SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RETURN jsonb_strip_nulls(jsonb_build_object(
    'size', size,
    'format', format));
END
$$;

CREATE OR REPLACE FUNCTION ovra.embeddings_config(
  model text,
  api_key text DEFAULT NULL,
  basic_auth text DEFAULT NULL,
  url text DEFAULT NULL,
  max_concurrent_requests integer DEFAULT NULL,
  max_batch_size integer DEFAULT NULL,
  input_type text DEFAULT NULL,
  input_type_query text DEFAULT NULL,
  tls_config jsonb DEFAULT NULL,
  is_corvel_model boolean DEFAULT NULL
) RETURNS jsonb
LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE COST 1 SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RETURN jsonb_strip_nulls(jsonb_build_object(
    'model', model,
    'api_key', api_key,
    'basic_auth', basic_auth,
    'url', url,
    'max_concurrent_requests', max_concurrent_requests,
    'max_batch_size', max_batch_size,
    'input_type', input_type,
    'input_type_query', input_type_query,
    'tls_config', tls_config,
    'is_corvel_model', is_corvel_model));
END
$$;

CREATE OR REPLACE FUNCTION ovra.completions_config(
  model text,
  api_key text DEFAULT NULL,
  basic_auth text DEFAULT NULL,
  url text DEFAULT NULL,
  max_concurrent_requests integer DEFAULT NULL,
  max_tokens jsonb DEFAULT NULL,
  is_corvel_model boolean DEFAULT NULL,
  system_prompt text DEFAULT NULL,
  temperature double precision DEFAULT NULL,
  top_p double precision DEFAULT NULL,
  seed bigint DEFAULT NULL,
  thinking boolean DEFAULT NULL,
  extra_args jsonb DEFAULT NULL
) RETURNS jsonb
LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE COST 1 SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RETURN jsonb_strip_nulls(jsonb_build_object(
    'model', model,
    'api_key', api_key,
    'basic_auth', basic_auth,
    'url', url,
    'max_concurrent_requests', max_concurrent_requests,
    'max_tokens', max_tokens,
    'is_corvel_model', is_corvel_model,
    'system_prompt', system_prompt,
    'temperature', temperature,
    'top_p', top_p,
    'seed', seed,
    'thinking', thinking,
    'extra_args', extra_args));
END
$$;

CREATE OR REPLACE FUNCTION ovra.bert_config(
  model text,
  revision text DEFAULT NULL,
  cache_dir text DEFAULT NULL
) RETURNS jsonb
LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE COST 1 SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RETURN jsonb_strip_nulls(jsonb_build_object(
    'model', model,
    'revision', revision,
    'cache_dir', cache_dir));
END
$$;

CREATE OR REPLACE FUNCTION ovra.clip_config(
  model text,
  revision text DEFAULT NULL,
  cache_dir text DEFAULT NULL,
  image_size integer DEFAULT NULL
) RETURNS jsonb
LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE COST 1 SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RETURN jsonb_strip_nulls(jsonb_build_object(
    'model', model,
    'revision', revision,
    'cache_dir', cache_dir,
    'image_size', image_size));
END
$$;

CREATE OR REPLACE FUNCTION ovra.llama_config(
  model text,
  revision text DEFAULT NULL,
  cache_dir text DEFAULT NULL,
  system_prompt text DEFAULT NULL,
  use_flash_attention boolean DEFAULT NULL,
  model_path text DEFAULT NULL,
  seed bigint DEFAULT NULL,
  temperature double precision DEFAULT NULL,
  top_p double precision DEFAULT NULL,
  sample_len integer DEFAULT NULL,
  use_kv_cache boolean DEFAULT NULL,
  repeat_penalty real DEFAULT NULL,
  repeat_last_n integer DEFAULT NULL
) RETURNS jsonb
LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE COST 1 SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RETURN jsonb_strip_nulls(jsonb_build_object(
    'model', model,
    'revision', revision,
    'cache_dir', cache_dir,
    'system_prompt', system_prompt,
    'use_flash_attention', use_flash_attention,
    'model_path', model_path,
    'seed', seed,
    'temperature', temperature,
    'top_p', top_p,
    'sample_len', sample_len,
    'use_kv_cache', use_kv_cache,
    'repeat_penalty', repeat_penalty,
    'repeat_last_n', repeat_last_n));
END
$$;

CREATE OR REPLACE FUNCTION ovra.t5_config(
  model text,
  revision text DEFAULT NULL,
  temperature double precision DEFAULT NULL,
  seed bigint DEFAULT NULL,
  max_tokens integer DEFAULT NULL,
  repeat_penalty real DEFAULT NULL,
  repeat_last_n integer DEFAULT NULL,
  model_path text DEFAULT NULL,
  cache_dir text DEFAULT NULL,
  top_p double precision DEFAULT NULL
) RETURNS jsonb
LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE COST 1 SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RETURN jsonb_strip_nulls(jsonb_build_object(
    'model', model,
    'revision', revision,
    'temperature', temperature,
    'seed', seed,
    'max_tokens', max_tokens,
    'repeat_penalty', repeat_penalty,
    'repeat_last_n', repeat_last_n,
    'model_path', model_path,
    'cache_dir', cache_dir,
    'top_p', top_p));
END
$$;

CREATE OR REPLACE FUNCTION ovra.gemini_config(
  api_key text,
  model text DEFAULT NULL,
  url text DEFAULT NULL,
  max_concurrent_requests integer DEFAULT NULL,
  thinking_budget integer DEFAULT NULL
) RETURNS jsonb
LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE COST 1 SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RETURN jsonb_strip_nulls(jsonb_build_object(
    'api_key', api_key,
    'model', model,
    'url', url,
    'max_concurrent_requests', max_concurrent_requests,
    'thinking_budget', thinking_budget));
END
$$;

CREATE OR REPLACE FUNCTION ovra.nim_clip_config(
  api_key text DEFAULT NULL,
  basic_auth text DEFAULT NULL,
  model text DEFAULT NULL,
  url text DEFAULT NULL,
  is_corvel_model boolean DEFAULT NULL
) RETURNS jsonb
LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE COST 1 SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RETURN jsonb_strip_nulls(jsonb_build_object(
    'api_key', api_key,
    'basic_auth', basic_auth,
    'model', model,
    'url', url,
    'is_corvel_model', is_corvel_model));
END
$$;

CREATE OR REPLACE FUNCTION ovra.nim_ocr_config(
  api_key text DEFAULT NULL,
  basic_auth text DEFAULT NULL,
  url text DEFAULT NULL,
  model text DEFAULT NULL,
  is_corvel_model boolean DEFAULT NULL
) RETURNS jsonb
LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE COST 1 SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RETURN jsonb_strip_nulls(jsonb_build_object(
    'api_key', api_key,
    'basic_auth', basic_auth,
    'url', url,
    'model', model,
    'is_corvel_model', is_corvel_model));
END
$$;

CREATE OR REPLACE FUNCTION ovra.nim_reranking_config(
  api_key text DEFAULT NULL,
  basic_auth text DEFAULT NULL,
  model text DEFAULT NULL,
  url text DEFAULT NULL,
  is_corvel_model boolean DEFAULT NULL
) RETURNS jsonb
LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE COST 1 SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RETURN jsonb_strip_nulls(jsonb_build_object(
    'api_key', api_key,
    'basic_auth', basic_auth,
    'model', model,
    'url', url,
    'is_corvel_model', is_corvel_model));
END
$$;

CREATE OR REPLACE FUNCTION ovra.openrouter_chat_config(
  model text,
  api_key text DEFAULT NULL,
  url text DEFAULT NULL,
  max_concurrent_requests integer DEFAULT NULL,
  max_tokens jsonb DEFAULT NULL
) RETURNS jsonb
LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE COST 1 SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RETURN jsonb_strip_nulls(jsonb_build_object(
    'model', model,
    'api_key', api_key,
    'url', url,
    'max_concurrent_requests', max_concurrent_requests,
    'max_tokens', max_tokens));
END
$$;

CREATE OR REPLACE FUNCTION ovra.openrouter_embeddings_config(
  model text,
  api_key text DEFAULT NULL,
  url text DEFAULT NULL,
  max_concurrent_requests integer DEFAULT NULL,
  max_batch_size integer DEFAULT NULL
) RETURNS jsonb
LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE COST 1 SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RETURN jsonb_strip_nulls(jsonb_build_object(
    'model', model,
    'api_key', api_key,
    'url', url,
    'max_concurrent_requests', max_concurrent_requests,
    'max_batch_size', max_batch_size));
END
$$;

CREATE OR REPLACE FUNCTION ovra.chunk_text_config(
  desired_length integer,
  max_length integer DEFAULT NULL,
  overlap_length integer DEFAULT NULL,
  strategy text DEFAULT NULL
) RETURNS jsonb
LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE COST 1 SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RETURN jsonb_strip_nulls(jsonb_build_object(
    'desired_length', desired_length,
    'max_length', max_length,
    'overlap_length', overlap_length,
    'strategy', strategy));
END
$$;

-- Options of parse_html and the ParseHtml step; the empty document reads as plain text.
CREATE OR REPLACE FUNCTION ovra.html_parse_config(method text DEFAULT NULL) RETURNS jsonb
LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE COST 1 SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RETURN jsonb_strip_nulls(jsonb_build_object('method', method));
END
$$;

-- Options of perform_ocr and the PerformOcr step. Nulls are kept: ocr_config(NULL) builds
-- {"model": null}, which the reader refuses.
CREATE OR REPLACE FUNCTION ovra.ocr_config(model text) RETURNS jsonb
LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE COST 1 SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RETURN jsonb_build_object('model', model);
END
$$;

-- Options of summarize_text, its aggregate and the SummarizeText step.
CREATE OR REPLACE FUNCTION ovra.summarize_text_config(
  model text,
  chunk_config jsonb DEFAULT NULL,
  prompt text DEFAULT NULL,
  strategy text DEFAULT NULL,
  reduction_factor integer DEFAULT NULL,
  inference_config jsonb DEFAULT NULL
) RETURNS jsonb
LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE COST 1 SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RETURN jsonb_strip_nulls(jsonb_build_object(
    'model', model,
    'chunk_config', chunk_config,
    'prompt', prompt,
    'strategy', strategy,
    'reduction_factor', reduction_factor,
    'inference_config', inference_config));
END
$$;
