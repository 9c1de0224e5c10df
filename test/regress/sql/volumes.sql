-- Volumes from SQL: the catalogue functions and helpers, the file functions, the pipelines' bulk
-- access, and the table privilege each needs, over file:// volumes under an allowed root.
SET client_min_messages = warning;
CREATE EXTENSION IF NOT EXISTS ovra_test CASCADE;
CREATE EXTENSION IF NOT EXISTS dravo;
RESET client_min_messages;

-- pg_regress feeds each file to psql on standard input, from the output directory.
\i in/helpers/outcome.sql
CREATE FUNCTION pg_temp.sh(command text) RETURNS void LANGUAGE plpgsql AS $$
BEGIN
  EXECUTE format('COPY (SELECT WHERE false) TO PROGRAM %L', command);
END $$;
CREATE FUNCTION pg_temp.as_role(role text, statement text) RETURNS text LANGUAGE plpgsql AS $$
DECLARE
  result text;
BEGIN
  EXECUTE format('SET ROLE %I', role);
  result := pg_temp.outcome(statement);
  RESET ROLE;
  RETURN result;
END $$;

SELECT pg_temp.sh(format('rm -rf %1$s/volumes %1$s/volumes_reader && mkdir -p %1$s/volumes/a/b/sub %1$s/volumes_reader/a/b', :'filesdir'));
SET dravo.allowed_local_fs_paths = :'filesdir';
SELECT format('file://%s/volumes/', :'filesdir') AS url \gset
CREATE SERVER loc FOREIGN DATA WRAPPER dravo OPTIONS (url :'url');

-- The path as stored: no leading "/", one trailing "/", inner ones kept.
SELECT n, path, pg_temp.outcome(format('SELECT ovra.create_volume(%L, %L, %L, %L)', 'p' || n, 'loc', path, 'Text'))
FROM (VALUES (1, NULL), (2, ''), (3, '/'), (4, '/docs/2024/'), (5, 'docs//2024'), (6, '//a/b//')) AS t(n, path);
SELECT volume, path FROM ovra.list_volumes() WHERE volume LIKE 'p_' ORDER BY volume;

-- The data format is checked first, then the name, which must stay unquoted as an identifier.
SELECT pg_temp.outcome($$SELECT ovra.create_volume('Bad-Name', 'loc', 'x', 'pdf')$$);
SELECT name, pg_temp.outcome(format('SELECT ovra.create_volume(%L, %L, NULL, %L)', name, 'loc', 'Image'))
FROM (VALUES ('Docs'), ('my-docs'), ('my docs'), ('my.docs'), ('select'), ('_ok1')) AS t(name);
-- NULL required arguments name their position; an unknown storage location is the server's error.
SELECT pg_temp.outcome($$SELECT ovra.create_volume(NULL, 'loc', 'x', 'Text')$$);
SELECT pg_temp.outcome($$SELECT ovra.create_volume('v', NULL, 'x', 'Text')$$);
SELECT pg_temp.outcome($$SELECT ovra.create_volume('v', 'loc', 'x', NULL)$$);
SELECT pg_temp.outcome($$SELECT ovra.create_volume('v', 'nosuch', 'x', 'Text')$$);
-- Quotes in the server name or the path stay inside their literals.
SELECT pg_temp.outcome($$SELECT ovra.create_volume('v', 'x''); DROP TABLE t; --', 'x', 'Text')$$);
SELECT ovra.create_volume('quoted', 'loc', 'it''s'', ''x', 'Text');
SELECT ftoptions FROM pg_foreign_table WHERE ftrelid = 'quoted'::regclass;

-- What a volume is in the catalogue.
SELECT ovra.create_volume('docs', 'loc', 'a/b', 'Pdf');
SELECT c.relnamespace::regnamespace, ft.ftoptions FROM pg_foreign_table ft JOIN pg_class c ON c.oid = ft.ftrelid WHERE c.relname = 'docs';
SELECT * FROM ovra.list_volumes() WHERE volume = 'docs';
SELECT * FROM ovra.volumes WHERE volume = 'docs';
SELECT ovra.is_volume('public', 'docs'), ovra.is_volume('public', 'Docs'), ovra.is_volume('public', '"docs"'),
       ovra.get_volume_data_format('public', 'docs');
-- A foreign table without the marker or the data format, and one with a data format of no label.
CREATE FOREIGN TABLE plain_ft () SERVER loc OPTIONS (path 'x/');
CREATE FOREIGN TABLE odd_format () SERVER loc OPTIONS (table_type 'ovra-volume', data_format 'pdf');
CREATE TABLE t (id int);
SELECT name, ovra.is_volume('public', name) AS is_volume,
       pg_temp.outcome(format('SELECT ovra.get_volume_data_format(%L, %L)', 'public', name)) AS data_format,
       pg_temp.outcome(format('SELECT ovra.assert_is_volume(%L, %L)', 'public', name)) AS assert_is_volume,
       pg_temp.outcome(format('SELECT ovra.assert_is_not_volume(%L, %L)', 'public', name)) AS assert_is_not_volume
