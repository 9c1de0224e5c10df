-- block: pipeline_metrics_fn
-- requires: pipeline_registry, pipeline_runtime_sql
-- The metrics of one pipeline as the views read them: its counts, read live with the caller's
-- rights through the counting helpers of ovra_internal, and one status word.
CREATE TYPE ovra.PipelineStatus AS ENUM
  ('Stale', 'Processing', 'UpToDate', 'NoResults', 'Failed', 'Unknown', 'PartialErrors', 'BlockingErrors');

CREATE FUNCTION ovra.get_pipeline_metrics(name TEXT)
RETURNS TABLE (name TEXT, auto_processing TEXT, count_events BIGINT, count_source BIGINT,
               count_known_objects BIGINT, last_full_run_id BIGINT, count_destination BIGINT, status TEXT,
               count_errors_record BIGINT, count_errors_pipeline BIGINT)
LANGUAGE C STRICT ROWS 1 SET search_path = pg_catalog, pg_temp
AS 'MODULE_PATHNAME', 'get_pipeline_metrics_wrapper';
