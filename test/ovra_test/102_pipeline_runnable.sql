-- block: pipeline_runnable
-- requires: header
-- The pipeline runnable in the caller's transaction: one batch ('Continue' or 'Done'), the end of
-- a pass, and a volume pass as the worker drives it (the number of listing batches).
CREATE FUNCTION ovra_test.pipeline_run_batch(name text) RETURNS text
  AS 'MODULE_PATHNAME', 'ovra_test_pipeline_run_batch' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.pipeline_finalize(name text) RETURNS void
  AS 'MODULE_PATHNAME', 'ovra_test_pipeline_finalize' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.pipeline_volume_pass(name text) RETURNS int
  AS 'MODULE_PATHNAME', 'ovra_test_pipeline_volume_pass' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.pipeline_increment_run_id(name text) RETURNS void
  AS 'MODULE_PATHNAME', 'ovra_test_pipeline_increment_run_id' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.pipeline_current_run_id(name text) RETURNS bigint
  AS 'MODULE_PATHNAME', 'ovra_test_pipeline_current_run_id' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.pipeline_try_pass_lock(pipeline_id int) RETURNS boolean
  AS 'MODULE_PATHNAME', 'ovra_test_pipeline_try_pass_lock' LANGUAGE C STRICT;
-- The whole source as get_all_values reads it for a manual run: [{"source_id", "length"}].
CREATE FUNCTION ovra_test.pipeline_all_values(name text) RETURNS jsonb
  AS 'MODULE_PATHNAME', 'ovra_test_pipeline_all_values' LANGUAGE C STRICT;
-- A manual volume run's record (get_all_values, then the ledger upsert) without the executor.
CREATE FUNCTION ovra_test.pipeline_record_volume_run(name text) RETURNS int
  AS 'MODULE_PATHNAME', 'ovra_test_pipeline_record_volume_run' LANGUAGE C STRICT;
