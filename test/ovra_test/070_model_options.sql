-- block: model_options
-- requires: header
CREATE FUNCTION ovra_test.read_model_options(reader text, options jsonb) RETURNS jsonb
  AS 'MODULE_PATHNAME', 'ovra_test_read_model_options' LANGUAGE C STRICT;
