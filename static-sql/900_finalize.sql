-- block: ovra_finalize
-- place: last
-- requires: schema_sql, meshvale, volumes_sql, model_presets, llamacpp_presets
-- Runs last on a fresh install: the role ovra_users and its rights on everything created above.
-- Objects of later subsystems are granted here when they exist at this point; the assembler places
-- every other block before this one.

CREATE OR REPLACE VIEW ovra.volumes AS
  SELECT schema, volume, storage_location, path FROM ovra.list_volumes();

-- A first install in another database may create the role at the same time: the loser of that
-- race waits for the winner's commit and then fails with a unique violation, not duplicate_object.
DO $$
BEGIN
  CREATE ROLE ovra_users;
EXCEPTION WHEN duplicate_object OR unique_violation THEN
  NULL;
END
$$;

DO $$
DECLARE
  r record;
BEGIN
  FOR r IN SELECT s.srvname FROM pg_catalog.pg_foreign_server s
           JOIN pg_catalog.pg_foreign_data_wrapper w ON w.oid OPERATOR(pg_catalog.=) s.srvfdw
           WHERE w.fdwname OPERATOR(pg_catalog.=) 'ovra_model_registry'
  LOOP
    EXECUTE pg_catalog.format('GRANT USAGE ON FOREIGN SERVER %I TO ovra_users', r.srvname);
  END LOOP;
  -- The views of information_schema.views, read from the catalogue: that view's columns are of
  -- domain types, for which no operator of pg_catalog matches exactly.
  FOR r IN SELECT n.nspname, c.relname FROM pg_catalog.pg_class c
           JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) c.relnamespace
           WHERE n.nspname OPERATOR(pg_catalog.=) 'ovra' AND c.relkind OPERATOR(pg_catalog.=) 'v'
  LOOP
    EXECUTE pg_catalog.format('GRANT SELECT ON %I.%I TO ovra_users', r.nspname, r.relname);
  END LOOP;
END
$$;

GRANT USAGE ON SCHEMA ovra_internal TO ovra_users;
REVOKE EXECUTE ON ALL ROUTINES IN SCHEMA ovra_internal FROM PUBLIC;
GRANT EXECUTE ON ALL ROUTINES IN SCHEMA ovra_internal TO ovra_users;
GRANT USAGE ON SCHEMA ovra TO ovra_users;
REVOKE EXECUTE ON ALL ROUTINES IN SCHEMA ovra FROM PUBLIC;
GRANT EXECUTE ON ALL ROUTINES IN SCHEMA ovra TO ovra_users;

GRANT USAGE ON SCHEMA ovra TO pg_monitor;
GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA ovra TO ovra_users;

-- Tables of the metrics, tools and agent subsystems.
DO $$
BEGIN
  IF pg_catalog.to_regclass('ovra.pipeline_metrics_collection') IS NOT NULL THEN
    GRANT SELECT ON ovra.pipeline_metrics_collection TO pg_monitor;
    -- Only the metrics collector writes the collection; members read it.
    REVOKE INSERT, UPDATE, DELETE ON ovra.pipeline_metrics_collection FROM ovra_users;
  END IF;
  IF pg_catalog.to_regclass('ovra_internal.mcp_tool_cache') IS NOT NULL THEN
    GRANT SELECT, INSERT, DELETE ON ovra_internal.mcp_tool_cache TO ovra_users;
  END IF;
  IF pg_catalog.to_regclass('ovra_internal.agent_task_queue') IS NOT NULL THEN
    GRANT SELECT, INSERT, UPDATE, DELETE ON ovra_internal.agent_task_queue TO ovra_users;
  END IF;
  IF pg_catalog.to_regclass('ovra_internal.action_queue') IS NOT NULL THEN
    GRANT SELECT, INSERT, UPDATE, DELETE ON ovra_internal.action_queue TO ovra_users;
  END IF;
  -- The log of completed actions only receives copies: members may not change or erase it.
  IF pg_catalog.to_regclass('ovra_internal.action_log') IS NOT NULL THEN
    GRANT SELECT, INSERT ON ovra_internal.action_log TO ovra_users;
  END IF;
  -- `headers` may hold an MCP server's credentials: members read every other column only.
  IF pg_catalog.to_regclass('ovra.mcp_registry') IS NOT NULL THEN
    REVOKE SELECT ON ovra.mcp_registry FROM ovra_users;
    GRANT SELECT (name, url, transport, tool_filter, created_at, updated_at, owner_role) ON ovra.mcp_registry TO ovra_users;
  END IF;
  IF pg_catalog.to_regprocedure('ovra_internal.get_mcp_server_headers(text)') IS NOT NULL THEN
    REVOKE EXECUTE ON FUNCTION ovra_internal.get_mcp_server_headers(text) FROM ovra_users;
  END IF;
  IF ovra_internal.is_meshvale() THEN
    GRANT brivo_application TO ovra_users;
    GRANT brivo_read_all_stats TO ovra_users;
  END IF;
