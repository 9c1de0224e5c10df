-- block: pipeline_executor
-- requires: header
-- One batch through a registered pipeline: `kind` 'text' or 'bytes', `items`
-- [{"source_id", "part_ids"?, "value"}] (bytes as the value's own bytes, or given as "base64" in
-- place of "value"); true when every step ran
-- to its end and the results were written.
CREATE FUNCTION ovra_test.pipeline_execute(pipeline text, kind text, items jsonb) RETURNS boolean
  AS 'MODULE_PATHNAME', 'ovra_test_pipeline_execute' LANGUAGE C STRICT;
