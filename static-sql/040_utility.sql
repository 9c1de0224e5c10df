-- block: util_sql
-- requires: header
-- SQL utility functions for users and for the extension's own checks. Those that resolve names
-- along the caller's search_path cannot pin it; they name every object they use by schema, types of
-- variables included, and use no simple CASE (its WHEN compares with an unqualified `=`).

CREATE OR REPLACE FUNCTION ovra.assert_table_exists(table_name TEXT) RETURNS VOID
LANGUAGE plpgsql AS $$
BEGIN
  PERFORM table_name::pg_catalog.regclass;
EXCEPTION WHEN undefined_table THEN
  RAISE EXCEPTION 'Table "%" does not exist', table_name;
END;
$$;

CREATE FUNCTION ovra.resolve_relation_schema(identifier TEXT, OUT schema TEXT, OUT relation TEXT)
LANGUAGE plpgsql AS $$
DECLARE
  rel pg_catalog.regclass := identifier::pg_catalog.regclass;
  parts pg_catalog.text[] := pg_catalog.parse_ident(identifier, true);
  n_parts pg_catalog.int4 := pg_catalog.array_length(parts, 1);
BEGIN
  IF n_parts OPERATOR(pg_catalog.=) 1 THEN
    SELECT n.nspname INTO schema
      FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) c.relnamespace
     WHERE c.oid OPERATOR(pg_catalog.=) rel;
    relation := parts[1];
  ELSIF n_parts OPERATOR(pg_catalog.=) 2 THEN
    schema := parts[1];
    relation := parts[2];
  ELSE
    RAISE EXCEPTION 'identifier has unexpected format. Only schema and relation name are supported.';
  END IF;
END;
$$;

CREATE FUNCTION ovra.assert_source_columns(schema_name TEXT, table_name TEXT, key_column TEXT, data_column TEXT)
RETURNS BOOLEAN
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  rel oid;
  found_columns INT;
BEGIN
  SELECT c.oid INTO rel
    FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
   WHERE c.relkind = 'r' AND c.relname = table_name AND n.nspname = schema_name;
  IF rel IS NULL THEN
    RAISE EXCEPTION 'Table %.% does not exist.', schema_name, table_name;
  END IF;
  SELECT count(*) INTO found_columns
    FROM pg_attribute a
   WHERE a.attrelid = rel AND a.attnum > 0 AND NOT a.attisdropped AND a.attname IN (key_column, data_column);
  IF found_columns = 2 THEN
    RETURN true;
  END IF;
  RAISE EXCEPTION 'Table %.% is missing one or both columns: % and %.', schema_name, table_name, key_column, data_column;
END;
$$;

CREATE OR REPLACE FUNCTION ovra.relation_with_schema(identifier TEXT, OUT schema TEXT, OUT relation TEXT)
LANGUAGE plpgsql AS $$
DECLARE
  dot pg_catalog.int4 := pg_catalog.strpos(identifier, '.');
BEGIN
  IF dot OPERATOR(pg_catalog.>) 0 THEN
    schema := pg_catalog.split_part(identifier, '.', 1);
    relation := pg_catalog.split_part(identifier, '.', 2);
  ELSE
    schema := pg_catalog.current_schema();
    relation := identifier;
  END IF;
END;
$$;

CREATE OR REPLACE FUNCTION ovra.check_ovra_is_preloaded() RETURNS VOID
LANGUAGE plpgsql STABLE SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  libraries TEXT;
  -- One item of the list as the server splits it: double-quoted (a doubled quote stands for one,
  -- commas are kept), or bare up to the next comma without the blanks around it.
  item CONSTANT TEXT := '(?:"((?:[^"]|"")*)"|([^,"\s](?:[^,]*[^,\s])?))';
  found TEXT[];
  library TEXT;
BEGIN
  BEGIN
    libraries := coalesce(current_setting('shared_preload_libraries', true), '');
  EXCEPTION WHEN insufficient_privilege THEN
    RETURN;  -- not critical: a caller who may not read the setting just learns nothing
  END;
  -- A list the server cannot split loads nothing at all.
  IF libraries ~ ('^\s*(?:' || item || '\s*(?:,\s*' || item || '\s*)*)?$') THEN
    FOR found IN SELECT regexp_matches(libraries, item, 'g') LOOP
      library := coalesce(replace(found[1], '""', '"'), found[2]);
      -- Named bare (found along dynamic_library_path), under $libdir or by path, with or without
      -- the suffix, it is the same file; a trailing slash or "/." is dropped as the server does.
      library := regexp_replace(regexp_replace(library, '(/+\.?)+$', ''), '^.*/', '');
      IF library IN ('ovra', 'ovra.so') THEN
        RETURN;
      END IF;
    END LOOP;
  END IF;
  RAISE EXCEPTION 'ovra is not configured to run background workers. Add "ovra" to shared_preload_libraries in postgresql.conf and restart the server';
END;
$$;
