-- Which provider credentials the registry reader merges into a model: only what the server would
-- show the caller, never a path on the server from a role that may not name one, and nothing for
-- models mirrored from the hosted platform.
CREATE EXTENSION IF NOT EXISTS ovra_test CASCADE;

CREATE ROLE cred_owner;
CREATE ROLE cred_owner_member IN ROLE cred_owner;
CREATE ROLE cred_plain IN ROLE ovra_users;
CREATE ROLE cred_own_usage IN ROLE ovra_users;
CREATE ROLE cred_own_hidden IN ROLE ovra_users;
CREATE ROLE cred_other IN ROLE ovra_users;
CREATE ROLE cred_reader IN ROLE pg_read_server_files;
CREATE ROLE cred_rw IN ROLE pg_read_server_files, pg_write_server_files;
GRANT USAGE ON SCHEMA ovra_test
  TO cred_owner, cred_plain, cred_own_usage, cred_own_hidden, cred_other, cred_reader, cred_rw;

-- A server owned by an ordinary role, with the PUBLIC mapping and three roles' own mappings.
CREATE SERVER cred_srv FOREIGN DATA WRAPPER ovra_model_registry;
ALTER SERVER cred_srv OWNER TO cred_owner;
CREATE USER MAPPING FOR PUBLIC SERVER cred_srv OPTIONS (credentials '{"api_key": "public-key"}');
CREATE USER MAPPING FOR cred_own_usage SERVER cred_srv OPTIONS (credentials '{"api_key": "own-usage"}');
CREATE USER MAPPING FOR cred_own_hidden SERVER cred_srv OPTIONS (credentials '{"api_key": "own-hidden"}');
CREATE USER MAPPING FOR cred_other SERVER cred_srv OPTIONS (credentials '{"api_key": "someone-else"}');
GRANT USAGE ON FOREIGN SERVER cred_srv TO cred_own_usage;
CREATE FOREIGN TABLE cred_model () SERVER cred_srv OPTIONS (config '{"url": "https://example.test"}');

-- The credentials pg_user_mappings shows the current role: its own mapping's, else PUBLIC's.
CREATE FUNCTION shown_credentials(server text) RETURNS text LANGUAGE sql AS $$
  SELECT coalesce((
    SELECT (SELECT substr(o, 13) FROM unnest(um.umoptions) o WHERE o LIKE 'credentials=%' LIMIT 1)
    FROM pg_user_mappings um
    WHERE um.srvname = server AND um.usename IN (current_user, 'public')
    ORDER BY um.usename = 'public' LIMIT 1), '{}')
$$;
CREATE FUNCTION credentials_as(role_name text, OUT reader text, OUT shown text) LANGUAGE plpgsql AS $$
BEGIN
  EXECUTE format('SET LOCAL ROLE %I', role_name);
  SELECT r.credentials INTO reader FROM ovra_test.read_registry_model('cred_model') r;
  shown := shown_credentials('cred_srv');
  RESET ROLE;
END $$;

SELECT who, c.reader, c.reader = c.shown AS as_shown
FROM (VALUES ('superuser', session_user::text), ('server owner', 'cred_owner'),
             ('member of the owner', 'cred_owner_member'), ('ovra_users member', 'cred_plain'),
             ('own mapping, USAGE', 'cred_own_usage'), ('own mapping, no USAGE', 'cred_own_hidden'))
     AS t(who, role_name),
     LATERAL credentials_as(role_name) c;

-- Credentials reach a model only when its owner holds the rights of the role behind them: the
-- mapping's role, or the server's owner for PUBLIC's. A model of an ordinary member gets nobody's key
-- but its owner's own; a model of a member of the server's owner gets PUBLIC's.
CREATE FOREIGN TABLE cred_model_plain () SERVER cred_srv OPTIONS (config '{"url": "https://plain.example.test"}');
ALTER FOREIGN TABLE cred_model_plain OWNER TO cred_plain;
CREATE FOREIGN TABLE cred_model_usage () SERVER cred_srv OPTIONS (config '{"url": "https://usage.example.test"}');
ALTER FOREIGN TABLE cred_model_usage OWNER TO cred_own_usage;
CREATE FOREIGN TABLE cred_model_owners () SERVER cred_srv OPTIONS (config '{"url": "https://owners.example.test"}');
ALTER FOREIGN TABLE cred_model_owners OWNER TO cred_owner_member;
CREATE FUNCTION merged_as(role_name text, model text) RETURNS text LANGUAGE plpgsql AS $$
DECLARE
  out text;
BEGIN
  EXECUTE format('SET LOCAL ROLE %I', role_name);
  SELECT r.credentials INTO out FROM ovra_test.read_registry_model(model) r;
  RESET ROLE;
  RETURN out;
