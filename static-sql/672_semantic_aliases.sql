-- block: semantic_aliases_sql
-- requires: semantic_kb_sql
-- Semantic aliases: stored queries with named placeholders ("${name}"), found by the meaning of
-- their description and run by name. Members get no rights on the table: defining aliases is the
-- extension owner's or a superuser's business, and so, without a grant, is running them.

CREATE TYPE ovra.AliasParam AS (name TEXT, param_type TEXT, description TEXT, enum_values TEXT[]);

-- description_vector has no fixed dimension: aliases embedded by models of different widths share
-- the table, and a search compares only the rows of its own model.
DO $$
DECLARE
  vector_schema TEXT;
BEGIN
  SELECT n.nspname INTO vector_schema
    FROM pg_catalog.pg_extension e JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) e.extnamespace
    WHERE e.extname OPERATOR(pg_catalog.=) 'vector';
  EXECUTE pg_catalog.format(
    'CREATE TABLE IF NOT EXISTS ovra_internal.semantic_aliases ('
    '  name TEXT PRIMARY KEY,'
    '  description TEXT NOT NULL,'
    '  query_text TEXT NOT NULL,'
    '  params ovra.AliasParam[],'
    '  model_name TEXT,'
    '  description_vector %I.vector,'
    '  created_at TIMESTAMP DEFAULT pg_catalog.now())',
    vector_schema);
END
$$;

-- Builders of the JSON parameter list that create_semantic_alias and update_semantic_alias take.
-- A key whose value is NULL is left out.
CREATE FUNCTION ovra.alias_param(name TEXT, param_type TEXT, description TEXT DEFAULT NULL,
                                 enum_values TEXT[] DEFAULT NULL) RETURNS jsonb
LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE COST 1 SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RETURN jsonb_strip_nulls(jsonb_build_object('name', name, 'param_type', param_type, 'description', description,
                                              'enum_values', enum_values));
END
$$;

CREATE FUNCTION ovra.alias_params(VARIADIC params JSONB[]) RETURNS jsonb
LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE COST 1 SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RETURN to_jsonb(params);
END
$$;

COMMENT ON FUNCTION ovra.alias_params(JSONB[]) IS
'The parameter list of a semantic alias, in argument order. Example:
  SELECT ovra.alias_params(
    ovra.alias_param(''customer_id'', ''integer'', ''The customer ID''),
    ovra.alias_param(''status'', ''string'', ''Filter by status'', ARRAY[''active'', ''inactive'']));';

CREATE FUNCTION ovra.create_semantic_alias(name TEXT, description TEXT, query_text TEXT, params JSONB DEFAULT NULL,
    model TEXT DEFAULT NULL) RETURNS TEXT
  LANGUAGE c VOLATILE SET search_path = pg_catalog, pg_temp AS 'MODULE_PATHNAME', 'create_semantic_alias_wrapper';
CREATE FUNCTION ovra.update_semantic_alias(name TEXT, description TEXT DEFAULT NULL, query_text TEXT DEFAULT NULL,
    params JSONB DEFAULT NULL) RETURNS VOID
  LANGUAGE c VOLATILE SET search_path = pg_catalog, pg_temp AS 'MODULE_PATHNAME', 'update_semantic_alias_wrapper';
CREATE FUNCTION ovra.get_semantic_alias(alias_name TEXT)
  RETURNS TABLE (name TEXT, description TEXT, query_text TEXT, params JSONB)
  LANGUAGE c STABLE SET search_path = pg_catalog, pg_temp AS 'MODULE_PATHNAME', 'get_semantic_alias_wrapper';
CREATE FUNCTION ovra.get_semantic_aliases()
  RETURNS TABLE (name TEXT, description TEXT, query_text TEXT, param_count INTEGER)
  LANGUAGE c STABLE SET search_path = pg_catalog, pg_temp AS 'MODULE_PATHNAME', 'get_semantic_aliases_wrapper';
CREATE FUNCTION ovra.delete_semantic_alias(name TEXT) RETURNS VOID
  LANGUAGE c VOLATILE SET search_path = pg_catalog, pg_temp AS 'MODULE_PATHNAME', 'delete_semantic_alias_wrapper';
CREATE FUNCTION ovra.search_semantic_aliases(model TEXT, query_text TEXT, min_similarity DOUBLE PRECISION DEFAULT NULL,
    top_k INTEGER DEFAULT 10, "offset" INTEGER DEFAULT 0)
  RETURNS TABLE (name TEXT, query_text TEXT, similarity DOUBLE PRECISION)
  LANGUAGE c VOLATILE SET search_path = pg_catalog, pg_temp AS 'MODULE_PATHNAME', 'search_semantic_aliases_wrapper';
-- The alias query is the definer's and resolves names by the caller's search_path (what this
-- function adds around it names everything with its schema), so the function keeps that path; the
-- role switched to with execute_role lasts until the caller's transaction ends.
CREATE FUNCTION ovra.execute_semantic_alias(alias_name TEXT, args JSONB DEFAULT NULL, execute_role TEXT DEFAULT NULL)
  RETURNS TABLE (result JSONB)
  LANGUAGE c VOLATILE AS 'MODULE_PATHNAME', 'execute_semantic_alias_wrapper';
