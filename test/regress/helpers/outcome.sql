-- Included by the SQL tests: pg_temp.outcome(statement) and the psql variables datadir and filesdir
-- (a directory beside the data directory for files the tests put under allowed roots: no volume may
-- lie among the server's own files). A statement's result or error, with the data directory written
-- $PGDATA and the files directory $FILES, so that it reads the same anywhere (and for roles that may
-- not read the setting).
SELECT current_setting('data_directory') AS datadir \gset
SELECT regexp_replace(current_setting('data_directory'), '/[^/]*$', '') || '/ovra-files' AS filesdir \gset
-- Not echoed: the statement it writes holds this checkout's path.
\set ECHO none
SELECT format($f$
CREATE FUNCTION pg_temp.outcome(statement text) RETURNS text LANGUAGE plpgsql AS $$
DECLARE
  result text;
BEGIN
  EXECUTE statement INTO result;
  RETURN coalesce(replace(replace(result, %2$L, '$FILES'), %1$L, '$PGDATA'), 'ok');
EXCEPTION WHEN OTHERS THEN
  RETURN SQLSTATE || ': ' || replace(replace(replace(SQLERRM, %2$L, '$FILES'), %1$L, '$PGDATA'), E'\t', '<TAB>');
END $$;$f$, :'datadir', :'filesdir') \gexec
\set ECHO all
