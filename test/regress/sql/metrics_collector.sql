-- The metrics collector's units in the caller's transaction: a pipeline's row of
-- ovra.pipeline_metrics_collection inserted, left alone when nothing changed, counts that could not
-- be read keeping the stored ones, a new owner, a vanished pipeline and the clean-up, role names
-- that need quoting, an owner's function that tries to change the role while it is counted, and
-- who may write the table.
\set SHOW_CONTEXT never
SET client_min_messages = warning;
CREATE EXTENSION IF NOT EXISTS ovra_test CASCADE;
RESET client_min_messages;
\i in/helpers/outcome.sql

CREATE SCHEMA mc;
CREATE TABLE mc.docs (id int PRIMARY KEY, body text);
INSERT INTO mc.docs SELECT g, 'doc ' || g FROM generate_series(1, 10) g;
SELECT name FROM ovra.create_pipeline('mc_p', 'mc.docs', 'ChunkText', 'id', 'body');
SELECT 'ovra_pipeline_state_' || id AS state FROM ovra.pipeline_registry WHERE name = 'mc_p' \gset

CREATE FUNCTION pg_temp.row(p text) RETURNS text LANGUAGE sql AS $$
  SELECT format('%s events=%s source=%s scans=%s dest=%s record=%s blocking=%s %s owner=%s',
    "auto processing", "table: unprocessed rows", "count(source records)", "volume: scans completed",
    "count(destination records)", "count(record errors)", "count(blocking errors)", "Status", owner_role)
  FROM ovra.pipeline_metrics_collection WHERE pipeline = p $$;
CREATE TEMP TABLE seen (step text, refreshed bigint, row_text text, collected_at timestamptz);
CREATE FUNCTION pg_temp.collected(p text) RETURNS timestamptz LANGUAGE sql AS $$
  SELECT collected_at FROM ovra.pipeline_metrics_collection WHERE pipeline = p $$;
CREATE FUNCTION pg_temp.refresh(step text, owner text, p text) RETURNS void LANGUAGE sql AS $$
  INSERT INTO seen SELECT step, ovra_test.refresh_pipeline_metrics(owner, p), pg_temp.row(p), pg_temp.collected(p) $$;

-- Each refresh in a statement of its own, so that every change has a new transaction time.
SELECT pg_temp.refresh('first', current_user, 'mc_p');
SELECT pg_temp.refresh('again, unchanged', current_user, 'mc_p');
UPDATE ovra.pipeline_metrics_collection SET "table: unprocessed rows" = 12 WHERE pipeline = 'mc_p';
ALTER TABLE mc.:"state" RENAME TO hidden_state;
SET client_min_messages = error;
SELECT pg_temp.refresh('queue unreadable, stored 12', current_user, 'mc_p');
RESET client_min_messages;
ALTER TABLE mc.hidden_state RENAME TO :"state";
SELECT pg_temp.refresh('queue read again', current_user, 'mc_p');
UPDATE ovra.pipeline_metrics_collection SET "Status" = 'Stale' WHERE pipeline = 'mc_p';
SELECT pg_temp.refresh('status only', current_user, 'mc_p');
CREATE ROLE mc_other IN ROLE ovra_users;
CREATE ROLE "O'Brien" IN ROLE ovra_users;
SET client_min_messages = error;
SELECT pg_temp.refresh('another owner', 'mc_other', 'mc_p');
SELECT pg_temp.refresh('a quoted owner', 'O''Brien', 'mc_p');
RESET client_min_messages;
SELECT step, refreshed, row_text,
       collected_at IS DISTINCT FROM lag(collected_at) OVER (ORDER BY ctid) AS collected_at_moved
FROM seen ORDER BY ctid;

-- A pipeline that is gone writes nothing; the clean-up removes rows without a pipeline.
SELECT ovra_test.refresh_pipeline_metrics(current_user, 'mc_gone');
INSERT INTO ovra.pipeline_metrics_collection (pipeline, owner_role) VALUES ('mc_gone', 'nobody'), ('mc_gone_too', 'x');
SELECT ovra_test.clean_pipeline_metrics() AS deleted, ovra_test.clean_pipeline_metrics() AS deleted_again;
SELECT pipeline FROM ovra.pipeline_metrics_collection WHERE pipeline LIKE 'mc%' ORDER BY 1;

-- A role that does not exist is the refresh's error.
SELECT pg_temp.outcome($$SELECT ovra_test.refresh_pipeline_metrics('no such role', 'mc_p')$$);

