-- block: pipeline_exec
-- requires: header
-- The pipeline error log and destination writers. `pipeline`: {"name"} loads it from the registry,
-- {"name", "source": {"Table": {"schema"}} | "Empty"} makes one without it. `destination`:
-- {"Table": {"schema", "table"}}, {"Volume": {"schema", "volume"}} or "Empty".
-- One step run's errors logged and written: the categories the logger gave, or the error raised.
CREATE FUNCTION ovra_test.log_step_errors(pipeline jsonb, step smallint, operation ovra.PipelineStepOperation,
                                          errors jsonb) RETURNS jsonb
  AS 'MODULE_PATHNAME', 'ovra_test_log_step_errors' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.delete_errors_for_envelope(pipeline jsonb, step smallint, items jsonb) RETURNS void
  AS 'MODULE_PATHNAME', 'ovra_test_delete_errors_for_envelope' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.delete_pipeline_level_errors(pipeline jsonb, step smallint) RETURNS void
  AS 'MODULE_PATHNAME', 'ovra_test_delete_pipeline_level_errors' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.delete_errors_for_sources(pipeline jsonb, source_ids jsonb, borrowed boolean DEFAULT false)
  RETURNS void AS 'MODULE_PATHNAME', 'ovra_test_delete_errors_for_sources' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.upsert_text(destination jsonb, source_id text, part_ids bigint[], value text) RETURNS void
  AS 'MODULE_PATHNAME', 'ovra_test_upsert_text' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.upsert_bytes(destination jsonb, source_id text, part_ids bigint[], value bytea) RETURNS void
  AS 'MODULE_PATHNAME', 'ovra_test_upsert_bytes' LANGUAGE C STRICT;
-- `repeat` > 0: that many copies of the first item, the copy's number after its source id.
CREATE FUNCTION ovra_test.upsert_embeddings(destination jsonb, pipeline_id int, step smallint, items jsonb,
                                            row_pipeline_id int, repeat int DEFAULT 0) RETURNS void
  AS 'MODULE_PATHNAME', 'ovra_test_upsert_embeddings' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.vector_column_dimension(destination jsonb) RETURNS int
  AS 'MODULE_PATHNAME', 'ovra_test_vector_column_dimension' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.volume_key(source_id text, part_ids bigint[]) RETURNS text
  AS 'MODULE_PATHNAME', 'ovra_test_volume_key' LANGUAGE C STRICT;
