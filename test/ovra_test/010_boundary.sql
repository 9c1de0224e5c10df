-- block: boundary
-- requires: header

CREATE FUNCTION ovra_test.throw_under_raii() RETURNS void
  AS 'MODULE_PATHNAME', 'ovra_test_throw_under_raii' LANGUAGE C;
CREATE FUNCTION ovra_test.server_error_under_raii(text) RETURNS int
  AS 'MODULE_PATHNAME', 'ovra_test_server_error_under_raii' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.error_value(text) RETURNS void
  AS 'MODULE_PATHNAME', 'ovra_test_error_value' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.take_destroyed() RETURNS int
  AS 'MODULE_PATHNAME', 'ovra_test_take_destroyed' LANGUAGE C;
CREATE FUNCTION ovra_test.server_call_off_thread() RETURNS text
  AS 'MODULE_PATHNAME', 'ovra_test_server_call_off_thread' LANGUAGE C;
CREATE FUNCTION ovra_test.subtransactions(ok text, failing text) RETURNS text
  AS 'MODULE_PATHNAME', 'ovra_test_subtransactions' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.spi_one(sql text, arg text) RETURNS text
  AS 'MODULE_PATHNAME', 'ovra_test_spi_one' LANGUAGE C;
CREATE FUNCTION ovra_test.wait_on(place text, seconds int, release text DEFAULT NULL, report text DEFAULT NULL)
  RETURNS text AS 'MODULE_PATHNAME', 'ovra_test_wait_on' LANGUAGE C;
CREATE FUNCTION ovra_test.last_wait() RETURNS text
  AS 'MODULE_PATHNAME', 'ovra_test_last_wait' LANGUAGE C;
CREATE FUNCTION ovra_test.limit_processes(n bigint) RETURNS void
  AS 'MODULE_PATHNAME', 'ovra_test_limit_processes' LANGUAGE C;

-- The fields of the error that `statement` raises, or nulls when it succeeds.
CREATE FUNCTION ovra_test.error_fields(statement text,
    OUT state text, OUT message text, OUT detail text, OUT hint text)
  LANGUAGE plpgsql SET search_path = pg_catalog AS $$
BEGIN
  EXECUTE statement;
EXCEPTION WHEN OTHERS THEN
  GET STACKED DIAGNOSTICS state = RETURNED_SQLSTATE, message = MESSAGE_TEXT,
                          detail = PG_EXCEPTION_DETAIL, hint = PG_EXCEPTION_HINT;
END $$;

-- The single value `statement` returns as text ('<NULL>' for NULL), or its error as SQLSTATE and
-- message, so that one table shows every case and a failure never ends the script.
CREATE FUNCTION ovra_test.outcome(statement text) RETURNS text
  LANGUAGE plpgsql SET search_path = pg_catalog AS $$
DECLARE
  result text;
BEGIN
  EXECUTE statement INTO result;
  RETURN coalesce(result, '<NULL>');
EXCEPTION WHEN OTHERS THEN
  RETURN 'ERROR ' || SQLSTATE || ': ' || SQLERRM;
END $$;
CREATE FUNCTION ovra_test.text_datum_of_size(size bigint) RETURNS bigint
  AS 'MODULE_PATHNAME', 'ovra_test_text_datum_of_size' LANGUAGE C STRICT;
