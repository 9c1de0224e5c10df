-- block: volumes
-- requires: header

CREATE FUNCTION ovra_test.volume_read_all(schema_name text, name text) RETURNS TABLE (file_name text, content bytea)
  AS 'MODULE_PATHNAME', 'ovra_test_volume_read_all' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.volume_list_batches(schema_name text, name text, batch_size bigint, delay_ms integer DEFAULT 0)
  RETURNS TABLE (batch integer, entries integer, first_key text)
  AS 'MODULE_PATHNAME', 'ovra_test_volume_list_batches' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.volume_read_batch(schema_name text, name text, names text[], delay_ms integer DEFAULT 0)
  RETURNS TABLE (file_name text, content bytea)
  AS 'MODULE_PATHNAME', 'ovra_test_volume_read_batch' LANGUAGE C STRICT;
