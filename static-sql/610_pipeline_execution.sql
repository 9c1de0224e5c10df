-- block: pipeline_execution
-- requires: pipeline_registry, pipeline_live_dispatch
-- Running pipelines: one pass on demand, and what a Live pipeline's trigger calls for every row it
-- sees. None pins a search_path: the executor names everything it touches by schema.
CREATE FUNCTION ovra.run_pipeline(pipeline_name TEXT) RETURNS void
  AS 'MODULE_PATHNAME', 'run_pipeline_wrapper' LANGUAGE C STRICT;

-- Not strict: a NULL key or value is part of what the trigger passes (no old row on INSERT, no new
-- row on DELETE, a NULL column), and the body tells which it may be.
CREATE FUNCTION ovra.auto_pipeline_live_dispatch(trigger_operation TEXT, pipeline_id INT, old_key TEXT, new_key TEXT,
                                                 old_value TEXT, new_value TEXT) RETURNS void
  AS 'MODULE_PATHNAME', 'auto_pipeline_live_dispatch_text_wrapper' LANGUAGE C;
CREATE FUNCTION ovra.auto_pipeline_live_dispatch(trigger_operation TEXT, pipeline_id INT, old_key TEXT, new_key TEXT,
                                                 old_value BYTEA, new_value BYTEA) RETURNS void
  AS 'MODULE_PATHNAME', 'auto_pipeline_live_dispatch_bytea_wrapper' LANGUAGE C;
