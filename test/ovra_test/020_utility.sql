-- block: utility
-- requires: header

CREATE FUNCTION ovra_test.raise_error(kind text, arg text) RETURNS void
  AS 'MODULE_PATHNAME', 'ovra_test_raise_error' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.numbers_or_error(n int, fail_after int) RETURNS SETOF text
  AS 'MODULE_PATHNAME', 'ovra_test_numbers_or_error' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.strict_options(options jsonb) RETURNS jsonb
  AS 'MODULE_PATHNAME', 'ovra_test_strict_options' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.strict_options_json(options json) RETURNS jsonb
  AS 'MODULE_PATHNAME', 'ovra_test_strict_options_json' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.merge_json(base jsonb, patch jsonb) RETURNS jsonb
  AS 'MODULE_PATHNAME', 'ovra_test_merge_json' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.spi_get_one(sql text, type text, arg text DEFAULT NULL) RETURNS text
  AS 'MODULE_PATHNAME', 'ovra_test_spi_get_one' LANGUAGE C;
CREATE FUNCTION ovra_test.spi_get_two(sql text, arg text DEFAULT NULL) RETURNS text
  AS 'MODULE_PATHNAME', 'ovra_test_spi_get_two' LANGUAGE C;
CREATE FUNCTION ovra_test.sleep_interruptible(seconds bigint, nanoseconds int) RETURNS void
  AS 'MODULE_PATHNAME', 'ovra_test_sleep_interruptible' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.validate_identifier(name text, kind text) RETURNS void
  AS 'MODULE_PATHNAME', 'ovra_test_validate_identifier' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.detect_and_convert(bytes bytea) RETURNS text
  AS 'MODULE_PATHNAME', 'ovra_test_detect_and_convert' LANGUAGE C STRICT;
