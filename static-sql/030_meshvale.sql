-- block: meshvale
-- requires: schema_sql
-- Checks for a node of a replication cluster (the brivo extension). Only the product's catalogue
-- views are read; without the product, everything but is_meshvale() fails on the missing relation.

CREATE FUNCTION ovra_internal.is_meshvale() RETURNS boolean
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RETURN EXISTS (SELECT 1 FROM pg_catalog.pg_extension WHERE extname = 'brivo');
END
$$;
REVOKE ALL ON FUNCTION ovra_internal.is_meshvale() FROM PUBLIC;

CREATE OR REPLACE FUNCTION ovra_internal.is_meshvale_write_lead() RETURNS boolean
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  local_node text;
  local_group text;
  lead text;
BEGIN
  SELECT node_name, node_group_name INTO local_node, local_group
    FROM brivo.local_node_summary LIMIT 1;
  SELECT write_lead INTO lead
    FROM brivo.node_group_routing_summary WHERE node_group_name = local_group LIMIT 1;
  RETURN local_node = lead;
END
$$;
REVOKE ALL ON FUNCTION ovra_internal.is_meshvale_write_lead() FROM PUBLIC;

CREATE FUNCTION ovra_internal.get_meshvale_node_group() RETURNS text
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RETURN (SELECT node_group_id::text FROM brivo.local_node_summary);
END
$$;
REVOKE ALL ON FUNCTION ovra_internal.get_meshvale_node_group() FROM PUBLIC;

-- The suffix of per-node-group table names: '_' and the node group, or '' outside a cluster and on
-- a node without a group (the same rule as the library's, so both name the same table).
CREATE FUNCTION ovra_internal.get_stat_table_suffix() RETURNS text
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  IF ovra_internal.is_meshvale() THEN
    RETURN COALESCE('_' || ovra_internal.get_meshvale_node_group(), '');
  END IF;
  RETURN '';
END
$$;
REVOKE ALL ON FUNCTION ovra_internal.get_stat_table_suffix() FROM PUBLIC;
