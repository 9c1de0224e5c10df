-- block: pdf
-- requires: schema_sql
-- PDF page text and page images. Strict: a NULL document or NULL options give no rows.

CREATE FUNCTION ovra.parse_pdf(bytes bytea, options json DEFAULT '{}')
RETURNS TABLE (part_id bigint, text text)
LANGUAGE c STRICT SET search_path = pg_catalog, pg_temp AS 'MODULE_PATHNAME', 'parse_pdf';

-- Only the arguments given appear: the defaults are the option reader's.
CREATE FUNCTION ovra.pdf_parse_config(method text DEFAULT NULL, allow_partial_parsing boolean DEFAULT NULL)
RETURNS jsonb
LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE COST 1 SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RETURN jsonb_strip_nulls(jsonb_build_object('method', method, 'allow_partial_parsing', allow_partial_parsing));
END;
$$;

CREATE FUNCTION ovra.pdf_to_image(bytes bytea, options json DEFAULT '{}')
RETURNS TABLE (part_id bigint, image bytea)
LANGUAGE c STRICT SET search_path = pg_catalog, pg_temp AS 'MODULE_PATHNAME', 'pdf_to_image';