FROM (VALUES ('docs'), ('plain_ft'), ('odd_format'), ('t'), ('nosuch')) AS v(name);
SELECT pg_temp.outcome('SELECT ovra.assert_is_volume(NULL, ''docs'')');

-- Deleting: nothing, a table, a foreign table that is no volume, and a volume of another schema.
CREATE SCHEMA vol_other;
SELECT dravo.create_foreign_table('vol_other.docs', 'loc', 'a/b/', '{"table_type": "ovra-volume", "data_format": "Text"}');
SELECT ovra.delete_volume('nothing_here');
SELECT pg_temp.outcome($$SELECT ovra.delete_volume('t')$$);
SELECT ovra.delete_volume('plain_ft');
SELECT ovra.delete_volume('vol_other.docs');
SELECT n.nspname, c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
WHERE c.relname IN ('plain_ft', 'docs', 't') ORDER BY 1, 2;
-- A delete that is rolled back leaves the volume.
BEGIN;
SELECT ovra.delete_volume('public.docs');
SELECT ovra.is_volume('public', 'docs');
ROLLBACK;
SELECT ovra.is_volume('public', 'docs');

-- Listing: files at any depth with their sizes and times; empty objects and directories are no files.
SELECT pg_temp.sh(format($s$cd %s/volumes/a/b && printf hello > x.txt && printf '%%%%PDF-1' > sub/y.pdf && : > empty.txt &&
  touch -d '2024-05-01 12:34:56 UTC' x.txt && touch -d '2024-05-01 12:34:56.250 UTC' sub/y.pdf && mkdir -p none/deeper$s$, :'filesdir'));
SELECT * FROM ovra.list_volume_content('docs') ORDER BY file_name;
SELECT * FROM ovra.list_volume_content('public.docs') ORDER BY file_name;
-- A name that is no volume fails with the diagnostic form of the storage-location error.
SELECT name, pg_temp.outcome(format('SELECT count(*) FROM ovra.list_volume_content(%L)', name))
FROM (VALUES ('t'), ('nosuch'), ('vol_other.docs'), ('"docs"'), ('a.b.c')) AS v(name);
-- Without a current schema a bare name cannot be resolved; a qualified one still can.
SET search_path = no_such_schema;
SELECT pg_temp.outcome($$SELECT count(*) FROM ovra.list_volume_content('docs')$$);
SELECT pg_temp.outcome($$SELECT ovra.read_volume_file('docs', 'x.txt')::text$$);
SELECT count(*) FROM ovra.list_volume_content('public.docs');
RESET search_path;

-- Files: written, read back, replaced; "/" around a name changes nothing.
SELECT ovra.write_volume_data('docs', 'w/b.txt', 'first');
SELECT convert_from(ovra.read_volume_file('docs', 'w/b.txt'), 'UTF8');
SELECT ovra.write_volume_data('docs', 'w/b.txt', 'second, longer');
SELECT name, convert_from(ovra.read_volume_file('docs', name), 'UTF8')
FROM (VALUES ('w/b.txt'), ('/w/b.txt'), ('w/b.txt/'), ('/w/b.txt/')) AS t(name);
-- Names that are no object path are refused for reads and writes alike, and nothing is written.
SELECT replace(name, E'\x01', '<01>') AS name,
       pg_temp.outcome(format('SELECT ovra.read_volume_file(%L, %L)::text', 'docs', name)) AS read,
       pg_temp.outcome(format('SELECT ovra.write_volume_data(%L, %L, %L)', 'docs', name, 'x')) AS write
FROM (VALUES ('w//b.txt'), ('../volumes_reader/a/b/x.txt'), ('w/./b.txt'), (E'w/\x01.txt'), ('..')) AS t(name);
SELECT file_name FROM ovra.list_volume_content('docs') ORDER BY 1;
-- A missing file, an absolute path (inside the volume all the same) and a name too long for the
-- file system.
SELECT replace(pg_temp.outcome(format('SELECT ovra.read_volume_file(%L, %L)::text', 'docs', name)), repeat('n', 300), '<300 n>')
FROM (VALUES ('missing.txt'), ('/etc/passwd'), (repeat('n', 300))) AS t(name);
-- An empty file is written and read back, but not listed.
SELECT ovra.write_volume_data('docs', 'w/empty.bin', '');
SELECT ovra.read_volume_file('docs', 'w/empty.bin');
SELECT count(*) FROM ovra.list_volume_content('docs') WHERE file_name = 'w/empty.bin';
-- Writes and deletes are not undone by a rollback.
BEGIN;
SELECT ovra.write_volume_data('docs', 'w/kept.txt', 'kept');
SELECT ovra.delete_volume_file('docs', 'w/b.txt');
ROLLBACK;
SELECT convert_from(ovra.read_volume_file('docs', 'w/kept.txt'), 'UTF8');
SELECT pg_temp.outcome($$SELECT ovra.read_volume_file('docs', 'w/b.txt')::text$$);
SELECT pg_temp.outcome($$SELECT ovra.delete_volume_file('docs', 'w/b.txt')$$);
-- 40 MB go in and come back whole.
SELECT ovra.write_volume_data('docs', 'big.bin', convert_to(repeat('0123456789', 4 * 1024 * 1024), 'UTF8'));
SELECT length(ovra.read_volume_file('docs', 'big.bin')) AS bytes,
       md5(ovra.read_volume_file('docs', 'big.bin')) = md5(repeat('0123456789', 4 * 1024 * 1024)) AS same;
