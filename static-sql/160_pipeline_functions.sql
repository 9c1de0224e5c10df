-- block: pipeline_functions
-- requires: pipeline_enums, pipeline_registry, pipeline_runtime_sql, knowledge_base_tables
-- Defining, changing and removing pipelines. create_pipeline resolves a source named without a
-- schema along the caller's search_path, so it keeps the caller's; the library names every object
-- it uses by schema. None is STRICT: a NULL required argument is refused by the library with an
-- internal error instead of silently doing nothing.

CREATE FUNCTION ovra.create_pipeline(
  name TEXT,
  source TEXT,
  step_1 ovra.PipelineStepOperation,
  source_key_column TEXT DEFAULT NULL,
  source_data_column TEXT DEFAULT NULL,
  destination TEXT DEFAULT NULL,
  auto_processing ovra.PipelineAutoProcessingMode DEFAULT NULL,
  batch_size INT DEFAULT NULL,
  background_sync_interval interval DEFAULT NULL,
  owner_role TEXT DEFAULT NULL,
  step_1_options jsonb DEFAULT NULL,
  step_2 ovra.PipelineStepOperation DEFAULT NULL,
  step_2_options jsonb DEFAULT NULL,
  step_3 ovra.PipelineStepOperation DEFAULT NULL,
  step_3_options jsonb DEFAULT NULL,
  step_4 ovra.PipelineStepOperation DEFAULT NULL,
  step_4_options jsonb DEFAULT NULL,
  step_5 ovra.PipelineStepOperation DEFAULT NULL,
  step_5_options jsonb DEFAULT NULL,
  step_6 ovra.PipelineStepOperation DEFAULT NULL,
  step_6_options jsonb DEFAULT NULL,
  step_7 ovra.PipelineStepOperation DEFAULT NULL,
  step_7_options jsonb DEFAULT NULL,
  step_8 ovra.PipelineStepOperation DEFAULT NULL,
  step_8_options jsonb DEFAULT NULL,
  step_9 ovra.PipelineStepOperation DEFAULT NULL,
  step_9_options jsonb DEFAULT NULL,
  step_10 ovra.PipelineStepOperation DEFAULT NULL,
  step_10_options jsonb DEFAULT NULL
)
RETURNS TABLE (name TEXT, destination_type TEXT, destination_schema TEXT, destination TEXT,
               destination_key_column TEXT, destination_data_column TEXT)
LANGUAGE c VOLATILE ROWS 1 AS 'MODULE_PATHNAME', 'create_pipeline_wrapper';

CREATE FUNCTION ovra.update_pipeline(
  name TEXT,
  auto_processing ovra.PipelineAutoProcessingMode DEFAULT NULL,
  batch_size INT DEFAULT NULL,
  background_sync_interval interval DEFAULT NULL
)
RETURNS VOID
LANGUAGE c VOLATILE SET search_path = pg_catalog, pg_temp AS 'MODULE_PATHNAME', 'update_pipeline_wrapper';

CREATE FUNCTION ovra.delete_pipeline(name TEXT)
RETURNS VOID
LANGUAGE c VOLATILE SET search_path = pg_catalog, pg_temp AS 'MODULE_PATHNAME', 'delete_pipeline_wrapper';
