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
