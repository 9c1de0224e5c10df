-- block: model_registry
-- requires: schema_sql, model_functions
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

-- Registers a model in the caller's current schema (and, when given, its provider's credentials)
-- and probes it. Keeps the caller's search_path so that the model lands where the caller creates
-- objects; every object in the body is named by schema.
CREATE FUNCTION ovra.create_model(
  name TEXT,
  provider VARCHAR(255),
  config JSONB DEFAULT '{}',
  credentials JSONB DEFAULT '{}',
  replace_credentials BOOLEAN DEFAULT FALSE,
  validate BOOLEAN DEFAULT TRUE
) RETURNS TEXT
LANGUAGE plpgsql AS $$
DECLARE
  creation_schema pg_catalog.text := pg_catalog.current_schema();
  existing pg_catalog.oid;
  model_existed pg_catalog.bool := false;
  registry_changed pg_catalog.bool := false;
  validating pg_catalog.bool := false;
  credential_key pg_catalog.text;
  message pg_catalog.text;
  state pg_catalog.text;
BEGIN
  BEGIN
    -- The configuration is readable by every role (pg_foreign_table, ovra.models); only the user
    -- mapping keeps a secret from them.
    FOREACH credential_key IN ARRAY ARRAY['api_key', 'basic_auth']::pg_catalog.text[] LOOP
      IF pg_catalog.jsonb_typeof(config) OPERATOR(pg_catalog.=) 'object'
         AND config OPERATOR(pg_catalog.?) credential_key THEN
        RAISE EXCEPTION '"%" is a credential and may not be stored in "config", which every role can read; pass it in "credentials"',
          credential_key;
      END IF;
    END LOOP;
    IF pg_catalog.jsonb_path_exists(config,
         'lax $.headers.keyvalue() ? (@.key like_regex "^authorization$" flag "i")'::pg_catalog.jsonpath,
         '{}'::pg_catalog.jsonb, true) THEN
      RAISE EXCEPTION '"headers.Authorization" is a credential and may not be stored in "config", which every role can read; pass it in "credentials"';
    END IF;
    IF pg_catalog.jsonb_path_exists(config,
         'strict $.** ? (@.type() == "string" && @ like_regex "^[A-Za-z][A-Za-z0-9+.-]*://[^/?#]*@")'::pg_catalog.jsonpath,
         '{}'::pg_catalog.jsonb, true) THEN
      RAISE EXCEPTION 'the user-info of a URL is a credential and may not be stored in "config", which every role can read; pass it in "credentials"';
    END IF;
    -- The catalogue would keep only the first NAMEDATALEN - 1 bytes, under a name the caller never gave.
    IF name::pg_catalog.name::pg_catalog.text OPERATOR(pg_catalog.<>) name THEN
      RAISE EXCEPTION 'model name "%..." is too long: a name holds at most % bytes', name::pg_catalog.name,
        pg_catalog.current_setting('max_identifier_length');
    END IF;

    existing := pg_catalog.to_regclass(pg_catalog.quote_ident(creation_schema) OPERATOR(pg_catalog.||) '.'
                                       OPERATOR(pg_catalog.||) pg_catalog.quote_ident(name));
    model_existed := existing IS NOT NULL;
    IF NOT model_existed THEN
      -- A concurrent call that created the same name first wins: its table is the existing model.
      BEGIN
        EXECUTE pg_catalog.format('CREATE FOREIGN TABLE %I.%I () SERVER %I OPTIONS (config %L)',
                                  creation_schema, name, provider, config::pg_catalog.text);
        registry_changed := true;
      EXCEPTION WHEN unique_violation OR duplicate_table THEN
        existing := pg_catalog.to_regclass(pg_catalog.quote_ident(creation_schema) OPERATOR(pg_catalog.||) '.'
                                           OPERATOR(pg_catalog.||) pg_catalog.quote_ident(name));
        model_existed := true;
      END;
    END IF;
    -- Only a model of the same provider makes the call a no-op; anything else of that name would
    -- be silently taken for the model.
    IF model_existed AND NOT EXISTS (
         SELECT 1 FROM pg_catalog.pg_foreign_table t
         JOIN pg_catalog.pg_foreign_server s ON s.oid OPERATOR(pg_catalog.=) t.ftserver
         JOIN pg_catalog.pg_foreign_data_wrapper w ON w.oid OPERATOR(pg_catalog.=) s.srvfdw
         WHERE t.ftrelid OPERATOR(pg_catalog.=) existing
           AND w.fdwname OPERATOR(pg_catalog.=) 'ovra_model_registry'
           AND s.srvname OPERATOR(pg_catalog.=) provider::pg_catalog.text) THEN
      RAISE EXCEPTION 'relation "%.%" already exists and is not a model of provider "%"', creation_schema, name, provider;
    END IF;
    IF model_existed THEN
      -- Changes nothing: the stored configuration stays, and the server says that it skips.
      EXECUTE pg_catalog.format('CREATE FOREIGN TABLE IF NOT EXISTS %I.%I () SERVER %I OPTIONS (config %L)',
                                creation_schema, name, provider, config::pg_catalog.text);
    END IF;

    IF credentials OPERATOR(pg_catalog.<>) '{}'::pg_catalog.jsonb THEN
      IF credentials OPERATOR(pg_catalog.?) 'api_key' AND credentials OPERATOR(pg_catalog.?) 'basic_auth' THEN
        RAISE EXCEPTION 'both "api_key" and "basic_auth" were provided. These are exclusive options. Only specify one of them.';
      END IF;
      IF replace_credentials THEN
        EXECUTE pg_catalog.format('DROP USER MAPPING IF EXISTS FOR PUBLIC SERVER %I', provider);
      END IF;
      BEGIN
        EXECUTE pg_catalog.format('CREATE USER MAPPING FOR PUBLIC SERVER %I OPTIONS (credentials %L)',
                                  provider, credentials::pg_catalog.text);
      EXCEPTION WHEN duplicate_object THEN
        RAISE EXCEPTION 'Credentials for model provider "%" already exist. Use flag "replace_credentials" to overwrite them, or omit credentials to re-use the existing ones.', provider;
      END;
      registry_changed := true;
    END IF;

    IF validate AND registry_changed THEN
      validating := true;
      PERFORM ovra.validate_model(name);
      validating := false;
    END IF;
  EXCEPTION
    WHEN undefined_object THEN
      RAISE EXCEPTION 'Model provider with name "%" not found. Try looking up available providers with: "SELECT * FROM ovra.model_providers;"', provider;
    WHEN OTHERS THEN
      GET STACKED DIAGNOSTICS message = MESSAGE_TEXT, state = RETURNED_SQLSTATE;
      IF validating THEN
        RAISE EXCEPTION 'Failed to create model: % %', message, state
          USING HINT = 'Use the argument "validate => false" if you want to create the model without running checks.';
      END IF;
      RAISE EXCEPTION 'Failed to create model: % %', message, state;
  END;
  RETURN name;
