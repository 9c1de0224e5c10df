-- Included by the SQL tests: pg_temp.outcome(statement) and the psql variable datadir.
-- A statement's result or error, with the data directory written $PGDATA so that it reads the same
-- anywhere (and for roles that may not read the setting).
SELECT current_setting('data_directory') AS datadir \gset
-- Not echoed: the statement it writes holds this checkout's path.
\set ECHO none
SELECT format($f$
CREATE FUNCTION pg_temp.outcome(statement text) RETURNS text LANGUAGE plpgsql AS $$
DECLARE
  result text;
BEGIN
  EXECUTE statement INTO result;
  RETURN coalesce(replace(result, %1$L, '$PGDATA'), 'ok');
EXCEPTION WHEN OTHERS THEN
  RETURN SQLSTATE || ': ' || replace(replace(SQLERRM, %1$L, '$PGDATA'), E'\t', '<TAB>');
END $$;$f$, :'datadir') \gexec
\set ECHO all
