-- Replication-cluster checks, with and without the (stand-in) replication product.
\set regress_db :DBNAME
\set SHOW_CONTEXT never

-- Without the product: not a cluster, no suffix, and the product's roles are left alone.
CREATE DATABASE ovra_single;
\c ovra_single
CREATE EXTENSION ovra_test CASCADE;
SELECT ovra_internal.is_meshvale(), ovra_internal.get_stat_table_suffix() AS sql_suffix,
       ovra_test.is_meshvale() AS lib, ovra_test.meshvale_suffix() AS lib_suffix;
SELECT count(*) AS product_roles FROM pg_roles WHERE rolname LIKE 'brivo%';
SELECT ovra.brivo_setup();
-- A backend keeps the answer it has; a new connection asks again.
CREATE EXTENSION brivo;
SELECT ovra_internal.is_meshvale() AS sql_now, ovra_test.is_meshvale() AS lib_kept;
\c ovra_single
SELECT ovra_test.is_meshvale() AS lib_new_connection;
\c :regress_db
-- FORCE: the root worker may have started the database's dispatcher.
DROP DATABASE ovra_single WITH (FORCE);

-- With the product, node group 7, this node the write lead.
CREATE DATABASE ovra_cluster;
\c ovra_cluster
CREATE EXTENSION brivo;
INSERT INTO brivo.node VALUES ('n1', 'g1', 7);
INSERT INTO brivo.routing VALUES ('g1', 'n1');
CREATE EXTENSION ovra_test CASCADE;
SELECT pg_has_role('ovra_users', 'brivo_application', 'MEMBER') AS application,
       pg_has_role('ovra_users', 'brivo_read_all_stats', 'MEMBER') AS read_all_stats;
SELECT ovra_internal.get_stat_table_suffix() AS sql_suffix, ovra_test.meshvale_suffix() AS lib_suffix,
       ovra_test.get_meshvale_node_group() AS node_group;
SELECT ovra_internal.is_meshvale_write_lead() AS sql_lead, ovra_test.is_meshvale_write_lead() AS lib_lead;
UPDATE brivo.routing SET write_lead = 'n2';
SELECT ovra_internal.is_meshvale_write_lead() AS sql_lead, ovra_test.is_meshvale_write_lead() AS lib_lead;
DELETE FROM brivo.routing;
SELECT ovra_internal.is_meshvale_write_lead() AS sql_lead, ovra_test.is_meshvale_write_lead() AS lib_lead;

-- brivo_setup switches each shared table's sequence and adds the table once, however often it runs.
DO $$
DECLARE t text;
BEGIN
  FOREACH t IN ARRAY ARRAY['pipeline_registry', 'pipeline_step', 'pipeline_runtime_state',
      'knowledge_base_registry'] LOOP
    IF to_regclass('ovra.' || t) IS NULL THEN
      EXECUTE format('CREATE TABLE ovra.%I (id serial PRIMARY KEY)', t);
    END IF;
  END LOOP;
  FOREACH t IN ARRAY ARRAY['pipeline_metrics_collection', 'knowledge_base_pipeline'] LOOP
    IF to_regclass('ovra.' || t) IS NULL THEN
      EXECUTE format('CREATE TABLE ovra.%I (x int)', t);
    END IF;
  END LOOP;
END $$;
SELECT ovra.brivo_setup();
SELECT ovra.brivo_setup();
SELECT fn, args FROM brivo.call_log ORDER BY id;
-- Each node keeps the MCP tool listings it fetched itself.
SELECT tbl, set_name FROM brivo.table_set WHERE tbl::text LIKE '%mcp%' OR tbl::text LIKE '%tool%' ORDER BY 1;
-- A sequence the product does not list is left alone.
SELECT ovra.brivo_set_seq_galloc('no_such_seq');
SELECT count(*) AS calls FROM brivo.call_log;

-- A node without a row in the summary: no group, and both forms give no suffix.
DELETE FROM brivo.node;
\c ovra_cluster
SELECT ovra_internal.get_stat_table_suffix() AS sql_suffix, ovra_test.meshvale_suffix() AS lib_suffix,
       ovra_test.get_meshvale_node_group() AS node_group, ovra_test.is_meshvale_write_lead() AS lib_lead;
-- Two summary rows: the server's error propagates from the library's query.
INSERT INTO brivo.node VALUES ('n1', 'g1', 7), ('n2', 'g1', 8);
\c ovra_cluster
SELECT ovra_test.meshvale_suffix();
DELETE FROM brivo.node WHERE node_name = 'n2';
SELECT ovra_test.meshvale_suffix() AS asked_again;

\c :regress_db
-- FORCE: the root worker may have started the database's dispatcher.
DROP DATABASE ovra_cluster WITH (FORCE);
