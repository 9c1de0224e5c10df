-- The C++/PostgreSQL boundary: how failures below C++ frames reach the user.
CREATE EXTENSION ovra_test CASCADE;
SELECT extname FROM pg_extension ORDER BY extname;

-- A C++ exception thrown under RAII objects: ERROR XX000, and both destructors ran.
SELECT * FROM ovra_test.error_fields('SELECT ovra_test.throw_under_raii()');
SELECT ovra_test.take_destroyed() AS destroyed;
SELECT 1 AS still_usable;

-- A server error raised inside a guarded call keeps its SQLSTATE and text; destructors ran.
SELECT * FROM ovra_test.error_fields($$SELECT ovra_test.server_error_under_raii('x')$$);
SELECT ovra_test.take_destroyed() AS destroyed;
SELECT ovra_test.server_error_under_raii('42') AS parsed, ovra_test.take_destroyed() AS destroyed;

-- An error value: ERROR 22000 with its message only, no DETAIL or HINT.
SELECT * FROM ovra_test.error_fields($$SELECT ovra_test.error_value('Model not found: m1')$$);
SELECT ovra_test.take_destroyed() AS destroyed;
SELECT ovra_test.error_value('Something failed: x');
SELECT ovra_test.take_destroyed() AS destroyed;

-- Outside a PL/pgSQL block the same session goes on after each failure.
SELECT ovra_test.throw_under_raii();
SELECT 2 AS still_usable;

-- Only the process's own thread may call the server.
SELECT ovra_test.server_call_off_thread();

-- Subtransactions: the first statement's effect stays, the second one's error is caught.
CREATE TABLE boundary_t (v int);
SELECT ovra_test.subtransactions('INSERT INTO boundary_t VALUES (1)', 'INSERT INTO boundary_t VALUES (1/0)');
SELECT * FROM boundary_t;
BEGIN;
SELECT ovra_test.subtransactions('INSERT INTO boundary_t VALUES (2)', 'SELECT int4in(''z'')');
SELECT count(*) FROM boundary_t;
ROLLBACK;

-- SPI with a positional parameter, read-only.
SELECT ovra_test.spi_one('SELECT upper($1)', 'abc');
SELECT ovra_test.spi_one('SELECT $1 WHERE false', 'abc');
SELECT ovra_test.spi_one('SELECT NULL::text WHERE $1 IS NULL', NULL) IS NULL AS null_value;
SELECT * FROM ovra_test.error_fields($$SELECT ovra_test.spi_one('INSERT INTO public.boundary_t VALUES (3) RETURNING v', 'x')$$);
SELECT * FROM ovra_test.error_fields($$SELECT ovra_test.spi_one('SELECT $1::int', 'x')$$);
DROP TABLE boundary_t;

-- Errors and values of 40 MB through every SPI helper. The error data and the result datum outlive
-- the SPI connection they were made under, whether a PL/pgSQL exception block catches the error
-- (error_fields) or the error reaches the top level.
CREATE FUNCTION big_detail() RETURNS text LANGUAGE plpgsql AS $$
BEGIN
  RAISE EXCEPTION 'a short message' USING DETAIL = repeat('d', 40000000);
