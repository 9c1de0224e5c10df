-- A stand-in for the storage extension: its foreign-data wrapper, the function that creates a
-- volume's foreign table, the two option views and the configuration table.
\echo Use "CREATE EXTENSION dravo" to load this file. \quit

CREATE FOREIGN DATA WRAPPER dravo;

CREATE TABLE dravo.config (default_storage_location text);

-- Every identifier is quoted: the table name may be schema-qualified and hold any character. The
-- caller's search_path is kept: it decides where a table without a schema goes.
CREATE FUNCTION dravo.create_foreign_table(table_name text, server_name text, path text, options json)
RETURNS void LANGUAGE plpgsql AS $$
DECLARE
  parts text[] := pg_catalog.parse_ident(table_name);
  target text;
  opts text := pg_catalog.format('path %L', path);
  member record;
BEGIN
  IF pg_catalog.array_length(parts, 1) OPERATOR(pg_catalog.=) 1 THEN
    target := pg_catalog.quote_ident(parts[1]);
  ELSIF pg_catalog.array_length(parts, 1) OPERATOR(pg_catalog.=) 2 THEN
    target := pg_catalog.concat(pg_catalog.quote_ident(parts[1]), '.', pg_catalog.quote_ident(parts[2]));
  ELSE
    RAISE EXCEPTION 'invalid table name: %', table_name;
  END IF;
  FOR member IN SELECT key, value FROM pg_catalog.json_each_text(coalesce(options, '{}'::json)) LOOP
    opts := pg_catalog.concat(opts, pg_catalog.format(', %I %L', member.key, member.value));
  END LOOP;
  EXECUTE pg_catalog.format('CREATE FOREIGN TABLE %s () SERVER %I OPTIONS (%s)', target, server_name, opts);
END $$;

CREATE VIEW dravo.v_foreign_table_options AS
  SELECT c.relname AS ft_name, n.nspname AS schema_name, s.srvname AS server_name,
         pg_catalog.split_part(o.opt, '=', 1) AS key,
         pg_catalog.substr(o.opt, pg_catalog.strpos(o.opt, '=') + 1) AS value
  FROM pg_catalog.pg_foreign_table ft
  JOIN pg_catalog.pg_class c ON c.oid = ft.ftrelid
  JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
  JOIN pg_catalog.pg_foreign_server s ON s.oid = ft.ftserver
  JOIN pg_catalog.pg_foreign_data_wrapper w ON w.oid = s.srvfdw AND w.fdwname = 'dravo'
  CROSS JOIN LATERAL pg_catalog.unnest(ft.ftoptions) AS o(opt);

CREATE VIEW dravo.v_server_options AS
  SELECT s.srvname, pg_catalog.split_part(o.opt, '=', 1) AS key,
         pg_catalog.substr(o.opt, pg_catalog.strpos(o.opt, '=') + 1) AS value
  FROM pg_catalog.pg_foreign_server s
  JOIN pg_catalog.pg_foreign_data_wrapper w ON w.oid = s.srvfdw AND w.fdwname = 'dravo'
  CROSS JOIN LATERAL pg_catalog.unnest(s.srvoptions) AS o(opt);

GRANT USAGE ON SCHEMA dravo TO PUBLIC;
GRANT SELECT ON dravo.v_foreign_table_options, dravo.v_server_options, dravo.config TO PUBLIC;
