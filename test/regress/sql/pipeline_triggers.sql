-- Auto-processing artifacts through the test build, on registry rows written by hand: the
-- Background and Live trigger functions and triggers on a table source, the queueing of existing
-- keys, and what a member without rights can do with them.
\set regress_db :DBNAME
\set SHOW_CONTEXT never
CREATE DATABASE ovra_pipeline_triggers;
\c ovra_pipeline_triggers
SET client_min_messages = warning;
CREATE EXTENSION ovra_test CASCADE;
RESET client_min_messages;
\i in/helpers/outcome.sql

CREATE ROLE regress_trig_owner IN ROLE ovra_users;
CREATE ROLE regress_trig_member IN ROLE ovra_users;
GRANT CREATE ON SCHEMA public TO regress_trig_owner, regress_trig_member;
GRANT USAGE ON SCHEMA ovra_test TO regress_trig_owner;
SET ROLE regress_trig_owner;
-- No key constraint: a NULL key can be written.
CREATE TABLE public.docs (id bigint, body text);
CREATE TABLE public.docs_bin (id int, raw bytea);
GRANT SELECT, INSERT, UPDATE, DELETE ON public.docs, public.docs_bin TO regress_trig_member;
RESET ROLE;

CREATE FUNCTION pg_temp.add_pipeline(p_id int, p_name text, p_table text DEFAULT 'docs', p_data text DEFAULT 'body',
                                     p_key text DEFAULT 'id', p_source_type ovra.PipelineSourceType DEFAULT 'Table',
                                     p_dest_type ovra.PipelineDestinationType DEFAULT 'Table') RETURNS int
LANGUAGE sql AS $$
  INSERT INTO ovra.pipeline_registry (id, name, batch_size, background_sync_interval, owner_role, source_type,
                                      source_schema, source, source_key_column, source_data_column,
                                      destination_type, destination_schema, destination, destination_key_column,
                                      destination_data_column)
  OVERRIDING SYSTEM VALUE
  VALUES (p_id, p_name, 100, '30 seconds', 'regress_trig_owner', p_source_type, 'public', p_table,
          CASE WHEN p_source_type = 'Table' THEN p_key END, CASE WHEN p_source_type = 'Table' THEN p_data END,
          p_dest_type, 'public', 'pipeline_' || p_name,
          CASE WHEN p_dest_type = 'Table' THEN 'source_id' END, CASE WHEN p_dest_type = 'Table' THEN 'value' END)
  RETURNING id
$$;
-- The state table and error log of a pipeline, made by its owner as creation does.
CREATE FUNCTION pg_temp.add_tables(p_id int) RETURNS void LANGUAGE plpgsql AS $$
BEGIN
  SET LOCAL ROLE regress_trig_owner;
  PERFORM ovra_test.pipeline_create_state_table(p_id);
  PERFORM ovra_test.pipeline_create_error_log_table(p_id);
  -- What the destination holds is queued too: a stand-in for the destination table.
  EXECUTE (SELECT format('CREATE TABLE IF NOT EXISTS public.%I (source_id text)', destination)
           FROM ovra.pipeline_registry WHERE id = p_id AND destination_type = 'Table');
END $$;
CREATE FUNCTION pg_temp.artifacts(p_table regclass) RETURNS TABLE (trigger_name name, function_name regproc, owner regrole)
LANGUAGE sql AS $$
  SELECT t.tgname, t.tgfoid::regproc, p.proowner::regrole FROM pg_trigger t JOIN pg_proc p ON p.oid = t.tgfoid
  WHERE t.tgrelid = p_table AND NOT t.tgisinternal ORDER BY 1
$$;
-- The queue in the order written (or by key, for the set one statement queued), then emptied.
CREATE FUNCTION pg_temp.queued(p_id int, by_key boolean DEFAULT false) RETURNS text LANGUAGE plpgsql AS $$
DECLARE result text;
BEGIN
  EXECUTE format('SELECT string_agg(coalesce(source_id, ''NULL''), '','' ORDER BY %s) FROM public.%I',
                 CASE WHEN by_key THEN 'source_id' ELSE 'state_id' END, 'ovra_pipeline_state_' || p_id) INTO result;
  EXECUTE format('TRUNCATE public.%I', 'ovra_pipeline_state_' || p_id);
  RETURN coalesce(result, '');
