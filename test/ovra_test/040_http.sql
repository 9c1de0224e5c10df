-- block: http
-- requires: header

CREATE FUNCTION ovra_test.http_post(url text, on_pool boolean DEFAULT false) RETURNS text
  AS 'MODULE_PATHNAME', 'ovra_test_http_post' LANGUAGE C STRICT;
