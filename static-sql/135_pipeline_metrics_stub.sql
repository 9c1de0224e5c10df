-- block: pipeline_metrics_fn
-- requires: pipeline_registry
-- The metrics of one pipeline as the views read them. Until the counting is built this answers one
-- row per pipeline of that name with its mode, no counts and the status 'Unknown'.
CREATE FUNCTION ovra.get_pipeline_metrics(name TEXT)
RETURNS TABLE (name TEXT, auto_processing TEXT, count_events BIGINT, count_source BIGINT,
               count_known_objects BIGINT, last_full_run_id BIGINT, count_destination BIGINT, status TEXT,
               count_errors_record BIGINT, count_errors_pipeline BIGINT)
LANGUAGE sql STABLE STRICT SET search_path = pg_catalog, pg_temp AS $$
  SELECT r.name, r.auto_processing::text, NULL::bigint, NULL::bigint, NULL::bigint, NULL::bigint, NULL::bigint,
         'Unknown'::text, NULL::bigint, NULL::bigint
  FROM ovra.pipeline_registry r WHERE r.name = $1
$$;