END $$;

-- Background on public.docs: existing non-NULL keys queued once (a key in the error log not at
-- all), the function handed to the owner and closed to PUBLIC, the mode recorded.
INSERT INTO public.docs VALUES (1, 'one'), (2, 'two'), (NULL, 'no key'), (3, 'failed');
SELECT pg_temp.add_pipeline(7, 'docs');
SELECT pg_temp.add_tables(7);
INSERT INTO public.pipeline_docs_errors (source_id, pipeline_step, step_operation, error_message)
  VALUES ('3', 1, 'ChunkText', 'failed before');
-- The runtime-state row a pipeline of that name already has is kept as it is.
INSERT INTO ovra.pipeline_runtime_state (name, current_run_id) VALUES ('docs', 42);
SELECT ovra_test.pipeline_create_auto_processing(7, 'Background');
SELECT name, current_run_id FROM ovra.pipeline_runtime_state;
SELECT * FROM pg_temp.artifacts('public.docs');
SELECT has_function_privilege('public', 'public.pipeline_background_handler_7()', 'EXECUTE') AS public_may_execute,
       has_function_privilege('regress_trig_owner', 'public.pipeline_background_handler_7()', 'EXECUTE') AS owner_may;
SELECT pg_get_triggerdef(oid) FROM pg_trigger WHERE tgname = 'ovra_pipeline_background_7';
SELECT auto_processing FROM ovra.pipeline_registry WHERE id = 7;
SELECT pg_temp.queued(7, true) AS existing_keys;
-- Setting Background again queues only what is not queued yet.
INSERT INTO public.ovra_pipeline_state_7 (source_id) VALUES ('1');
SELECT ovra_test.pipeline_set_auto_processing_mode(7, 'Background');
SELECT pg_temp.queued(7, true) AS requeued;

-- Writes, by a member who may not write the state table: each row queues through the owner's
-- rights. An update queues the new key, and the old one when it changed; a delete the old key.
SET ROLE regress_trig_member;
SELECT pg_temp.outcome('INSERT INTO public.ovra_pipeline_state_7 (source_id) VALUES (''x'')') AS direct_queueing;
INSERT INTO public.docs VALUES (10, 'ten');
INSERT INTO public.docs VALUES (NULL, 'no key');
RESET ROLE;
SELECT pg_temp.queued(7) AS inserts;
SET ROLE regress_trig_member;
UPDATE public.docs SET body = 'one again' WHERE id = 1;
RESET ROLE;
SELECT pg_temp.queued(7) AS same_key;
SET ROLE regress_trig_member;
UPDATE public.docs SET id = 20 WHERE id = 2;
RESET ROLE;
SELECT pg_temp.queued(7) AS changed_key;
SET ROLE regress_trig_member;
DELETE FROM public.docs WHERE id = 20;
RESET ROLE;
SELECT pg_temp.queued(7) AS deleted;
-- TRUNCATE fires nothing.
BEGIN;
TRUNCATE public.docs;
SELECT pg_temp.queued(7) AS truncated;
ROLLBACK;

