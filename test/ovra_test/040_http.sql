-- block: http
-- requires: header

CREATE FUNCTION ovra_test.http_post(url text, on_pool boolean DEFAULT false, timeout_ms integer DEFAULT 0,
                                    max_body_size bigint DEFAULT 0) RETURNS text
  AS 'MODULE_PATHNAME', 'ovra_test_http_post' LANGUAGE C STRICT;
