-- block: tools_sql
-- requires: schema_sql
-- The tools hub: the registries of SQL tools and MCP servers, the cache of the tools each server
-- advertised, the view of every tool, and the builders of parameter lists. The finalize block grants
-- members their rights here and guards the owner_role columns.

CREATE TYPE ovra.ToolParam AS (name TEXT, type TEXT, description TEXT);

CREATE TABLE IF NOT EXISTS ovra.mcp_registry (
  name TEXT PRIMARY KEY,
  url TEXT NOT NULL,
  transport TEXT NOT NULL DEFAULT 'streamable_http'
    CHECK (transport OPERATOR(pg_catalog.=) ANY (ARRAY['streamable_http', 'sse'])),
  headers JSONB,
  tool_filter TEXT[],
  created_at TIMESTAMP NOT NULL DEFAULT pg_catalog.now(),
  updated_at TIMESTAMP NOT NULL DEFAULT pg_catalog.now(),
  owner_role TEXT NOT NULL DEFAULT session_user
);

CREATE TABLE IF NOT EXISTS ovra.sql_tool_registry (
  name TEXT PRIMARY KEY,
  description TEXT NOT NULL,
  query_text TEXT NOT NULL,
  read_only BOOLEAN NOT NULL DEFAULT FALSE,
  return_type_hint ovra.ToolParam[] NOT NULL,
  params ovra.ToolParam[] NOT NULL,
  execution_role TEXT,
  created_at TIMESTAMP NOT NULL DEFAULT pg_catalog.now(),
  updated_at TIMESTAMP NOT NULL DEFAULT pg_catalog.now(),
  owner_role TEXT NOT NULL DEFAULT session_user
);

-- A tool name belongs to one server at most, across all servers: the UNIQUE constraint decides
-- between two imports that race.
CREATE TABLE IF NOT EXISTS ovra_internal.mcp_tool_cache (
  mcp_server_name TEXT NOT NULL REFERENCES ovra.mcp_registry (name) ON DELETE CASCADE,
  tool_name TEXT NOT NULL UNIQUE,
  description TEXT,
  input_schema JSONB,
  cached_at TIMESTAMPTZ NOT NULL DEFAULT pg_catalog.now(),
  PRIMARY KEY (mcp_server_name, tool_name)
);

-- Any edit of a server (its URL, headers, filter, ...) leaves it without tools until a refresh, so
-- nothing listed for it came from another configuration.
CREATE OR REPLACE FUNCTION ovra_internal.invalidate_mcp_tool_cache() RETURNS trigger
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  DELETE FROM ovra_internal.mcp_tool_cache WHERE mcp_server_name = OLD.name;
  RETURN NEW;
END
$$;
DROP TRIGGER IF EXISTS mcp_registry_invalidate_tool_cache ON ovra.mcp_registry;
CREATE TRIGGER mcp_registry_invalidate_tool_cache AFTER UPDATE ON ovra.mcp_registry
  FOR EACH ROW EXECUTE FUNCTION ovra_internal.invalidate_mcp_tool_cache();

CREATE FUNCTION ovra_internal.is_native_tool_name(name TEXT) RETURNS boolean
  LANGUAGE c IMMUTABLE STRICT PARALLEL SAFE AS 'MODULE_PATHNAME', 'is_native_tool_name_wrapper';

