-- block: parse_html
-- requires: schema_sql
-- HTML to plain text or Markdown. Strict: a NULL document or NULL options give NULL.

CREATE FUNCTION ovra.parse_html(html text, options json DEFAULT '{}')
RETURNS text
LANGUAGE c STRICT SET search_path = pg_catalog, pg_temp AS 'MODULE_PATHNAME', 'parse_html';
