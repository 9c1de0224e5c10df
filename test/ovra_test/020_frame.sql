-- block: frame
-- requires: header

CREATE FUNCTION ovra_test.worker_name(stem text) RETURNS text
  AS 'MODULE_PATHNAME', 'ovra_test_worker_name' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.model_notice(message text) RETURNS void
  AS 'MODULE_PATHNAME', 'ovra_test_model_notice' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.model_warning(message text) RETURNS void
  AS 'MODULE_PATHNAME', 'ovra_test_model_warning' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.pool_messages(count int) RETURNS void
  AS 'MODULE_PATHNAME', 'ovra_test_pool_messages' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.max_attempts() RETURNS bigint
  AS 'MODULE_PATHNAME', 'ovra_test_max_attempts' LANGUAGE C;
CREATE FUNCTION ovra_test.is_canceled() RETURNS boolean
  AS 'MODULE_PATHNAME', 'ovra_test_is_canceled' LANGUAGE C;
CREATE FUNCTION ovra_test.egress_check(url text) RETURNS text
  AS 'MODULE_PATHNAME', 'ovra_test_egress_check' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.refresh_egress() RETURNS void
  AS 'MODULE_PATHNAME', 'ovra_test_refresh_egress' LANGUAGE C;
CREATE FUNCTION ovra_test.pool_size() RETURNS int
  AS 'MODULE_PATHNAME', 'ovra_test_pool_size' LANGUAGE C;
CREATE FUNCTION ovra_test.pool_throw(message text) RETURNS void
  AS 'MODULE_PATHNAME', 'ovra_test_pool_throw' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.io_block_on(seconds int) RETURNS text
  AS 'MODULE_PATHNAME', 'ovra_test_io_block_on' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.thread_limits() RETURNS text
  AS 'MODULE_PATHNAME', 'ovra_test_thread_limits' LANGUAGE C;
CREATE FUNCTION ovra_test.thread_names() RETURNS text
  AS 'MODULE_PATHNAME', 'ovra_test_thread_names' LANGUAGE C;
CREATE FUNCTION ovra_test.fips_sha256(input text) RETURNS text
  AS 'MODULE_PATHNAME', 'ovra_test_fips_sha256' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.install_provider_again() RETURNS text
  AS 'MODULE_PATHNAME', 'ovra_test_install_provider_again' LANGUAGE C;
