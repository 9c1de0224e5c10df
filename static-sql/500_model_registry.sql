-- block: model_registry
-- requires: schema_sql
-- The model registry: models are foreign tables of the wrapper ovra_model_registry, providers its
-- servers, credentials the user mappings on them.

CREATE FUNCTION ovra.registry_fdw_handler() RETURNS fdw_handler
  LANGUAGE c STRICT AS 'MODULE_PATHNAME', 'registry_fdw_handler';

-- No validator: config and credentials are free-form until a provider's reader takes them.
CREATE FOREIGN DATA WRAPPER ovra_model_registry HANDLER ovra.registry_fdw_handler;

-- The model table a name means to the caller (NULL for none): the one earliest on the caller's
-- search_path, else the only one in a schema the caller may use; several off the path are refused.
CREATE FUNCTION ovra_internal.resolve_model(model_name TEXT) RETURNS oid
  LANGUAGE c STABLE STRICT AS 'MODULE_PATHNAME', 'resolve_model_extern_wrapper';

-- Resolves as its caller does, so it keeps the caller's search_path and names every object by
-- schema.
CREATE FUNCTION ovra.get_model(model_name TEXT)
RETURNS TABLE (name TEXT, provider TEXT, options TEXT[])
LANGUAGE sql STABLE AS $$
  SELECT c.relname::pg_catalog.text, s.srvname::pg_catalog.text, t.ftoptions
  FROM pg_catalog.pg_foreign_table t
  JOIN pg_catalog.pg_class c ON c.oid OPERATOR(pg_catalog.=) t.ftrelid
  JOIN pg_catalog.pg_foreign_server s ON s.oid OPERATOR(pg_catalog.=) t.ftserver
  WHERE t.ftrelid OPERATOR(pg_catalog.=) ovra_internal.resolve_model(model_name)
$$;
