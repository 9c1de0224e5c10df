-- block: pipeline_tables
-- requires: pipeline_registry
-- The per-pipeline tables and auto-processing artifacts, each on the pipeline of registry id `id`;
-- the operation's error raised.
CREATE FUNCTION ovra_test.pipeline_state_table_name(id int) RETURNS text
  AS 'MODULE_PATHNAME', 'ovra_test_pipeline_state_table_name' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.pipeline_create_state_table(id int) RETURNS void
  AS 'MODULE_PATHNAME', 'ovra_test_pipeline_create_state_table' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.pipeline_error_log_table(id int) RETURNS text
  AS 'MODULE_PATHNAME', 'ovra_test_pipeline_error_log_table' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.pipeline_create_error_log_table(id int) RETURNS void
  AS 'MODULE_PATHNAME', 'ovra_test_pipeline_create_error_log_table' LANGUAGE C STRICT;
-- The table of step `step_order` at the pipeline's destination, or at the step's own destination.
CREATE FUNCTION ovra_test.pipeline_create_destination_table(id int, step_order int, intermediate boolean DEFAULT false)
  RETURNS void AS 'MODULE_PATHNAME', 'ovra_test_pipeline_create_destination_table' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.resolve_role_name(role oid) RETURNS text
  AS 'MODULE_PATHNAME', 'ovra_test_resolve_role_name' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.pipeline_create_auto_processing(id int, mode ovra.PipelineAutoProcessingMode) RETURNS void
  AS 'MODULE_PATHNAME', 'ovra_test_pipeline_create_auto_processing' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.pipeline_set_auto_processing_mode(id int, mode ovra.PipelineAutoProcessingMode) RETURNS void
  AS 'MODULE_PATHNAME', 'ovra_test_pipeline_set_auto_processing_mode' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.pipeline_remove_auto_processing_artifacts(id int) RETURNS void
  AS 'MODULE_PATHNAME', 'ovra_test_pipeline_remove_auto_processing_artifacts' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.pipeline_generate_state_events(id int) RETURNS void
  AS 'MODULE_PATHNAME', 'ovra_test_pipeline_generate_state_events' LANGUAGE C STRICT;