END
$$;

CREATE FUNCTION ovra.list_models()
RETURNS TABLE (name TEXT, provider TEXT, options TEXT[], functions TEXT[])
LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp AS $$
  SELECT c.relname::text, s.srvname::text, t.ftoptions, ovra.get_model_functions(s.srvname::text)
  FROM pg_foreign_table t
  JOIN pg_class c ON c.oid = t.ftrelid
  JOIN pg_foreign_server s ON s.oid = t.ftserver
  JOIN pg_foreign_data_wrapper w ON w.oid = s.srvfdw
  WHERE w.fdwname = 'ovra_model_registry'
$$;

-- Takes the lock a drop of the model table takes and tells whether the table still exists; refused
-- for a caller that does not own it.
CREATE FUNCTION ovra_internal.lock_model_for_drop(model pg_catalog.oid) RETURNS boolean
  LANGUAGE c VOLATILE STRICT AS 'MODULE_PATHNAME', 'lock_model_for_drop_wrapper';

-- Drops the model table `model` (refused for anything that is not one) with, when it was the
-- provider's last, the provider's PUBLIC mapping, and evicts the model from this process's cache;
-- returns the model as it was. Everything that deletes a model does it through here once it knows
-- which table it means, so nothing in it resolves a name. The function-level setting quiets the
-- drops' notices and returns the caller's own setting with the call.
CREATE FUNCTION ovra_internal.drop_model(model pg_catalog.oid)
RETURNS TABLE (name TEXT, provider TEXT, options TEXT[])
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp SET client_min_messages = warning AS $$
DECLARE
  model_name pg_catalog.text;
  server pg_catalog.oid;
  server_name pg_catalog.text;
  server_owner pg_catalog.oid;
  model_options pg_catalog.text[];
