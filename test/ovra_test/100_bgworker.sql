-- block: bgworker
-- requires: header
CREATE FUNCTION ovra_test.register_worker(name text, function text, main_arg oid) RETURNS integer
  AS 'MODULE_PATHNAME', 'ovra_test_register_worker' LANGUAGE C STRICT;
REVOKE ALL ON FUNCTION ovra_test.register_worker(text, text, oid) FROM PUBLIC;
CREATE FUNCTION ovra_test.refresh_pipeline_metrics(owner text, pipeline text) RETURNS bigint
  AS 'MODULE_PATHNAME', 'ovra_test_refresh_pipeline_metrics' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.clean_pipeline_metrics() RETURNS bigint
  AS 'MODULE_PATHNAME', 'ovra_test_clean_pipeline_metrics' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.collect_metrics_once() RETURNS void
  AS 'MODULE_PATHNAME', 'ovra_test_collect_metrics_once' LANGUAGE C;
REVOKE ALL ON FUNCTION ovra_test.refresh_pipeline_metrics(text, text), ovra_test.clean_pipeline_metrics(),
  ovra_test.collect_metrics_once() FROM PUBLIC;
