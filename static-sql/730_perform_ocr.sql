-- block: perform_ocr
-- requires: schema_sql
-- Text in an image through an OCR model of the registry. Strict: a NULL image or NULL options give
-- no rows.

CREATE FUNCTION ovra.perform_ocr(input bytea, options json DEFAULT '{}')
RETURNS TABLE (part_id bigint, text text)
LANGUAGE c STRICT SET search_path = pg_catalog, pg_temp AS 'MODULE_PATHNAME', 'perform_ocr';
