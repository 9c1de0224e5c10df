-- block: storage
-- requires: header

CREATE FUNCTION ovra_test.storage_describe(schema_name text, table_name text) RETURNS text
  AS 'MODULE_PATHNAME', 'ovra_test_storage_describe' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.storage_put(schema_name text, table_name text, name text, data bytea) RETURNS void
  AS 'MODULE_PATHNAME', 'ovra_test_storage_put' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.storage_get(schema_name text, table_name text, name text) RETURNS bytea
  AS 'MODULE_PATHNAME', 'ovra_test_storage_get' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.storage_list(schema_name text, table_name text) RETURNS text
  AS 'MODULE_PATHNAME', 'ovra_test_storage_list' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.storage_check_host(host text) RETURNS void
  AS 'MODULE_PATHNAME', 'ovra_test_storage_check_host' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.storage_location(server_name text, path text) RETURNS text
  AS 'MODULE_PATHNAME', 'ovra_test_storage_location' LANGUAGE C;