END
$$;

-- Guards the owner_role column of a table: the role a row names is the role its background work
-- runs as, so only a role the session user may act as can be named, and only that role or a
-- superuser may change or remove the row. The session user is checked so that neither SET ROLE nor
-- a SECURITY DEFINER function changes the outcome.
CREATE OR REPLACE FUNCTION ovra.protect_owner_role() RETURNS trigger
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  IF TG_OP = 'INSERT' THEN
    IF NOT pg_catalog.pg_has_role(session_user, NEW.owner_role, 'USAGE') THEN
      RAISE EXCEPTION 'permission denied to set %.owner_role to %', TG_TABLE_NAME, NEW.owner_role;
    END IF;
    RETURN NEW;
  END IF;

  IF session_user::text IS DISTINCT FROM OLD.owner_role
     AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolsuper AND rolname = session_user) THEN
    RAISE EXCEPTION 'permission denied to modify the row in % (superuser only)', TG_TABLE_NAME;
  END IF;
  IF TG_OP = 'DELETE' THEN
    RETURN OLD;
  END IF;
  -- An owner may hand the row only to a role whose rights the session user has.
  IF NEW.owner_role IS DISTINCT FROM OLD.owner_role
     AND NOT pg_catalog.pg_has_role(session_user, NEW.owner_role, 'USAGE') THEN
    RAISE EXCEPTION 'permission denied to set %.owner_role to %', TG_TABLE_NAME, NEW.owner_role;
  END IF;
  RETURN NEW;
END
$$;

DO $$
BEGIN
  IF pg_catalog.to_regclass('ovra.pipeline_registry') IS NOT NULL THEN
    CREATE OR REPLACE TRIGGER prevent_owner_role_update_pipeline_registry
      BEFORE INSERT OR DELETE OR UPDATE ON ovra.pipeline_registry
      FOR EACH ROW EXECUTE FUNCTION ovra.protect_owner_role();
  END IF;
  -- A member may not repoint another's SQL tool or MCP server: a refresh would send the server's
  -- stored headers wherever its URL then led.
  IF pg_catalog.to_regclass('ovra.sql_tool_registry') IS NOT NULL THEN
    CREATE OR REPLACE TRIGGER prevent_owner_role_update_sql_tool_registry
      BEFORE INSERT OR DELETE OR UPDATE ON ovra.sql_tool_registry
      FOR EACH ROW EXECUTE FUNCTION ovra.protect_owner_role();
  END IF;
  IF pg_catalog.to_regclass('ovra.mcp_registry') IS NOT NULL THEN
    CREATE OR REPLACE TRIGGER prevent_owner_role_update_mcp_registry
      BEFORE INSERT OR DELETE OR UPDATE ON ovra.mcp_registry
      FOR EACH ROW EXECUTE FUNCTION ovra.protect_owner_role();
  END IF;
  -- A member may not repoint another's agent at its own model, tools or instructions.
  IF pg_catalog.to_regclass('ovra.agents') IS NOT NULL THEN
    CREATE OR REPLACE TRIGGER prevent_owner_role_update_agents
      BEFORE INSERT OR DELETE OR UPDATE ON ovra.agents
      FOR EACH ROW EXECUTE FUNCTION ovra.protect_owner_role();
  END IF;
END
$$;

DROP FUNCTION IF EXISTS ovra.decode_text;
CREATE FUNCTION ovra.decode_text("model_name" TEXT, "input" TEXT, "inference_config" json DEFAULT NULL)
  RETURNS TEXT LANGUAGE c AS 'MODULE_PATHNAME', 'decode_text_extern_wrapper';
REVOKE EXECUTE ON FUNCTION ovra.decode_text(TEXT, TEXT, json) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION ovra.decode_text(TEXT, TEXT, json) TO ovra_users;

DROP FUNCTION IF EXISTS ovra.decode_text_batch;
CREATE FUNCTION ovra.decode_text_batch("model_name" TEXT, "input" TEXT[], "inference_config" json DEFAULT NULL)
  RETURNS SETOF TEXT LANGUAGE c AS 'MODULE_PATHNAME', 'decode_text_batch_extern_wrapper';
REVOKE EXECUTE ON FUNCTION ovra.decode_text_batch(TEXT, TEXT[], json) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION ovra.decode_text_batch(TEXT, TEXT[], json) TO ovra_users;
