-- block: hub
-- requires: header

CREATE FUNCTION ovra_test.hub_get(cache_dir text, repo_id text, revision text, filename text) RETURNS text
  AS 'MODULE_PATHNAME', 'ovra_test_hub_get' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.hub_purge(cache_dir text, model_name text, revision text) RETURNS void
  AS 'MODULE_PATHNAME', 'ovra_test_hub_purge' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.hub_download(url text, dest text) RETURNS void
  AS 'MODULE_PATHNAME', 'ovra_test_hub_download' LANGUAGE C STRICT;