BEGIN
  -- Locked before it is read: of two concurrent drops of one model, the second finds it gone.
  IF NOT ovra_internal.lock_model_for_drop(model) THEN
    RAISE EXCEPTION 'Model does not exist';
  END IF;
  SELECT c.relname, s.oid, s.srvname, s.srvowner, t.ftoptions
    INTO model_name, server, server_name, server_owner, model_options
  FROM pg_catalog.pg_foreign_table t
  JOIN pg_catalog.pg_class c ON c.oid OPERATOR(pg_catalog.=) t.ftrelid
  JOIN pg_catalog.pg_foreign_server s ON s.oid OPERATOR(pg_catalog.=) t.ftserver
  JOIN pg_catalog.pg_foreign_data_wrapper w ON w.oid OPERATOR(pg_catalog.=) s.srvfdw
  WHERE t.ftrelid OPERATOR(pg_catalog.=) model AND w.fdwname OPERATOR(pg_catalog.=) 'ovra_model_registry';
  IF NOT FOUND THEN
    RAISE EXCEPTION 'Model does not exist';
  END IF;

  RETURN QUERY SELECT model_name, server_name, model_options;

  EXECUTE pg_catalog.format('DROP FOREIGN TABLE %s', model::pg_catalog.regclass);

  -- The PUBLIC mapping holds the credentials every model of the provider shares. Only the server's
  -- owner may drop it; a member's delete leaves it for the owner.
  IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_foreign_table t WHERE t.ftserver OPERATOR(pg_catalog.=) server)
     AND pg_catalog.pg_has_role(CURRENT_USER, server_owner, 'USAGE') THEN
    EXECUTE pg_catalog.format('DROP USER MAPPING IF EXISTS FOR PUBLIC SERVER %I', server_name);
  END IF;

  PERFORM ovra.remove_cached_model(model_name);
END
$$;

-- Removes the model the name means to the caller (as every model function resolves it), so it keeps
-- the caller's search_path.
CREATE FUNCTION ovra.delete_model(model_name TEXT)
RETURNS TABLE (name TEXT, provider TEXT, options TEXT[])
LANGUAGE plpgsql AS $$
DECLARE
  model pg_catalog.oid := ovra_internal.resolve_model(model_name);
BEGIN
  IF model IS NULL THEN
    RAISE EXCEPTION 'Model does not exist';
  END IF;
  RETURN QUERY SELECT d.name, d.provider, d.options FROM ovra_internal.drop_model(model) d;
END
$$;

CREATE VIEW ovra.model_providers AS
  SELECT s.srvname::pg_catalog.text AS server_name,
         ovra.get_model_description(s.srvname::pg_catalog.text) AS server_description,
         s.srvoptions AS server_options
  FROM pg_catalog.pg_foreign_server s
  JOIN pg_catalog.pg_foreign_data_wrapper w ON w.oid OPERATOR(pg_catalog.=) s.srvfdw
  WHERE w.fdwname OPERATOR(pg_catalog.=) 'ovra_model_registry';

CREATE VIEW ovra.models AS SELECT * FROM ovra.list_models();