END $$;
SELECT c.helper, f.state, length(f.message) AS message_bytes, length(f.detail) AS detail_bytes
  FROM (VALUES
    ('spi_get_one_readonly', $$SELECT ovra_test.spi_get_one('SELECT repeat(''x'', 40000000)::int', 'bigint')$$),
    ('spi_get_one_with_args_readonly', $$SELECT ovra_test.spi_get_one('SELECT $1::int', 'text', repeat('x', 40000000))$$),
    ('spi_get_one_readonly as jsonb', $$SELECT ovra_test.spi_get_one('SELECT public.big_detail()::jsonb', 'jsonb')$$),
    ('spi_get_two_readonly', $$SELECT ovra_test.spi_get_two('SELECT public.big_detail() = '''', true')$$),
    ('spi_get_two_with_args_readonly', $$SELECT ovra_test.spi_get_two('SELECT $1, $1::int::text', repeat('x', 40000000))$$),
    ('Spi::execute', $$SELECT ovra_test.spi_one('SELECT public.big_detail()', NULL)$$)
  ) AS c(helper, statement), ovra_test.error_fields(c.statement) AS f;
\set VERBOSITY terse
SELECT ovra_test.spi_get_one('SELECT public.big_detail()', 'text');
SELECT ovra_test.spi_get_two('SELECT $1, public.big_detail()', 'x');
SELECT ovra_test.spi_one('SELECT public.big_detail()', NULL);
\set VERBOSITY default
SELECT md5(ovra_test.spi_get_one('SELECT repeat(''x'', 40000000)', 'text')) = md5(repeat('x', 40000000)) AS one;
SELECT md5(ovra_test.spi_get_one('SELECT $1', 'text', repeat('y', 40000000))) = md5(repeat('y', 40000000)) AS one_with_args;
SELECT length(ovra_test.spi_get_one($$SELECT jsonb_build_object('k', repeat('z', 40000000))$$, 'jsonb')) AS jsonb_bytes;
SELECT md5(ovra_test.spi_get_two('SELECT $1, $1', repeat('w', 40000000)))
       = md5(repeat('w', 40000000) || ', ' || repeat('w', 40000000)) AS two_with_args;
SELECT md5(ovra_test.spi_one('SELECT $1', repeat('v', 40000000))) = md5(repeat('v', 40000000)) AS spi_text;
-- A cancel while SPI runs the statement reaches the user as the server's own error.
SET statement_timeout = '100ms';
SELECT ovra_test.spi_get_one('SELECT pg_sleep(30)::text', 'text');
RESET statement_timeout;
DROP FUNCTION big_detail();

-- Waits for the CPU pool and the I/O runtimes end on a statement timeout: each task is asked to
-- stop through its stop token (a pool task's wait on a runtime stops with the task), and the
-- server raises the timeout once the task has returned.
SET statement_timeout = '200ms';
SELECT ovra_test.wait_on('pool', 60);
SELECT ovra_test.last_wait();
SELECT ovra_test.wait_on('runtime', 60);
SELECT ovra_test.last_wait();
SELECT ovra_test.wait_on('pool_runtime', 60);
SELECT ovra_test.last_wait();
RESET statement_timeout;
SELECT ovra_test.wait_on('pool', 0) AS pool, ovra_test.wait_on('pool_runtime', 0) AS pool_runtime;

-- A budget that cannot be applied because no thread can be started (a process limit of 0) keeps
-- the pool and the runtimes as they were, and the budget they were built with.
SET ovra.max_threads = 2;
SET ovra.max_io_threads = 2;
SELECT ovra_test.pool_size() AS pool, ovra_test.wait_on('runtime', 0) AS runtime;
SELECT ovra_test.limit_processes(0);
SET ovra.max_threads = 3;
SET ovra.max_io_threads = 3;
SELECT ovra_test.thread_limits();
SELECT ovra_test.pool_size() AS pool, ovra_test.wait_on('pool_runtime', 0) AS pool_runtime;
SELECT ovra_test.limit_processes(NULL);
SET ovra.max_threads = 3;
SET ovra.max_io_threads = 3;
SELECT ovra_test.thread_limits();
SELECT ovra_test.pool_size() AS pool, ovra_test.wait_on('pool_runtime', 0) AS pool_runtime;
RESET ovra.max_threads;
RESET ovra.max_io_threads;

-- A text of 1 GiB or more is refused with the server's program-limit error, never built from a
-- length cut to 32 bits (4 GiB + 10 bytes once gave a text of 10 bytes).
SELECT ovra_test.text_datum_of_size(10);
SELECT * FROM ovra_test.error_fields('SELECT ovra_test.text_datum_of_size(1073741824)');
SELECT * FROM ovra_test.error_fields('SELECT ovra_test.text_datum_of_size(4294967306)');