END $$;
SELECT m.model, t.who, merged_as(t.role_name, m.model) AS merged
FROM (VALUES ('cred_model_plain'), ('cred_model_usage'), ('cred_model_owners')) AS m(model),
     (VALUES ('superuser', session_user::text), ('ovra_users member', 'cred_plain'),
             ('own mapping, USAGE', 'cred_own_usage')) AS t(who, role_name)
ORDER BY 1, 2;

-- Paths on the server: kept from a configuration only when the model's owner may read (and, for
-- cache_dir, write) server files; from credentials when the server's owner may.
CREATE SERVER paths_srv FOREIGN DATA WRAPPER ovra_model_registry;
CREATE TABLE path_case (key text, config text, owner_label text, owner_role text, model text);
INSERT INTO path_case
SELECT k.key, k.config, o.label, o.role_name, 'p_' || k.key || '_' || o.n
FROM (VALUES ('cache_dir', '{"cache_dir": "/var/tmp/models"}'),
             ('local_path', '{"local_path": "/srv/models/m.gguf"}'),
             ('ca_path', '{"tls_config": {"ca_path": "/etc/ssl/ca.pem"}}')) AS k(key, config),
     (VALUES (1, 'ovra_users member', 'cred_plain'), (2, 'pg_read_server_files', 'cred_reader'),
             (3, 'reader and writer', 'cred_rw'), (4, 'superuser', session_user::text)) AS o(n, label, role_name);
DO $$
DECLARE
  c record;
BEGIN
  FOR c IN SELECT * FROM path_case LOOP
    EXECUTE format('CREATE FOREIGN TABLE %I () SERVER paths_srv OPTIONS (config %L)', c.model, c.config);
    EXECUTE format('ALTER FOREIGN TABLE %I OWNER TO %I', c.model, c.owner_role);
  END LOOP;
END $$;

CREATE FUNCTION read_outcome(model text) RETURNS text LANGUAGE plpgsql AS $$
BEGIN
  RETURN (SELECT 'kept ' || r.options::text FROM ovra_test.read_registry_model(model) r);
EXCEPTION WHEN OTHERS THEN
  RETURN SQLERRM;
END $$;
SELECT key, owner_label, read_outcome(model) FROM path_case ORDER BY key, model;

