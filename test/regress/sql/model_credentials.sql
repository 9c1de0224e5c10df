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

-- From credentials: judged by the server's owner, whoever owns the model; a configuration that
-- sets the path itself is judged by the model's owner again.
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
ALTER FOREIGN TABLE pc_rw_server OWNER TO cred_plain;
ALTER FOREIGN TABLE pc_rw_server_own_ca OWNER TO cred_plain;
SELECT model, read_outcome(model)
FROM unnest(ARRAY['pc_member_server', 'pc_rw_server', 'pc_rw_server_own_ca']) AS model;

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
DROP SERVER cred_srv, paths_srv, paths_member_srv, paths_rw_srv, corvel_srv CASCADE;
DROP TABLE path_case;
DROP FUNCTION shown_credentials, credentials_as, read_outcome;
REVOKE USAGE ON SCHEMA ovra_test
  FROM cred_owner, cred_plain, cred_own_usage, cred_own_hidden, cred_other, cred_reader, cred_rw;
DROP ROLE cred_owner_member, cred_owner, cred_plain, cred_own_usage, cred_own_hidden, cred_other, cred_reader,
  cred_rw;
