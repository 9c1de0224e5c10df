-- block: volumes_sql
-- requires: pipeline_enums
-- Volumes are listed from the storage extension's foreign tables; until that support is built in,
-- there are none.
CREATE FUNCTION ovra.list_volumes()
RETURNS TABLE (schema text, volume text, storage_location text, path text)
LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp
AS $$ SELECT NULL::text, NULL::text, NULL::text, NULL::text WHERE false $$;
