-- block: volumes_sql
-- requires: pipeline_enums
-- Volumes: foreign tables of the storage extension marked by the option table_type=ovra-volume.
-- The functions that take a volume name keep their caller's search_path, which decides the schema
-- of a name without one; those whose arguments are all required are STRICT.

CREATE FUNCTION ovra.create_volume(name text, server_name text, path text, data_format text)
RETURNS void LANGUAGE c AS 'MODULE_PATHNAME', 'create_volume_wrapper';

CREATE FUNCTION ovra.delete_volume(name text)
RETURNS void LANGUAGE c STRICT AS 'MODULE_PATHNAME', 'delete_volume_wrapper';

CREATE FUNCTION ovra.list_volumes()
RETURNS TABLE (schema text, volume text, storage_location text, path text)
LANGUAGE c STABLE SET search_path = pg_catalog, pg_temp AS 'MODULE_PATHNAME', 'list_volumes_wrapper';

CREATE FUNCTION ovra.list_volume_content(name text)
RETURNS TABLE (file_name text, size bigint, last_modified text)
LANGUAGE c STRICT AS 'MODULE_PATHNAME', 'list_volume_content_extern_wrapper';

CREATE FUNCTION ovra.read_volume_file(volume_name text, name text)
RETURNS bytea LANGUAGE c STRICT AS 'MODULE_PATHNAME', 'read_volume_file_wrapper';

CREATE FUNCTION ovra.write_volume_data(volume_name text, name text, data bytea)
RETURNS void LANGUAGE c STRICT AS 'MODULE_PATHNAME', 'write_volume_data_wrapper';

CREATE FUNCTION ovra.delete_volume_file(volume_name text, name text)
RETURNS void LANGUAGE c STRICT AS 'MODULE_PATHNAME', 'delete_volume_file_wrapper';

-- Text, not ovra.PipelineDataFormat: callers need not have schema ovra on their search_path.
CREATE FUNCTION ovra.get_volume_data_format(schema_name text, name text)
RETURNS text LANGUAGE plpgsql STABLE STRICT SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  data_format ovra.PipelineDataFormat;
BEGIN
  SELECT pg_catalog.split_part(o.opt, '=', 2)::ovra.PipelineDataFormat INTO data_format
  FROM pg_catalog.pg_foreign_table ft
  JOIN pg_catalog.pg_class c ON c.oid = ft.ftrelid
  JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
  CROSS JOIN LATERAL pg_catalog.unnest(ft.ftoptions) AS o(opt)
  WHERE n.nspname = schema_name AND c.relname = name AND pg_catalog.split_part(o.opt, '=', 1) = 'data_format';
  IF NOT FOUND THEN
    RAISE EXCEPTION 'unable to determine volume data format for %.%', schema_name, name;
  END IF;
  RETURN data_format::text;
END
$$;

-- The marker option decides, whichever foreign-data wrapper serves the table.
CREATE FUNCTION ovra.is_volume(schema_name text, name text)
RETURNS boolean LANGUAGE sql STABLE STRICT SET search_path = pg_catalog, pg_temp AS $$
  SELECT EXISTS (
    SELECT 1 FROM pg_catalog.pg_foreign_table ft
    JOIN pg_catalog.pg_class c ON c.oid = ft.ftrelid
    JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
    WHERE n.nspname = schema_name AND c.relname = name AND 'table_type=ovra-volume' = ANY (ft.ftoptions))
$$;

-- Not STRICT: an assertion must not pass because an argument is NULL.
CREATE FUNCTION ovra.assert_is_volume(schema_name text, name text)
RETURNS void LANGUAGE plpgsql STABLE SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  IF ovra.is_volume(schema_name, name) IS NOT TRUE THEN
    RAISE EXCEPTION 'Table %.% is not an OVRA volume foreign table, expected an OVRA volume', schema_name, name;
  END IF;
END
$$;

CREATE FUNCTION ovra.assert_is_not_volume(schema_name text, name text)
RETURNS void LANGUAGE plpgsql STABLE SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  IF ovra.is_volume(schema_name, name) THEN
    RAISE EXCEPTION 'Table %.% is an OVRA volume foreign table, expected a PG table', schema_name, name;
  END IF;
END
$$;