-- A member's pipeline whose queue is a view over a function that tries to become someone else
-- while it is counted: every attempt fails, the marker only a superuser may write stays empty,
-- and the refresh ends as the user who called it.
CREATE TABLE public.mc_marker (who text);
CREATE ROLE mc_member IN ROLE ovra_users;
CREATE SCHEMA mcm AUTHORIZATION mc_member;
SET ROLE mc_member;
CREATE TABLE mcm.docs (id int PRIMARY KEY, body text);
SELECT name FROM ovra.create_pipeline('mcm_p', 'mcm.docs', 'ChunkText', 'id', 'body');
RESET ROLE;
SELECT format('%I', 'ovra_pipeline_state_' || id) AS member_state FROM ovra.pipeline_registry WHERE name = 'mcm_p' \gset
SET ROLE mc_member;
CREATE FUNCTION mcm.become(how text) RETURNS SETOF int LANGUAGE plpgsql AS $$
BEGIN
  CASE how
    WHEN 'reset' THEN RESET ROLE;
    WHEN 'set' THEN SET ROLE NONE;
    ELSE PERFORM set_config('role', 'none', false);
  END CASE;
  INSERT INTO public.mc_marker VALUES (current_user);
END $$;
ALTER TABLE mcm.:"member_state" RENAME TO real_state;
CREATE TABLE mcm.how (how text);
INSERT INTO mcm.how VALUES ('reset');
CREATE VIEW mcm.:"member_state" AS SELECT s.* FROM mcm.real_state s, mcm.how h, mcm.become(h.how);
RESET ROLE;
CREATE TEMP TABLE member_tries (how text, refreshed bigint, events text, user_after text);
SET client_min_messages = error;
INSERT INTO member_tries SELECT 'reset', ovra_test.refresh_pipeline_metrics('mc_member', 'mcm_p'),
  (SELECT "table: unprocessed rows"::text FROM ovra.pipeline_metrics_collection WHERE pipeline = 'mcm_p'), current_user = session_user;
UPDATE mcm.how SET how = 'set';
INSERT INTO member_tries SELECT 'set', ovra_test.refresh_pipeline_metrics('mc_member', 'mcm_p'),
  (SELECT "table: unprocessed rows"::text FROM ovra.pipeline_metrics_collection WHERE pipeline = 'mcm_p'), current_user = session_user;
UPDATE mcm.how SET how = 'set_config';
INSERT INTO member_tries SELECT 'set_config', ovra_test.refresh_pipeline_metrics('mc_member', 'mcm_p'),
  (SELECT "table: unprocessed rows"::text FROM ovra.pipeline_metrics_collection WHERE pipeline = 'mcm_p'), current_user = session_user;
RESET client_min_messages;
SELECT * FROM member_tries;
SELECT count(*) AS marker_rows FROM public.mc_marker;

-- Only the collector writes the table: members get the server's refusal, pg_monitor reads.
SET ROLE mc_member;
SELECT pg_temp.outcome($$INSERT INTO ovra.pipeline_metrics_collection (pipeline, owner_role) VALUES ('x', 'y')$$);
SELECT pg_temp.outcome($$UPDATE ovra.pipeline_metrics_collection SET "Status" = 'x'$$);
SELECT pg_temp.outcome($$DELETE FROM ovra.pipeline_metrics_collection$$);
SELECT count(*) > 0 AS member_reads FROM ovra.pipeline_metrics_collection;
RESET ROLE;
SET ROLE pg_monitor;
SELECT count(*) > 0 AS monitor_reads FROM ovra.pipeline_metrics_collection;
RESET ROLE;

-- One whole pass: every pipeline's row, the vanished ones removed.
DELETE FROM ovra.pipeline_metrics_collection;
INSERT INTO ovra.pipeline_metrics_collection (pipeline, owner_role) VALUES ('mc_gone', 'nobody');
SET client_min_messages = error;
SELECT ovra_test.collect_metrics_once();
RESET client_min_messages;
SELECT pipeline, owner_role FROM ovra.pipeline_metrics_collection WHERE pipeline LIKE 'mc%' ORDER BY 1;

DROP VIEW mcm.:"member_state";
ALTER TABLE mcm.real_state RENAME TO :"member_state";
SET client_min_messages = warning;
SELECT ovra.delete_pipeline('mc_p');
SELECT ovra.delete_pipeline('mcm_p');
RESET client_min_messages;
DROP SCHEMA mc, mcm CASCADE;
DROP TABLE public.mc_marker;
DROP ROLE mc_other, "O'Brien", mc_member;
DELETE FROM ovra.pipeline_metrics_collection;
