-- block: model_registry
-- requires: header
CREATE FUNCTION ovra_test.read_registry_model(model_name text)
  RETURNS TABLE (name text, provider text, model regclass, credentials text, options jsonb)
  AS 'MODULE_PATHNAME', 'ovra_test_read_registry_model' LANGUAGE C STRICT;
