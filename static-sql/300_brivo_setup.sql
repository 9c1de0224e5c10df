-- block: brivo_setup_sql
-- requires: pipeline_common_sql
-- On a replication cluster: switch the shared tables' id sequences to globally allocated ones and
-- add the tables to the replication set. Run on demand; safe to run again.

CREATE OR REPLACE FUNCTION ovra.brivo_set_seq_galloc(seq_name name) RETURNS void
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  kind text;
BEGIN
  SELECT s.seqkind INTO kind FROM brivo.sequences s WHERE s.nspname = 'ovra' AND s.relname = seq_name;
  -- Changing the kind is not idempotent in the product: only change what is not galloc yet.
  IF kind <> 'galloc' THEN
    EXECUTE format('SELECT brivo.alter_sequence_set_kind(%L::regclass, %L, 1)',
                   'ovra.' || quote_ident(seq_name), 'galloc');
  END IF;
END
$$;

CREATE OR REPLACE FUNCTION ovra.brivo_add_table_replication(table_name name) RETURNS void
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  current_set text;
BEGIN
  SELECT t.set_name INTO current_set FROM brivo.tables t WHERE t.nspname = 'ovra' AND t.relname = table_name;
  -- The product refuses a table that was added before.
  IF current_set IS NULL THEN
    EXECUTE format('SELECT brivo.replication_set_add_table(%L::regclass)', 'ovra.' || quote_ident(table_name));
  END IF;
END
$$;

CREATE OR REPLACE FUNCTION ovra.brivo_setup() RETURNS void
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  IF NOT EXISTS (SELECT schema_name FROM information_schema.schemata WHERE schema_name = 'brivo') THEN
    RETURN;
  END IF;
  PERFORM ovra.brivo_set_seq_galloc('pipeline_registry_id_seq');
  PERFORM ovra.brivo_add_table_replication('pipeline_registry');
  PERFORM ovra.brivo_set_seq_galloc('pipeline_step_id_seq');
  PERFORM ovra.brivo_add_table_replication('pipeline_step');
  PERFORM ovra.brivo_set_seq_galloc('pipeline_runtime_state_id_seq');
  PERFORM ovra.brivo_add_table_replication('pipeline_runtime_state');
  PERFORM ovra.brivo_add_table_replication('pipeline_metrics_collection');
  PERFORM ovra.brivo_set_seq_galloc('knowledge_base_registry_id_seq');
  PERFORM ovra.brivo_add_table_replication('knowledge_base_registry');
  PERFORM ovra.brivo_add_table_replication('knowledge_base_pipeline');
  PERFORM ovra.brivo_add_table_replication('mcp_registry');
  PERFORM ovra.brivo_add_table_replication('sql_tool_registry');
END
$$;
