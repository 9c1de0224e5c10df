-- block: tools
-- requires: header

-- The statement checks: the trimmed statement, and the write label (NULL for none).
CREATE FUNCTION ovra_test.validate_invocable_as_tool(sql text) RETURNS text
  AS 'MODULE_PATHNAME', 'ovra_test_validate_invocable_as_tool' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.find_write_command_tag(sql text) RETURNS text
  AS 'MODULE_PATHNAME', 'ovra_test_find_write_command_tag' LANGUAGE C STRICT;
-- {"statement": the positional statement, "parameters": the values in parameter order}
CREATE FUNCTION ovra_test.transform_named_placeholders(sql text, arguments jsonb) RETURNS jsonb
  AS 'MODULE_PATHNAME', 'ovra_test_transform_named_placeholders' LANGUAGE C STRICT;
-- The tool batch: one {"value"} or {"error", "variant"} per call; role NULL runs as the caller.
CREATE FUNCTION ovra_test.invoke_tool_batch(calls jsonb, tool_types jsonb, role text) RETURNS jsonb
  AS 'MODULE_PATHNAME', 'ovra_test_invoke_tool_batch' LANGUAGE C;
-- A statement run contained: 'ok' or the error it came back with.
CREATE FUNCTION ovra_test.run_contained(sql text) RETURNS text
  AS 'MODULE_PATHNAME', 'ovra_test_run_contained' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.raise_without_message() RETURNS void
  AS 'MODULE_PATHNAME', 'ovra_test_raise_without_message' LANGUAGE C;
-- The same with the calls as json, which can hold U+0000 as a model's answer can.
CREATE FUNCTION ovra_test.invoke_tool_batch_json(calls json, tool_types jsonb, role text) RETURNS jsonb
  AS 'MODULE_PATHNAME', 'ovra_test_invoke_tool_batch' LANGUAGE C;