SELECT size FROM ovra.list_volume_content('docs') WHERE file_name = 'big.bin';
SELECT ovra.delete_volume_file('docs', 'big.bin');
-- A FIFO in the volume is refused at once instead of holding the read until a writer comes.
SELECT pg_temp.sh(format('mkfifo %s/volumes/a/b/fifo', :'filesdir'));
SELECT pg_temp.outcome($$SELECT ovra.read_volume_file('docs', 'fifo')::text$$);
SELECT count(*) FROM ovra.list_volume_content('docs') WHERE file_name = 'fifo';
-- NULL arguments give NULL.
SELECT ovra.read_volume_file('docs', NULL) IS NULL, ovra.write_volume_data(NULL, 'x', 'y') IS NULL;
-- A volume dropped between calls is no volume any more.
SELECT ovra.create_volume('gone', 'loc', 'a/b', 'Text');
SELECT length(ovra.read_volume_file('gone', 'x.txt'));
SELECT ovra.delete_volume('gone');
SELECT pg_temp.outcome($$SELECT ovra.read_volume_file('gone', 'x.txt')::text$$);
SELECT pg_temp.outcome($$SELECT ovra.write_volume_data('public.t', 'x.txt', 'x')$$);

-- A volume whose path climbs out of its storage location stays confined to the allowed roots.
SELECT ovra.create_volume('climb', 'loc', '../../../../../..', 'Text');
SELECT name, pg_temp.outcome(format('SELECT length(ovra.read_volume_file(%L, %L))', 'climb', name))
FROM (VALUES ('etc/passwd'), ('/etc/passwd')) AS t(name);
SELECT pg_temp.outcome($$SELECT count(*) FROM ovra.list_volume_content('climb')$$);
SELECT ovra.delete_volume('climb');

-- A memory volume forgets its files between calls: every call builds a new, empty store.
CREATE SERVER mem FOREIGN DATA WRAPPER dravo OPTIONS (url 'memory:///');
SELECT ovra.create_volume('mvol', 'mem', NULL, 'Text');
SELECT ovra.write_volume_data('mvol', 'k.txt', 'gone');
SELECT pg_temp.outcome($$SELECT ovra.read_volume_file('mvol', 'k.txt')::text$$);

-- The pipelines' access: batches of the listing, batch reads, whole reads.
SELECT batch, entries FROM ovra_test.volume_list_batches('public', 'docs', 2);
SELECT batch, entries FROM ovra_test.volume_list_batches('public', 'docs', 2147483647);
SELECT pg_temp.outcome($$SELECT count(*) FROM ovra_test.volume_list_batches('public', 'docs', 0)$$);
SELECT file_name, convert_from(content, 'UTF8') FROM ovra_test.volume_read_batch('public', 'docs', ARRAY['x.txt', '/x.txt', 'sub/y.pdf']) ORDER BY 1;
SELECT pg_temp.outcome($$SELECT count(*) FROM ovra_test.volume_read_batch('public', 'docs', ARRAY['x.txt', 'missing'])$$);
SELECT pg_temp.outcome($$SELECT count(*) FROM ovra_test.volume_read_batch('public', 'docs', ARRAY['x.txt', 'a//b'])$$);
SELECT file_name, length(content) FROM ovra_test.volume_read_all('public', 'docs') ORDER BY 1;
SELECT pg_temp.outcome($$SELECT count(*) FROM ovra_test.volume_read_all('public', 't')$$);
-- A volume larger than one full read may hold is refused before anything is read (a sparse file).
SELECT pg_temp.sh(format('truncate -s 3G %s/volumes/a/b/huge.bin', :'filesdir'));
SELECT pg_temp.outcome($$SELECT count(*) FROM ovra_test.volume_read_all('public', 'docs')$$);
SELECT ovra.delete_volume_file('docs', 'huge.bin');
-- A local file larger than one object may be is refused by its size, before a byte is read.
SELECT pg_temp.sh(format('truncate -s 1100M %s/volumes/a/b/large.bin', :'filesdir'));
SELECT pg_temp.outcome($$SELECT length(ovra.read_volume_file('docs', 'large.bin'))::text$$);
SELECT pg_temp.outcome($$SELECT count(*) FROM ovra_test.volume_read_batch('public', 'docs', ARRAY['large.bin'])$$);
SELECT ovra.delete_volume_file('docs', 'large.bin');

