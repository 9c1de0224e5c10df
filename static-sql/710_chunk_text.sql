-- block: chunk_text
-- requires: schema_sql
-- Text chunking. Strict: a NULL text or NULL options give no rows.

CREATE FUNCTION ovra.chunk_text(input text, options json DEFAULT '{}')
RETURNS TABLE (part_id bigint, chunk text)
LANGUAGE c STRICT SET search_path = pg_catalog, pg_temp AS 'MODULE_PATHNAME', 'chunk_text';
