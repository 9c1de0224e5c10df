-- block: pipeline_registry
-- requires: header
-- The pipeline loaders: a loaded pipeline, its steps, first and last steps and intermediate
-- destinations as JSON (owner_role as the role's OID), or the loader's error raised.
CREATE FUNCTION ovra_test.pipeline_by_name(name text) RETURNS jsonb
  AS 'MODULE_PATHNAME', 'ovra_test_pipeline_by_name' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.pipeline_by_id(id int) RETURNS jsonb
  AS 'MODULE_PATHNAME', 'ovra_test_pipeline_by_id' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.pipeline_steps(name text) RETURNS jsonb
  AS 'MODULE_PATHNAME', 'ovra_test_pipeline_steps' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.pipeline_first_and_last_steps(name text) RETURNS jsonb
  AS 'MODULE_PATHNAME', 'ovra_test_pipeline_first_and_last_steps' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.pipeline_intermediate_destinations(id int) RETURNS jsonb
  AS 'MODULE_PATHNAME', 'ovra_test_pipeline_intermediate_destinations' LANGUAGE C STRICT;
-- `column` of the first row of `query` read with `reader` (text, oid, float8, int, smallint,
-- auto_processing, tuple_text, tuple_distance_operator): the value, or the error's variant.
CREATE FUNCTION ovra_test.registry_row_value(query text, column_name text, reader text) RETURNS text
  AS 'MODULE_PATHNAME', 'ovra_test_registry_row_value' LANGUAGE C STRICT;
-- One check of a table source (exists, select, integer, type): 'ok', its answer, or the message.
CREATE FUNCTION ovra_test.source_check(check_name text, schema_name text, relation text, column_name text DEFAULT NULL)
  RETURNS text AS 'MODULE_PATHNAME', 'ovra_test_source_check' LANGUAGE C;
CREATE FUNCTION ovra_test.source_column_compatible(schema_name text, relation text, data_column text,
                                                   operation ovra.PipelineStepOperation, options jsonb) RETURNS text
  AS 'MODULE_PATHNAME', 'ovra_test_source_column_compatible' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.read_source_all(schema_name text, relation text, key_column text, data_column text,
                                          as_bytes boolean) RETURNS jsonb
  AS 'MODULE_PATHNAME', 'ovra_test_read_source_all' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.background_pipeline_ids() RETURNS int
  AS 'MODULE_PATHNAME', 'ovra_test_background_pipeline_ids' LANGUAGE C STRICT;
