-- block: model_functions
-- requires: schema_sql
-- before: model_registry
-- The SQL model functions. They resolve model names on the caller's search_path, as the registry's
-- readers do, so they keep it.

-- The display name of the first capability of the model's provider whose probe passes. The model is
-- evicted from this process's cache before and after, whatever the outcome.
CREATE FUNCTION ovra.validate_model(model_name TEXT) RETURNS TEXT
  LANGUAGE c STRICT AS 'MODULE_PATHNAME', 'validate_model_wrapper';
