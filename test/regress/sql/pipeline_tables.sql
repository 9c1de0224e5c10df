-- The tables a pipeline owns (state table, error log, destination tables), made through the test
-- build on registry rows written by hand, in databases of their own: the node-group suffix is
-- learnt once per connection.
\set regress_db :DBNAME
\set SHOW_CONTEXT never
CREATE DATABASE ovra_pipeline_tables;
\c ovra_pipeline_tables
SET client_min_messages = warning;
CREATE EXTENSION ovra_test CASCADE;
RESET client_min_messages;
\i in/helpers/outcome.sql
CREATE SCHEMA s;
CREATE TABLE public.docs (id bigint PRIMARY KEY, body text);
CREATE TABLE s.docs (id bigint PRIMARY KEY, body text);

CREATE FUNCTION pg_temp.add_pipeline(p_id int, p_name text, p_source_type ovra.PipelineSourceType DEFAULT 'Table',
                                     p_schema text DEFAULT 'public', p_source text DEFAULT 'docs',
                                     p_dest_type ovra.PipelineDestinationType DEFAULT 'Table') RETURNS int
LANGUAGE sql AS $$
  INSERT INTO ovra.pipeline_registry (id, name, batch_size, background_sync_interval, owner_role, source_type,
                                      source_schema, source, source_key_column, source_data_column,
                                      destination_type, destination_schema, destination, destination_key_column,
                                      destination_data_column)
  OVERRIDING SYSTEM VALUE
  VALUES (p_id, p_name, 100, '30 seconds', current_user, p_source_type, p_schema, p_source,
          CASE WHEN p_source_type = 'Table' THEN 'id' END, CASE WHEN p_source_type = 'Table' THEN 'body' END,
          p_dest_type, p_schema, 'pipeline_' || p_name,
          CASE WHEN p_dest_type = 'Table' THEN 'source_id' END, CASE WHEN p_dest_type = 'Table' THEN 'value' END)
  RETURNING id
$$;
CREATE FUNCTION pg_temp.add_step(p_id int, p_order int, p_operation ovra.PipelineStepOperation,
                                 p_options jsonb DEFAULT '{}', p_step_table text DEFAULT NULL) RETURNS void
LANGUAGE sql AS $$
  INSERT INTO ovra.pipeline_step (pipeline_id, step_order, operation, options, destination_type, destination_schema,
                                  destination, destination_key_column, destination_data_column)
  VALUES (p_id, p_order, p_operation, p_options,
          CASE WHEN p_step_table IS NOT NULL THEN 'Table'::ovra.PipelineDestinationType END,
          CASE WHEN p_step_table IS NOT NULL THEN 'public' END, p_step_table,
          CASE WHEN p_step_table IS NOT NULL THEN 'source_id' END, CASE WHEN p_step_table IS NOT NULL THEN 'value' END)
$$;
-- A table's columns in order, and its indexes.
CREATE FUNCTION pg_temp.columns(t regclass) RETURNS text LANGUAGE sql AS $$
  SELECT string_agg(attname || ' ' || format_type(atttypid, atttypmod) || CASE WHEN attnotnull THEN ' not null' ELSE '' END
                    || CASE WHEN atthasdef THEN ' default ' || pg_get_expr(d.adbin, d.adrelid) ELSE '' END, ', ' ORDER BY attnum)
  FROM pg_attribute a LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum
  WHERE attrelid = t AND attnum > 0 AND NOT attisdropped
$$;
CREATE FUNCTION pg_temp.indexes(schema_name text, table_name text) RETURNS SETOF text LANGUAGE sql AS $$
  SELECT indexdef FROM pg_indexes WHERE schemaname = schema_name AND tablename = table_name ORDER BY indexname
$$;

-- State tables: pipeline 7 outside a cluster, keyed by its id alone; a volume source's table holds
-- one row per object key.
SELECT pg_temp.add_pipeline(7, 'docs');
SELECT pg_temp.add_pipeline(8, 'files', 'Volume', 'public', 'vol', 'Volume');
SELECT pg_temp.add_pipeline(9, 'semantic', 'Empty', 'public', '', 'Empty');
SELECT ovra_test.pipeline_state_table_name(7) AS bare_name;
SELECT ovra_test.pipeline_create_state_table(7);
SELECT pg_temp.columns('public.ovra_pipeline_state_7');
SELECT pg_temp.indexes('public', 'ovra_pipeline_state_7');
SELECT ovra_test.pipeline_create_state_table(8);
SELECT pg_temp.columns('public.ovra_pipeline_state_8');
SELECT pg_temp.indexes('public', 'ovra_pipeline_state_8');
-- No source, no state table.
SELECT ovra_test.pipeline_create_state_table(9), ovra_test.pipeline_error_log_table(9) IS NULL AS no_error_log,
       count(*) AS state_tables_of_9 FROM pg_class WHERE relname LIKE 'ovra_pipeline_state_9%';