-- From PUBLIC's credentials: judged by the server's owner (and merged only into a model whose owner
-- holds that role's rights); a configuration that sets the path itself is judged by the model's owner
-- again.
CREATE SERVER paths_member_srv FOREIGN DATA WRAPPER ovra_model_registry;
ALTER SERVER paths_member_srv OWNER TO cred_plain;
CREATE USER MAPPING FOR PUBLIC SERVER paths_member_srv
  OPTIONS (credentials '{"api_key": "k", "cache_dir": "/var/tmp/shared"}');
CREATE FOREIGN TABLE pc_member_server () SERVER paths_member_srv OPTIONS (config '{}');
CREATE SERVER paths_rw_srv FOREIGN DATA WRAPPER ovra_model_registry;
ALTER SERVER paths_rw_srv OWNER TO cred_rw;
CREATE USER MAPPING FOR PUBLIC SERVER paths_rw_srv
  OPTIONS (credentials '{"cache_dir": "/var/tmp/shared", "tls_config": {"ca_path": "/etc/ssl/provider.pem"}}');
CREATE FOREIGN TABLE pc_rw_server () SERVER paths_rw_srv OPTIONS (config '{"url": "https://example.test"}');
CREATE FOREIGN TABLE pc_rw_server_own_ca () SERVER paths_rw_srv
  OPTIONS (config '{"tls_config": {"ca_path": "/home/member/ca.pem"}}');
ALTER FOREIGN TABLE pc_rw_server OWNER TO cred_rw;
ALTER FOREIGN TABLE pc_rw_server_own_ca OWNER TO cred_plain;
SELECT model, read_outcome(model)
FROM unnest(ARRAY['pc_member_server', 'pc_rw_server', 'pc_rw_server_own_ca']) AS model;

-- A path in a role's own mapping is judged by that role's rights, not the server owner's: a member's
-- mapping cannot point a model at server files, and the refusal comes before the path is touched, so
-- it reads the same for a file that exists, one of the cluster's own and one that does not.
CREATE ROLE cred_member IN ROLE ovra_users;
CREATE ROLE cred_member_reader IN ROLE ovra_users, pg_read_server_files;
GRANT USAGE ON SCHEMA ovra_test TO cred_member, cred_member_reader;
CREATE SERVER own_paths_srv FOREIGN DATA WRAPPER ovra_model_registry;
GRANT USAGE ON FOREIGN SERVER own_paths_srv TO cred_member, cred_member_reader;
CREATE FOREIGN TABLE own_paths_model () SERVER own_paths_srv OPTIONS (config '{}');
ALTER FOREIGN TABLE own_paths_model OWNER TO cred_member;
CREATE FOREIGN TABLE own_paths_reader_model () SERVER own_paths_srv OPTIONS (config '{}');
ALTER FOREIGN TABLE own_paths_reader_model OWNER TO cred_member_reader;
CREATE FUNCTION own_mapping_outcome(role_name text, model text, credentials text) RETURNS text LANGUAGE plpgsql AS $$
DECLARE
  out text;
BEGIN
  EXECUTE format('SET LOCAL ROLE %I', role_name);
  EXECUTE format('CREATE USER MAPPING FOR CURRENT_USER SERVER own_paths_srv OPTIONS (credentials %L)', credentials);
  out := read_outcome(model);
  EXECUTE 'DROP USER MAPPING FOR CURRENT_USER SERVER own_paths_srv';
  RESET ROLE;
  RETURN out;
END $$;
SELECT c.role_name, c.credentials, own_mapping_outcome(c.role_name, c.model, c.credentials)
FROM (VALUES ('cred_member', 'own_paths_model', '{"local_path": "/etc/passwd"}'),
             ('cred_member', 'own_paths_model', '{"local_path": "global/pg_control"}'),
             ('cred_member', 'own_paths_model', '{"local_path": "/no/such/file.gguf"}'),
             ('cred_member', 'own_paths_model', '{"cache_dir": "base"}'),
             ('cred_member', 'own_paths_model', '{"tls_config": {"ca_path": "/etc/passwd"}}'),
             ('cred_member_reader', 'own_paths_reader_model', '{"local_path": "/srv/models/m.gguf"}'))
     AS c(role_name, model, credentials);

-- No cache directory among the server's own files, for any owner: the data directory (absolute or
-- relative, from the server's working directory) or through a "..".
CREATE FOREIGN TABLE cache_in_data () SERVER paths_srv
  OPTIONS (config '{"cache_dir": "@DATA@/ovra-models"}');
SELECT format('{"cache_dir": %s}', to_jsonb(setting || '/ovra-models')) AS data_cache FROM pg_settings
  WHERE name = 'data_directory' \gset
ALTER FOREIGN TABLE cache_in_data OPTIONS (SET config :'data_cache');
CREATE FOREIGN TABLE cache_relative () SERVER paths_srv OPTIONS (config '{"cache_dir": "pg_wal/models"}');
CREATE FOREIGN TABLE cache_dotdot () SERVER paths_srv OPTIONS (config '{"cache_dir": "/var/tmp/a/../b"}');
CREATE FOREIGN TABLE cache_elsewhere () SERVER paths_srv OPTIONS (config '{"cache_dir": "/var/tmp/ovra-models"}');
SELECT model, read_outcome(model)
FROM unnest(ARRAY['cache_in_data', 'cache_relative', 'cache_dotdot', 'cache_elsewhere']) AS model;

-- A model mirrored from the hosted platform gets no provider credentials: its URL came from an
-- unauthenticated listing.
CREATE SERVER corvel_srv FOREIGN DATA WRAPPER ovra_model_registry;
CREATE USER MAPPING FOR PUBLIC SERVER corvel_srv OPTIONS (credentials '{"api_key": "provider-key"}');
CREATE FOREIGN TABLE mirrored () SERVER corvel_srv
  OPTIONS (config '{"is_corvel_model": true, "model": "nvidia/nvclip", "url": "https://listed.example.test"}');
CREATE FOREIGN TABLE not_mirrored () SERVER corvel_srv
  OPTIONS (config '{"is_corvel_model": false, "model": "nvidia/nvclip", "url": "https://own.example.test"}');
SELECT r.name, r.credentials, r.options
FROM unnest(ARRAY['mirrored', 'not_mirrored']) AS m(model), LATERAL ovra_test.read_registry_model(m.model) r;

SET client_min_messages = warning;
DROP SERVER cred_srv, paths_srv, paths_member_srv, paths_rw_srv, corvel_srv, own_paths_srv CASCADE;
DROP TABLE path_case;
DROP FUNCTION shown_credentials, credentials_as, read_outcome, merged_as, own_mapping_outcome;
REVOKE USAGE ON SCHEMA ovra_test
  FROM cred_owner, cred_plain, cred_own_usage, cred_own_hidden, cred_other, cred_reader, cred_rw, cred_member,
       cred_member_reader;
DROP ROLE cred_owner_member, cred_owner, cred_plain, cred_own_usage, cred_own_hidden, cred_other, cred_reader,
  cred_rw, cred_member, cred_member_reader;
