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
