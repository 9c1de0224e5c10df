-- The model-hub client from SQL: refused names keep their own messages, URLs in messages carry no
-- credentials, and nothing in the cache is written or removed through a symbolic link out of it.
SET client_min_messages = warning;
CREATE EXTENSION IF NOT EXISTS ovra_test CASCADE;
RESET client_min_messages;
-- Nothing here may leave the machine.
SET ovra.egress_allowlist = '127.0.0.1';
SET ovra.download_log_level = 'notice';
SELECT current_setting('data_directory') || '/ovra_hub' AS dir \gset

-- A statement's error, with the data directory written $PGDATA so that it reads the same anywhere.
CREATE FUNCTION pg_temp.outcome(statement text) RETURNS text LANGUAGE plpgsql AS $$
BEGIN
  EXECUTE statement;
  RETURN 'ok';
EXCEPTION WHEN OTHERS THEN
  RETURN SQLSTATE || ': ' || replace(SQLERRM, current_setting('data_directory'), '$PGDATA');
END $$;
-- Runs a shell command as the server's user (to plant links no SQL function makes).
CREATE FUNCTION pg_temp.sh(command text) RETURNS void LANGUAGE plpgsql AS $$
BEGIN
  EXECUTE format('COPY (SELECT WHERE false) TO PROGRAM %L', command);
END $$;

-- Names that would leave the cache are refused before anything touches the disk.
SELECT repo_id, revision, filename,
       pg_temp.outcome(format('SELECT ovra_test.hub_get(%L, %L, %L, %L)', :'dir' || '/cache', repo_id, revision, filename))
FROM (VALUES ('org/name', 'main', '../../escape'),
             ('org/name', 'main', '/etc/passwd'),
             ('org/name', 'refs/../../x', 'f'),
             ('org/name', '', 'f'),
             ('../x', 'main', 'f')) AS t(repo_id, revision, filename);
SELECT model_name, revision,
       pg_temp.outcome(format('SELECT ovra_test.hub_purge(%L, %L, %L)', :'dir' || '/cache', model_name, revision))
FROM (VALUES ('org/name', '../..'), ('org/name', '/abs'), ('', 'main')) AS t(model_name, revision);
SELECT count(*) AS entries_in_cache FROM pg_ls_dir(:'dir' || '/cache');

-- A cached file is found through a cache base written with "./", and purged through it.
SELECT pg_temp.sh(format('mkdir -p %s/cache/models--org--name/snapshots/main', :'dir'));
\set cached :dir '/cache/models--org--name/snapshots/main/model.bin'
COPY (SELECT 'weights') TO :'cached';
SELECT replace(ovra_test.hub_get(:'dir' || '/./cache', 'org/name', 'main', 'model.bin'), :'dir', 'DIR') AS path;
SELECT ovra_test.hub_purge(:'dir' || '/./cache', 'org/name', 'main');
SELECT count(*) AS entries_in_cache FROM pg_ls_dir(:'dir' || '/cache');

-- A repository whose snapshots are a link to a directory outside the cache: a lookup that finds a
-- stale file there, a lookup that would make a directory there, and a purge all leave it alone.
SELECT pg_temp.sh(format('mkdir -p %1$s/outside/main %1$s/cache/models--org--evil && '
                         'ln -s %1$s/outside %1$s/cache/models--org--evil/snapshots', :'dir'));
\set victim :dir '/outside/main/model.bin'
\set victim_sidecar :dir '/outside/main/model.bin.ovra-meta'
COPY (SELECT 'precious') TO :'victim';
COPY (SELECT '{"size":1,"sha256":null,"version":1}') TO :'victim_sidecar';
SELECT pg_temp.outcome(format('SELECT ovra_test.hub_get(%L, %L, %L, %L)', :'dir' || '/cache', 'org/evil', 'main', 'model.bin'));
SELECT pg_temp.outcome(format('SELECT ovra_test.hub_get(%L, %L, %L, %L)', :'dir' || '/cache', 'org/evil', 'main', 'new/model.bin'));
SELECT pg_temp.outcome(format('SELECT ovra_test.hub_purge(%L, %L, %L)', :'dir' || '/cache', 'org/evil', 'main'));
SELECT f FROM pg_ls_dir(:'dir' || '/outside/main') AS f ORDER BY f;
SELECT pg_read_file(:'victim');

-- Credentials in the hub's URL never reach a message (nor, therefore, the server log).
SET ovra.download_max_attempts = 1;
SELECT ovra_test.hub_download('http://hub-user:hub-secret@127.0.0.1:1/org/m/resolve/main/f.bin?token=q-secret',
                              :'dir' || '/f.bin');
RESET ovra.download_max_attempts;

SELECT pg_temp.sh(format('rm -rf %s', :'dir'));
