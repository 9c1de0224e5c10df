-- block: pipeline_runtime_sql
-- requires: schema_sql, pipeline_common_sql
-- The run bookkeeping of pipelines: one row per pipeline name with the number of its current
-- background pass. Rows are tied to the registry by name only, so that a pipeline's row outlives
-- nothing but is found again by a pipeline of the same name until it is deleted with it.
CREATE TABLE ovra.pipeline_runtime_state (
  id INT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  name TEXT UNIQUE NOT NULL,
  current_run_id BIGINT NOT NULL DEFAULT 1,
  last_run_completed TIMESTAMPTZ DEFAULT NULL
);

CREATE FUNCTION ovra_internal.add_pipeline_runtime_state(p_name TEXT) RETURNS VOID
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  INSERT INTO ovra.pipeline_runtime_state (name) VALUES (p_name);
EXCEPTION WHEN unique_violation THEN
  RAISE WARNING 'pipeline_runtime_state already set-up for pipeline "%". Any pre-existing state information will be re-used', p_name;
END
$$;

CREATE FUNCTION ovra_internal.delete_pipeline_runtime_state(p_name TEXT) RETURNS VOID
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  DELETE FROM ovra.pipeline_runtime_state WHERE name = p_name;
END
$$;

CREATE OR REPLACE FUNCTION ovra_internal.get_current_run_id(p_name TEXT) RETURNS BIGINT
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  run_id BIGINT;
BEGIN
  SELECT s.current_run_id INTO run_id FROM ovra.pipeline_runtime_state s WHERE s.name = p_name;
  IF NOT FOUND THEN
    RAISE EXCEPTION 'No pipeline_runtime_state entry found for "%"', p_name;
  END IF;
  RETURN run_id;
END
$$;

-- One UPDATE: concurrent passes of one pipeline are serialised by the row lock.
CREATE OR REPLACE FUNCTION ovra_internal.increment_run_id(p_name TEXT) RETURNS BIGINT
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  run_id BIGINT;
BEGIN
  UPDATE ovra.pipeline_runtime_state s SET current_run_id = s.current_run_id + 1
  WHERE s.name = p_name RETURNING s.current_run_id INTO run_id;
  IF NOT FOUND THEN
    RAISE EXCEPTION 'No pipeline_runtime_state entry found for "%"', p_name;
  END IF;
  RETURN run_id;
END
$$;
