-- block: pipeline_live_dispatch
-- requires: schema_sql
-- What a Live pipeline's trigger calls for every written row: the row through all of the pipeline's
-- steps, inside the writing transaction. Until the execution engine exists a write to a Live
-- source fails loudly here rather than leaving the row unprocessed without a word.
CREATE FUNCTION ovra.auto_pipeline_live_dispatch(operation TEXT, pipeline_id INT, old_key TEXT, new_key TEXT,
                                                 old_value TEXT, new_value TEXT)
RETURNS void LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RAISE EXCEPTION USING ERRCODE = 'feature_not_supported',
    MESSAGE = 'live processing needs the pipeline execution engine, which this build does not have yet';
END
$$;
CREATE FUNCTION ovra.auto_pipeline_live_dispatch(operation TEXT, pipeline_id INT, old_key TEXT, new_key TEXT,
                                                 old_value BYTEA, new_value BYTEA)
RETURNS void LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RAISE EXCEPTION USING ERRCODE = 'feature_not_supported',
    MESSAGE = 'live processing needs the pipeline execution engine, which this build does not have yet';
END
$$;