-- A call names its tool, and a native tool is found before a SQL tool, a SQL tool before an MCP
-- tool: no write of any kind may give a name that would take another's calls. The lock is the one
-- the registry functions take before their own checks, so concurrent writers see each other.
CREATE OR REPLACE FUNCTION ovra_internal.refuse_reserved_tool_name() RETURNS trigger
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  PERFORM pg_advisory_xact_lock(hashtext('ovra'), hashtext('tool_names'));
  IF TG_TABLE_NAME = 'sql_tool_registry' THEN
    IF ovra_internal.is_native_tool_name(NEW.name) THEN
      RAISE EXCEPTION '''%'' is already a built-in native tool name', NEW.name;
    END IF;
    RETURN NEW;
  END IF;
  IF ovra_internal.is_native_tool_name(NEW.tool_name) THEN
    RAISE EXCEPTION 'tool ''%'' advertised by MCP server ''%'' has the name of a built-in native tool; use tool_filter to exclude it',
      NEW.tool_name, NEW.mcp_server_name;
  END IF;
  IF EXISTS (SELECT FROM ovra.sql_tool_registry WHERE name = NEW.tool_name) THEN
    RAISE EXCEPTION 'tool ''%'' advertised by MCP server ''%'' has the name of SQL tool ''%''; use tool_filter to exclude it',
      NEW.tool_name, NEW.mcp_server_name, NEW.tool_name;
  END IF;
  RETURN NEW;
END
$$;
DROP TRIGGER IF EXISTS refuse_reserved_tool_name ON ovra.sql_tool_registry;
CREATE TRIGGER refuse_reserved_tool_name BEFORE INSERT OR UPDATE ON ovra.sql_tool_registry
  FOR EACH ROW EXECUTE FUNCTION ovra_internal.refuse_reserved_tool_name();
DROP TRIGGER IF EXISTS refuse_reserved_tool_name ON ovra_internal.mcp_tool_cache;
CREATE TRIGGER refuse_reserved_tool_name BEFORE INSERT OR UPDATE ON ovra_internal.mcp_tool_cache
  FOR EACH ROW EXECUTE FUNCTION ovra_internal.refuse_reserved_tool_name();

-- Headers may hold credentials: members cannot read the column, and this function, which can, is
-- kept from them too (the finalize block revokes it). refresh_mcp_tools reads through it with its
-- owner's rights.
CREATE OR REPLACE FUNCTION ovra_internal.get_mcp_server_headers(server_name TEXT) RETURNS JSONB
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RETURN (SELECT r.headers FROM ovra.mcp_registry r WHERE r.name = server_name);
END
$$;

CREATE FUNCTION ovra.list_native_tools()
RETURNS TABLE (name TEXT, description TEXT, tool_type TEXT, params JSONB, read_only BOOLEAN, execution_role TEXT)
LANGUAGE c STABLE SET search_path = pg_catalog, pg_temp AS 'MODULE_PATHNAME', 'list_native_tools_wrapper';

-- Only listings of the last hour count; an older row stays, still holding its name, until its
-- server is refreshed, edited or deleted.
CREATE OR REPLACE FUNCTION ovra.list_cached_mcp_tools()
RETURNS TABLE (name TEXT, description TEXT, tool_type TEXT, params JSONB, read_only BOOLEAN, execution_role TEXT)
LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp AS $$
  SELECT c.tool_name, c.description, 'mcp_tool', c.input_schema, false, NULL::text
  FROM ovra_internal.mcp_tool_cache c
  WHERE c.cached_at > now() - interval '60 minutes'
  ORDER BY c.mcp_server_name, c.tool_name
$$;

CREATE OR REPLACE VIEW ovra.tools AS
  SELECT n.name, n.description, n.tool_type, n.params, n.read_only, n.execution_role
  FROM ovra.list_native_tools() n
  UNION ALL
  SELECT s.name, s.description, 'sql_tool'::pg_catalog.text,
         COALESCE((SELECT pg_catalog.jsonb_agg(pg_catalog.jsonb_build_object('name', p.name, 'type', p.type,
                                                                             'description', p.description) ORDER BY p.n)
                   FROM pg_catalog.unnest(s.params) WITH ORDINALITY AS p(name, type, description, n)),
                  '[]'::pg_catalog.jsonb),
         s.read_only, s.execution_role
  FROM ovra.sql_tool_registry s
  UNION ALL
  SELECT m.name, m.description, m.tool_type, m.params, m.read_only, m.execution_role
  FROM ovra.list_cached_mcp_tools() m;

CREATE FUNCTION ovra.create_sql_tool(name TEXT, description TEXT, sql_statement TEXT, params JSONB,
                                     read_only BOOLEAN DEFAULT false, return_type_hint JSONB DEFAULT NULL,
                                     execution_role TEXT DEFAULT NULL) RETURNS TEXT
  LANGUAGE c VOLATILE SET search_path = pg_catalog, pg_temp AS 'MODULE_PATHNAME', 'create_sql_tool_wrapper';

CREATE FUNCTION ovra.delete_tool(name TEXT) RETURNS TEXT
  LANGUAGE c VOLATILE STRICT SET search_path = pg_catalog, pg_temp AS 'MODULE_PATHNAME', 'delete_tool_wrapper';

CREATE FUNCTION ovra.get_mcp_tools() RETURNS TABLE (name TEXT, description TEXT, input_schema JSONB)
  LANGUAGE c STABLE SET search_path = pg_catalog, pg_temp AS 'MODULE_PATHNAME', 'get_mcp_tools_wrapper';

-- Builders of parameter lists: param for semantic aliases, tool_param for SQL tools.
CREATE OR REPLACE FUNCTION ovra.param(name TEXT, param_type TEXT, description TEXT DEFAULT NULL,
                                      enum_values TEXT[] DEFAULT NULL) RETURNS jsonb
LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE COST 1 SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RETURN jsonb_strip_nulls(jsonb_build_object('name', name, 'param_type', param_type, 'description', description,
                                              'enum_values', enum_values));
END
$$;

CREATE OR REPLACE FUNCTION ovra.params(VARIADIC params JSONB[]) RETURNS jsonb
LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE COST 1 SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RETURN to_jsonb(params);
END
$$;

CREATE OR REPLACE FUNCTION ovra.tool_param(name TEXT, type TEXT, description TEXT) RETURNS jsonb
LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE COST 1 SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RETURN jsonb_strip_nulls(jsonb_build_object('name', name, 'type', type, 'description', description));
END
$$;

CREATE OR REPLACE FUNCTION ovra.tool_params(VARIADIC params JSONB[]) RETURNS jsonb
LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE COST 1 SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RETURN to_jsonb(params);
END
$$;

-- A purely variadic function cannot be called without arguments.
CREATE OR REPLACE FUNCTION ovra.tool_params() RETURNS jsonb
LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE COST 1 SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RETURN '[]'::jsonb;
END
$$;