-- Attacks by a member: the handler cannot be called, nor attached to a table of the member's; a
-- superuser who attaches it elsewhere meets its check of the table.
SET ROLE regress_trig_member;
SELECT pg_temp.outcome('SELECT public.pipeline_background_handler_7()') AS called;
CREATE TABLE public.mine (id bigint, body text);
SELECT pg_temp.outcome('CREATE TRIGGER steal AFTER INSERT ON public.mine FOR EACH ROW
                        EXECUTE FUNCTION public.pipeline_background_handler_7()') AS attached;
RESET ROLE;
CREATE TRIGGER misplaced AFTER INSERT ON public.mine FOR EACH ROW EXECUTE FUNCTION public.pipeline_background_handler_7();
SET ROLE regress_trig_member;
SELECT pg_temp.outcome('INSERT INTO public.mine VALUES (99, ''x'')') AS fired_elsewhere;
RESET ROLE;
DROP TRIGGER misplaced ON public.mine;
SELECT pg_temp.queued(7) AS nothing_from_elsewhere;

-- Removal drops the trigger and then the function; Disabled installs nothing.
SELECT ovra_test.pipeline_remove_auto_processing_artifacts(7);
SELECT ovra_test.pipeline_set_auto_processing_mode(7, 'Disabled');
SELECT count(*) AS artifacts FROM pg_temp.artifacts('public.docs');
SELECT to_regprocedure('public.pipeline_background_handler_7()') AS function, auto_processing
FROM ovra.pipeline_registry WHERE id = 7;
INSERT INTO public.docs VALUES (30, 'thirty');
SELECT pg_temp.queued(7) AS disabled;

-- A key column whose name holds the function text's own quote tag.
CREATE TABLE public.odd ("k$TRIG$ x" text, body text);
ALTER TABLE public.odd OWNER TO regress_trig_owner;
SELECT pg_temp.add_pipeline(12, 'odd', 'odd', 'body', 'k$TRIG$ x');
SELECT pg_temp.add_tables(12);
SELECT ovra_test.pipeline_set_auto_processing_mode(12, 'Background');
INSERT INTO public.odd VALUES ('k1', 'v');
SELECT pg_temp.queued(12) AS odd_key;

-- Live: the dispatch fails a write to a pipeline that has no steps. With a recorder in place of the
-- dispatch, each row arrives with its operation, keys and values, text or bytea.
SELECT pg_temp.add_pipeline(8, 'docs_live');
SELECT pg_temp.add_pipeline(9, 'bin_live', 'docs_bin', 'raw');
SELECT ovra_test.pipeline_create_auto_processing(8, 'Live'), ovra_test.pipeline_create_auto_processing(9, 'Live');
SELECT * FROM pg_temp.artifacts('public.docs');
SELECT pg_get_triggerdef(oid) FROM pg_trigger WHERE tgname = 'ovra_pipeline_live_9';
SELECT has_function_privilege('public', 'public.pipeline_live_handler_8()', 'EXECUTE') AS public_may_execute;
SELECT pg_temp.outcome('INSERT INTO public.docs VALUES (40, ''forty'')') AS stand_in;
CREATE TABLE public.live_log (n serial, op text, pipeline_id int, old_key text, new_key text, old_value text, new_value text);
GRANT INSERT ON public.live_log TO regress_trig_owner;
GRANT USAGE ON SEQUENCE public.live_log_n_seq TO regress_trig_owner;
CREATE OR REPLACE FUNCTION ovra.auto_pipeline_live_dispatch(trigger_operation TEXT, pipeline_id INT, old_key TEXT, new_key TEXT,
                                                            old_value TEXT, new_value TEXT)
RETURNS void LANGUAGE sql AS $$
  INSERT INTO public.live_log (op, pipeline_id, old_key, new_key, old_value, new_value)
  VALUES (trigger_operation, pipeline_id, old_key, new_key, old_value, new_value)
$$;
CREATE OR REPLACE FUNCTION ovra.auto_pipeline_live_dispatch(trigger_operation TEXT, pipeline_id INT, old_key TEXT, new_key TEXT,
                                                            old_value BYTEA, new_value BYTEA)
RETURNS void LANGUAGE sql AS $$
  INSERT INTO public.live_log (op, pipeline_id, old_key, new_key, old_value, new_value)
  VALUES (trigger_operation, pipeline_id, old_key, new_key, 'bytea ' || old_value::text, 'bytea ' || new_value::text)
$$;
SET ROLE regress_trig_member;
INSERT INTO public.docs VALUES (40, 'forty');
UPDATE public.docs SET id = 41, body = 'forty-one' WHERE id = 40;
DELETE FROM public.docs WHERE id = 41;
INSERT INTO public.docs_bin VALUES (5, '\x0102');
UPDATE public.docs_bin SET raw = '\x03' WHERE id = 5;
DELETE FROM public.docs_bin WHERE id = 5;
RESET ROLE;
SELECT op, pipeline_id, old_key, new_key, old_value, new_value FROM public.live_log ORDER BY n;

-- Live is refused for a volume destination, then for a volume source, before anything is written.
SELECT pg_temp.add_pipeline(13, 'to_volume', p_dest_type => 'Volume');
SELECT pg_temp.add_pipeline(14, 'from_volume', 'vol', p_source_type => 'Volume');
SELECT pg_temp.add_pipeline(15, 'volume_both', 'vol', p_source_type => 'Volume', p_dest_type => 'Volume');
SELECT pg_temp.outcome('SELECT ovra_test.pipeline_set_auto_processing_mode(13, ''Live'')') AS volume_destination,
       pg_temp.outcome('SELECT ovra_test.pipeline_set_auto_processing_mode(14, ''Live'')') AS volume_source,
       pg_temp.outcome('SELECT ovra_test.pipeline_set_auto_processing_mode(15, ''Live'')') AS both;
SELECT count(*) AS live_functions FROM pg_proc WHERE proname IN ('pipeline_live_handler_13', 'pipeline_live_handler_14');
SELECT id, auto_processing FROM ovra.pipeline_registry WHERE id IN (13, 14, 15) ORDER BY id;
-- Background of a volume source installs nothing and records the mode.
SELECT ovra_test.pipeline_set_auto_processing_mode(14, 'Background');
SELECT auto_processing FROM ovra.pipeline_registry WHERE id = 14;

-- Queueing what is there: a table destination's keys too (a row whose source is gone), and of a
-- knowledge base's shared vector table only this pipeline's rows.
CREATE TABLE public.kb_src (id text, body text);
ALTER TABLE public.kb_src OWNER TO regress_trig_owner;
INSERT INTO public.kb_src VALUES ('a', 'x'), ('b', 'y');
CREATE TABLE public.kb_vectors (pipeline_id int, source_id text, part_ids bigint[]);
ALTER TABLE public.kb_vectors OWNER TO regress_trig_owner;
INSERT INTO public.kb_vectors VALUES (16, 'a', '{0}'), (16, 'stale', '{0}'), (17, 'other', '{0}');
SELECT pg_temp.add_pipeline(16, 'kb_one', 'kb_src');
SELECT pg_temp.add_pipeline(17, 'kb_two', 'kb_src');
SELECT pg_temp.add_pipeline(18, 'plain', 'kb_src');
UPDATE ovra.pipeline_registry SET destination = 'kb_vectors' WHERE id IN (16, 17, 18);
INSERT INTO ovra.knowledge_base_registry (vector_schema, vector_table, model_name) VALUES ('public', 'kb_vectors', 'dummy');
INSERT INTO ovra.knowledge_base_pipeline SELECT id, p FROM ovra.knowledge_base_registry, (VALUES (16), (17)) v(p);
SELECT pg_temp.add_tables(16), pg_temp.add_tables(18);
SET ROLE regress_trig_owner;
SELECT ovra_test.pipeline_generate_state_events(16), ovra_test.pipeline_generate_state_events(18);
RESET ROLE;
SELECT pg_temp.queued(16, true) AS knowledge_base, pg_temp.queued(18, true) AS every_destination_key;

-- On a cluster node that is not its group's write lead, writes queue nothing.
SELECT ovra_test.pipeline_set_auto_processing_mode(18, 'Background');
SELECT pg_temp.queued(18, true) AS set_up;
SET client_min_messages = warning;
CREATE EXTENSION brivo;
RESET client_min_messages;
GRANT USAGE ON SCHEMA brivo TO regress_trig_owner;
GRANT SELECT ON ALL TABLES IN SCHEMA brivo TO regress_trig_owner;
INSERT INTO brivo.node VALUES ('n1', 'g1', 3);
INSERT INTO brivo.routing VALUES ('g1', 'n2');
INSERT INTO public.kb_src VALUES ('c', 'z');
SELECT pg_temp.queued(18) AS not_write_lead;
UPDATE brivo.routing SET write_lead = 'n1';
INSERT INTO public.kb_src VALUES ('d', 'z');
SELECT pg_temp.queued(18) AS write_lead;

\c :regress_db
DROP DATABASE ovra_pipeline_triggers WITH (FORCE);
DROP ROLE regress_trig_owner, regress_trig_member;
