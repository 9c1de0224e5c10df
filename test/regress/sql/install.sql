-- The install script's frame: encoding check, rights of ovra_users, removed-entity stubs and the
-- owner-role guard.
\set regress_db :DBNAME
\set SHOW_CONTEXT never

-- A database that is not UTF-8 refuses the extension and keeps nothing of it.
CREATE DATABASE ovra_latin1 ENCODING 'LATIN1' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0;
\c ovra_latin1
CREATE EXTENSION ovra CASCADE;
SELECT nspname FROM pg_namespace WHERE nspname LIKE 'ovra%';
\c :regress_db
DROP DATABASE ovra_latin1;

-- An existing role ovra_users is reused and receives the grants.
DO $$ BEGIN CREATE ROLE ovra_users; EXCEPTION WHEN duplicate_object THEN NULL; END $$;
CREATE DATABASE ovra_install;
\c ovra_install
CREATE EXTENSION ovra CASCADE;
CREATE EXTENSION ovra_test;
CREATE ROLE ovra_outsider;
CREATE ROLE ovra_member IN ROLE ovra_users;

-- Routines of both schemas: members may run them but the reader of MCP servers' headers, nobody
-- else may (the owner guard is a trigger function and keeps the default).
SELECT n.nspname, count(*) > 0 AS has_routines,
       string_agg(p.proname, ', ') FILTER (WHERE NOT has_function_privilege('ovra_member', p.oid, 'EXECUTE')) AS member_may_not,
       string_agg(p.proname, ', ') FILTER (WHERE has_function_privilege('ovra_outsider', p.oid, 'EXECUTE')) AS outsider_may
FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace
WHERE n.nspname IN ('ovra', 'ovra_internal')
GROUP BY n.nspname ORDER BY n.nspname;
SELECT has_function_privilege('ovra_member', 'ovra.decode_text(text, text, json)', 'EXECUTE') AS decode_text,
       has_function_privilege('ovra_outsider', 'ovra.decode_text_batch(text, text[], json)', 'EXECUTE') AS outsider_batch;
SELECT has_schema_privilege('ovra_member', 'ovra', 'USAGE') AS ovra,
       has_schema_privilege('ovra_member', 'ovra_internal', 'USAGE') AS ovra_internal,
       has_schema_privilege('pg_monitor', 'ovra', 'USAGE') AS monitor;
-- Every view of ovra is readable by members, none by outsiders.
SELECT count(*) AS views,
       count(*) FILTER (WHERE has_table_privilege('ovra_member', c.oid, 'SELECT, INSERT, UPDATE, DELETE')) AS member_full,
       count(*) FILTER (WHERE has_table_privilege('ovra_outsider', c.oid, 'SELECT')) AS outsider_read
FROM pg_class c WHERE c.relnamespace = 'ovra'::regnamespace AND c.relkind = 'v';
SELECT * FROM ovra.volumes;

-- Every SQL routine pins its search_path, but those that resolve names the way their caller would.
SELECT p.oid::regprocedure AS unpinned
FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace
WHERE n.nspname IN ('ovra', 'ovra_internal')
  AND p.prolang <> (SELECT oid FROM pg_language WHERE lanname = 'c')
  AND NOT EXISTS (SELECT 1 FROM unnest(p.proconfig) c WHERE c LIKE 'search_path=%')
ORDER BY p.oid::regprocedure::text;

-- An outsider is refused before any stub's message.
SET ROLE ovra_outsider;
SELECT ovra.delete_retriever('x');
RESET ROLE;