-- Privileges: SELECT to list and read, INSERT to write, DELETE to delete, each with the role's own
-- user mapping.
CREATE ROLE regress_volumes_none IN ROLE ovra_users;
CREATE ROLE regress_volumes_reader IN ROLE ovra_users;
CREATE ROLE regress_volumes_writer IN ROLE ovra_users;
CREATE ROLE regress_volumes_deleter IN ROLE ovra_users;
GRANT USAGE ON SCHEMA ovra_test TO regress_volumes_none, regress_volumes_reader, regress_volumes_writer, regress_volumes_deleter;
GRANT EXECUTE ON ALL FUNCTIONS IN SCHEMA ovra_test TO regress_volumes_none, regress_volumes_reader;
GRANT SELECT ON docs TO regress_volumes_reader;
GRANT INSERT ON docs TO regress_volumes_writer;
GRANT DELETE ON docs TO regress_volumes_deleter;
-- The options of a role's own mapping are visible to it only with USAGE on the server.
GRANT USAGE ON FOREIGN SERVER loc TO regress_volumes_reader;
SELECT format('file://%s/volumes_reader/', :'filesdir') AS reader_url \gset
CREATE USER MAPPING FOR regress_volumes_reader SERVER loc OPTIONS (url :'reader_url');
SELECT pg_temp.sh(format('printf reader > %s/volumes_reader/a/b/x.txt', :'filesdir'));
SELECT role, pg_temp.as_role(role, statement)
FROM (VALUES
  ('regress_volumes_none', $$SELECT count(*) FROM ovra.list_volume_content('public.docs')$$),
  ('regress_volumes_none', $$SELECT ovra.read_volume_file('public.docs', 'x.txt')::text$$),
  ('regress_volumes_none', $$SELECT ovra.write_volume_data('public.docs', 'w/none.txt', 'x')$$),
  ('regress_volumes_none', $$SELECT ovra.delete_volume_file('public.docs', 'x.txt')$$),
  ('regress_volumes_none', $$SELECT count(*) FROM ovra_test.volume_read_all('public', 'docs')$$),
  ('regress_volumes_none', $$SELECT count(*) FROM ovra_test.volume_list_batches('public', 'docs', 10)$$),
  ('regress_volumes_reader', $$SELECT string_agg(file_name, ',' ORDER BY file_name) FROM ovra.list_volume_content('public.docs')$$),
  ('regress_volumes_reader', $$SELECT convert_from(ovra.read_volume_file('public.docs', 'x.txt'), 'UTF8')$$),
  ('regress_volumes_reader', $$SELECT string_agg(file_name, ',' ORDER BY file_name) FROM ovra_test.volume_read_all('public', 'docs')$$),
  ('regress_volumes_reader', $$SELECT ovra.write_volume_data('public.docs', 'w/reader.txt', 'x')$$),
  ('regress_volumes_writer', $$SELECT ovra.write_volume_data('public.docs', 'w/writer.txt', 'by writer')$$),
  ('regress_volumes_writer', $$SELECT ovra.read_volume_file('public.docs', 'w/writer.txt')::text$$),
  ('regress_volumes_writer', $$SELECT ovra.delete_volume_file('public.docs', 'w/writer.txt')$$),
  ('regress_volumes_deleter', $$SELECT ovra.delete_volume_file('public.docs', 'w/writer.txt')$$),
  ('regress_volumes_deleter', $$SELECT ovra.delete_volume('public.docs')$$)) AS t(role, statement);
SELECT convert_from(ovra.read_volume_file('docs', 'x.txt'), 'UTF8');
SELECT pg_temp.outcome($$SELECT ovra.read_volume_file('docs', 'w/writer.txt')::text$$);

-- Clean up.
DROP USER MAPPING FOR regress_volumes_reader SERVER loc;
DROP OWNED BY regress_volumes_none, regress_volumes_reader, regress_volumes_writer, regress_volumes_deleter;
DROP ROLE regress_volumes_none, regress_volumes_reader, regress_volumes_writer, regress_volumes_deleter;
DROP SCHEMA vol_other CASCADE;
DROP SERVER loc CASCADE;
DROP SERVER mem CASCADE;
DROP TABLE t;
SELECT pg_temp.sh(format('rm -rf %1$s/volumes %1$s/volumes_reader', :'filesdir'));
RESET dravo.allowed_local_fs_paths;
