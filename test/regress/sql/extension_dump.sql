-- The tables whose rows pg_dump dumps with the database, and the sequences whose positions it
-- keeps: everything users make in the extension's own tables, so that a restore brings back the
-- pipelines, knowledge bases, semantic knowledge bases, tools and agents and new rows take new ids.
SET client_min_messages = warning;
CREATE EXTENSION IF NOT EXISTS ovra CASCADE;
RESET client_min_messages;
SELECT c.relname COLLATE "C" AS relation, c.relkind, coalesce(nullif(f.condition, ''), '-') AS condition
FROM pg_extension e,
     unnest(e.extconfig, e.extcondition) AS f(oid, condition)
     JOIN pg_class c ON c.oid = f.oid
WHERE e.extname = 'ovra'
ORDER BY c.relkind, 1;
-- No table of the extension that users write is left out, but the collected metrics.
SELECT c.relname COLLATE "C" AS not_dumped
FROM pg_depend d JOIN pg_class c ON c.oid = d.objid
WHERE d.classid = 'pg_class'::regclass AND d.deptype = 'e' AND c.relkind = 'r'
  AND d.refobjid = (SELECT oid FROM pg_extension WHERE extname = 'ovra')
  AND c.oid <> ALL ((SELECT extconfig FROM pg_extension WHERE extname = 'ovra')::oid[])
ORDER BY 1;

-- The trigger functions a pipeline generates are bound to the extension: DROP EXTENSION ... CASCADE
-- takes them and their triggers along (a plain DROP refuses), and pg_dump writes the binding. In a
-- database of its own, so that the extension can go.
\set regress_db :DBNAME
CREATE DATABASE ovra_extension_drop;
\c ovra_extension_drop
SET client_min_messages = warning;
CREATE EXTENSION ovra CASCADE;
CREATE TABLE live_docs (id int PRIMARY KEY, body text);
CREATE TABLE queued_docs (id int PRIMARY KEY, body text);
SELECT count(*) FROM (
  SELECT ovra.create_pipeline('live_docs', 'live_docs', 'KnowledgeBase', 'id', 'body', auto_processing => 'Live',
    step_1_options => '{"model": "dummy", "data_format": "Text"}')
  UNION ALL
  SELECT ovra.create_pipeline('queued_docs', 'queued_docs', 'KnowledgeBase', 'id', 'body', auto_processing => 'Background',
    step_1_options => '{"model": "dummy", "data_format": "Text"}')) p;
RESET client_min_messages;
SELECT p.proname COLLATE "C" AS function, d.deptype
FROM pg_proc p JOIN pg_depend d ON d.classid = 'pg_proc'::regclass AND d.objid = p.oid
  AND d.refclassid = 'pg_extension'::regclass AND d.refobjid = (SELECT oid FROM pg_extension WHERE extname = 'ovra')
WHERE p.pronamespace = 'public'::regnamespace
ORDER BY 1;
\set VERBOSITY terse
DROP EXTENSION ovra;
\set VERBOSITY default
SET client_min_messages = warning;
DROP EXTENSION ovra CASCADE;
RESET client_min_messages;
SELECT (SELECT count(*) FROM pg_proc WHERE pronamespace = 'public'::regnamespace AND proname LIKE 'pipeline%') AS functions,
       (SELECT count(*) FROM pg_trigger WHERE NOT tgisinternal) AS triggers;
-- The tables take writes again.
INSERT INTO live_docs VALUES (1, 'a');
INSERT INTO queued_docs VALUES (1, 'a');
\c :regress_db
DROP DATABASE ovra_extension_drop WITH (FORCE);