-- Every removed function and view fails with the message that names its replacement.
CREATE TEMP TABLE removed_call (stmt text);
INSERT INTO removed_call VALUES
  ($$SELECT count(*) FROM ovra.retrievers$$),
  ($$SELECT count(*) FROM ovra.knowledge_base_registry_source_table$$),
  ($$SELECT count(*) FROM ovra.knowledge_base_registry_source_volume$$),
  ($$SELECT count(*) FROM ovra.preps$$),
  ($$SELECT count(*) FROM ovra.preparers$$),
  ($$SELECT count(*) FROM ovra.preparer_registry$$),
  ($$SELECT count(*) FROM ovra.preparer_registry_source_table$$),
  ($$SELECT * FROM ovra.preparer_registry_source_volume$$),
  ($$SELECT ovra.delete_retriever('r1')$$),
  ($$SELECT ovra.set_retriever_auto_processing('r1', 'Live')$$),
  ($$SELECT ovra.enable_auto_embedding_for_table('r1')$$),
  ($$SELECT ovra.disable_auto_embedding_for_table(retriever_name => 'r1')$$),
  ($$SELECT ovra.set_auto_knowledge_base('kb', 'Background', batch_size => 5)$$),
  ($$SELECT ovra.bulk_embedding('kb')$$),
  ($$SELECT * FROM ovra.knowledge_base_stat('kb')$$),
  ($$SELECT ovra.delete_preparer('p')$$),
  ($$SELECT ovra.set_preparer_auto_processing('p', 'Disabled')$$),
  ($$SELECT ovra.set_auto_preparer('p', 'Live')$$),
  ($$SELECT ovra.bulk_data_preparation('p', true)$$),
  ($$SELECT ovra.create_table_knowledge_base('kb', 'm', 'docs', 'body', 'Text')$$),
  ($$SELECT ovra.create_volume_knowledge_base('kb', 'm', 'vol')$$),
  ($$SELECT ovra.create_retriever_for_table('kb', 'm', 'docs', 'body', 'Text', source_key_column => 'doc_id')$$),
  ($$SELECT ovra.create_retriever_for_volume('kb', 'm', 'vol')$$),
  ($$SELECT ovra.create_table_preparer('p', 'ChunkText', 'docs', 'body', 'chunks', options => '{"chunk_size": 10}')$$),
  ($$SELECT ovra.create_volume_preparer('p', 'ParsePdf', 'vol', 'pages')$$),
  ($$SELECT ovra.create_preparer_for_table('p', 'ChunkText', 'docs', 'body', 'chunks', 'chunk')$$),
  ($$SELECT ovra.create_preparer_for_volume('p', 'ParsePdf', 'vol', 'pages', 'page', options => NULL)$$),
  ($$SELECT ovra.create_table_knowledge_base(repeat('n', 51), 'm', 'docs', 'body', 'Text')$$);
SELECT e.state, e.message, e.hint FROM removed_call, LATERAL ovra_test.error_fields(stmt) e;

-- The owner-role guard, on a table with an owner_role column.
CREATE ROLE ovra_alice;
CREATE ROLE ovra_bob;
CREATE TABLE guarded (id int PRIMARY KEY, owner_role text NOT NULL);
CREATE TRIGGER guard BEFORE INSERT OR DELETE OR UPDATE ON guarded
  FOR EACH ROW EXECUTE FUNCTION ovra.protect_owner_role();
GRANT ALL ON guarded TO ovra_alice, ovra_bob;
SET SESSION AUTHORIZATION ovra_alice;
INSERT INTO guarded VALUES (1, 'ovra_bob');
INSERT INTO guarded VALUES (1, 'ovra_alice');
UPDATE guarded SET owner_role = 'ovra_bob' WHERE id = 1;
UPDATE guarded SET id = 2 WHERE id = 1;
SET SESSION AUTHORIZATION ovra_bob;
UPDATE guarded SET id = 3 WHERE id = 2;
DELETE FROM guarded WHERE id = 2;
RESET SESSION AUTHORIZATION;
UPDATE guarded SET owner_role = 'ovra_bob' WHERE id = 2;
DELETE FROM guarded WHERE id = 2;
SELECT count(*) FROM guarded;

\c :regress_db
-- FORCE: the root worker may have started the database's dispatcher.
DROP DATABASE ovra_install WITH (FORCE);
DROP ROLE ovra_outsider, ovra_member, ovra_alice, ovra_bob;
