-- block: bgworker
-- requires: header
CREATE FUNCTION ovra_test.register_worker(name text, function text, main_arg oid) RETURNS integer
  AS 'MODULE_PATHNAME', 'ovra_test_register_worker' LANGUAGE C STRICT;
REVOKE ALL ON FUNCTION ovra_test.register_worker(text, text, oid) FROM PUBLIC;
