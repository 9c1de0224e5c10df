-- block: pipeline_metrics
-- requires: header
-- The library's metrics routine for one pipeline name, as a JSON object keyed by the columns of
-- ovra.get_pipeline_metrics.
CREATE FUNCTION ovra_test.pipeline_metrics(name text) RETURNS jsonb
  AS 'MODULE_PATHNAME', 'ovra_test_pipeline_metrics' LANGUAGE C STRICT;