-- A state table that exists is refused, whoever may see it: a table of another role counts too.
SELECT pg_temp.outcome('SELECT ovra_test.pipeline_create_state_table(7)') AS again;
CREATE ROLE regress_tables_other;
CREATE SCHEMA hidden AUTHORIZATION regress_tables_other;
SET ROLE regress_tables_other;
CREATE TABLE hidden.ovra_pipeline_state_10 (x int);
REVOKE ALL ON hidden.ovra_pipeline_state_10 FROM PUBLIC;
RESET ROLE;
SELECT pg_temp.add_pipeline(10, 'hidden_docs', 'Table', 'hidden', 'docs');
CREATE ROLE regress_tables_creator;
GRANT USAGE, CREATE ON SCHEMA hidden TO regress_tables_creator;
GRANT USAGE ON SCHEMA ovra_test TO regress_tables_creator;
GRANT ovra_users TO regress_tables_creator;
SET ROLE regress_tables_creator;
SELECT pg_temp.outcome('SELECT ovra_test.pipeline_create_state_table(10)') AS not_visible_to_caller;
RESET ROLE;

-- The error log: beside the source, named after the pipeline, its indexes after the id; a second
-- call finds it all there.
SELECT pg_temp.add_pipeline(11, 'docs_s', 'Table', 's', 'docs');
SELECT ovra_test.pipeline_error_log_table(11);
SELECT ovra_test.pipeline_create_error_log_table(11);
SELECT ovra_test.pipeline_create_error_log_table(11);
SELECT pg_temp.columns('s.pipeline_docs_s_errors');
SELECT pg_temp.indexes('s', 'pipeline_docs_s_errors');

-- Destination tables: TEXT for a text step, BYTEA for page images; an existing table is refused.
SELECT pg_temp.add_step(7, 1, 'ParsePdf', '{}', 'pipeline_docs_pages');
SELECT pg_temp.add_step(7, 2, 'PdfToImage');
SELECT ovra_test.pipeline_create_destination_table(7, 1, true);
SELECT ovra_test.pipeline_create_destination_table(7, 2);
SELECT pg_temp.columns('public.pipeline_docs_pages') AS text_step, pg_temp.columns('public.pipeline_docs') AS image_step;
SELECT pg_temp.indexes('public', 'pipeline_docs');
SELECT pg_temp.outcome('SELECT ovra_test.pipeline_create_destination_table(7, 2)') AS existing;
-- A volume destination makes nothing and says so at DEBUG1.
SELECT pg_temp.add_step(8, 1, 'ParsePdf');
SET client_min_messages = debug1;
SELECT ovra_test.pipeline_create_destination_table(8, 1);
RESET client_min_messages;
SELECT to_regclass('public.pipeline_files') AS volume_destination_table;

-- The owner's name by OID; a role that is gone is named by its OID.
CREATE ROLE regress_tables_gone;
SELECT oid AS gone_oid FROM pg_roles WHERE rolname = 'regress_tables_gone' \gset
DROP ROLE regress_tables_gone;
SELECT ovra_test.resolve_role_name('regress_tables_other'::regrole::oid) AS name,
       replace(pg_temp.outcome(format('SELECT ovra_test.resolve_role_name(%s)', :gone_oid)), :'gone_oid', '<oid>') AS gone;

\c :regress_db
DROP DATABASE ovra_pipeline_tables WITH (FORCE);
DROP ROLE regress_tables_other, regress_tables_creator;

-- In a cluster, node group 3: the state table carries the group, its index does not.
CREATE DATABASE ovra_pipeline_tables_cluster;
\c ovra_pipeline_tables_cluster
SET client_min_messages = warning;
CREATE EXTENSION brivo;
INSERT INTO brivo.node VALUES ('n1', 'g1', 3);
INSERT INTO brivo.routing VALUES ('g1', 'n1');
CREATE EXTENSION ovra_test CASCADE;
RESET client_min_messages;
\i in/helpers/outcome.sql
CREATE TABLE public.docs (id bigint PRIMARY KEY, body text);
INSERT INTO ovra.pipeline_registry (id, name, batch_size, background_sync_interval, owner_role, source_type,
                                    source_schema, source, source_key_column, source_data_column, destination_type,
                                    destination_schema, destination, destination_key_column, destination_data_column)
  OVERRIDING SYSTEM VALUE
  VALUES (7, 'docs', 100, '30 seconds', current_user, 'Table', 'public', 'docs', 'id', 'body', 'Table', 'public',
          'pipeline_docs', 'source_id', 'value'),
         (8, 'docs8', 100, '30 seconds', current_user, 'Table', 'public', 'docs', 'id', 'body', 'Table', 'public',
          'pipeline_docs8', 'source_id', 'value');
SELECT ovra_test.pipeline_state_table_name(7) AS bare_name, ovra_internal.get_stat_table_suffix() AS sql_suffix;
SELECT ovra_test.pipeline_create_state_table(7);
SELECT indexname FROM pg_indexes WHERE tablename = 'ovra_pipeline_state_7_3' ORDER BY 1;
-- A node group that cannot be learnt: an error, and nothing made under a name the worker would
-- not look for.
INSERT INTO brivo.node VALUES ('n2', 'g1', 4);
\c ovra_pipeline_tables_cluster
\i in/helpers/outcome.sql
SELECT pg_temp.outcome('SELECT ovra_test.pipeline_create_state_table(8)') AS unknown_group;
SELECT relname FROM pg_class WHERE relname LIKE 'ovra_pipeline_state_8%' OR relname = 'ovra_sidx_8';
\c :regress_db
DROP DATABASE ovra_pipeline_tables_cluster WITH (FORCE);
