-- block: meshvale
-- requires: header
CREATE FUNCTION ovra_test.is_meshvale() RETURNS boolean
  AS 'MODULE_PATHNAME', 'ovra_test_is_meshvale' LANGUAGE C;
CREATE FUNCTION ovra_test.is_meshvale_write_lead() RETURNS boolean
  AS 'MODULE_PATHNAME', 'ovra_test_is_meshvale_write_lead' LANGUAGE C;
CREATE FUNCTION ovra_test.meshvale_suffix() RETURNS text
  AS 'MODULE_PATHNAME', 'ovra_test_meshvale_suffix' LANGUAGE C;
CREATE FUNCTION ovra_test.get_meshvale_node_group() RETURNS text
  AS 'MODULE_PATHNAME', 'ovra_test_get_meshvale_node_group' LANGUAGE C;
CREATE FUNCTION ovra_test.run_meshvale_worker() RETURNS void
  AS 'MODULE_PATHNAME', 'ovra_test_run_meshvale_worker' LANGUAGE C;
