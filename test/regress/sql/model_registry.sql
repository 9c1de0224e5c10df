-- The model registry: the wrapper's tables, how a model name resolves, and what the reader makes
-- of a model's options and its provider's credentials.
CREATE EXTENSION IF NOT EXISTS ovra_test CASCADE;

-- The wrapper's tables hold no rows, whatever the query; writes are refused by the server.
CREATE SERVER reg_a FOREIGN DATA WRAPPER ovra_model_registry;
CREATE SERVER reg_b FOREIGN DATA WRAPPER ovra_model_registry;
CREATE FOREIGN TABLE reg_bare () SERVER reg_a OPTIONS (config '{}');
CREATE FOREIGN TABLE reg_cols (id int, label text) SERVER reg_a OPTIONS (config '{}');
SELECT * FROM reg_bare;
SELECT count(*) FROM reg_bare;
SELECT * FROM reg_cols WHERE id > 0 AND label LIKE 'a%';
SELECT * FROM reg_cols WHERE now() IS NOT NULL;
SELECT g, c.label FROM generate_series(1, 2) g JOIN reg_cols c ON c.id = g;
SET enable_hashjoin = off;
SET enable_mergejoin = off;
SET enable_material = off;
-- The inner scan is started again for every outer row and stays empty each time.
EXPLAIN (COSTS OFF) SELECT g, c.label FROM generate_series(1, 3) g LEFT JOIN reg_cols c ON c.id = g;
SELECT g, c.label FROM generate_series(1, 3) g LEFT JOIN reg_cols c ON c.id = g;
RESET enable_hashjoin;
RESET enable_mergejoin;
RESET enable_material;
EXPLAIN SELECT * FROM reg_bare;
EXPLAIN SELECT * FROM reg_cols WHERE id = 1;
INSERT INTO reg_cols VALUES (1, 'a');
UPDATE reg_cols SET label = 'b';
DELETE FROM reg_cols;
ANALYZE reg_cols;

-- Name resolution: models m in s1 and s2, a plain table m in s3, a foreign table m of another
-- wrapper in s4, a model only in s2, one whose name has dots, and a preset's name in s1 (off the
-- path the preset is taken, whose configuration names no "from"). The C resolution, ovra.get_model
-- and the reader agree in every case.
CREATE SCHEMA s1;
CREATE SCHEMA s2;
CREATE SCHEMA s3;
CREATE SCHEMA s4;
CREATE FOREIGN TABLE s1.m () SERVER reg_a OPTIONS (config '{"from": "s1.m"}');
CREATE FOREIGN TABLE s2.m () SERVER reg_b OPTIONS (config '{"from": "s2.m"}');
CREATE TABLE s3.m ();
CREATE FOREIGN DATA WRAPPER reg_other;
CREATE SERVER reg_other_srv FOREIGN DATA WRAPPER reg_other;
CREATE FOREIGN TABLE s4.m () SERVER reg_other_srv OPTIONS (config '{"from": "s4.m"}');
CREATE FOREIGN TABLE s2.only_s2 () SERVER reg_a OPTIONS (config '{"from": "s2.only_s2"}');
CREATE FOREIGN TABLE s1."bge-small-en-v1.5-f16" () SERVER reg_a
  OPTIONS (config '{"from": "s1.bge-small-en-v1.5-f16"}');
CREATE FOREIGN TABLE s2."s1.m" () SERVER reg_b OPTIONS (config '{"from": "s2.s1.m"}');

-- Each model's config names the model, so every reader's answer shows which one it took; an error
-- the same as the resolution's reads 'same error'.
CREATE FUNCTION resolved(path text, model text,
    OUT c_resolution text, OUT get_model text, OUT reader text)
LANGUAGE plpgsql AS $$
DECLARE
  rel oid;
BEGIN
  PERFORM set_config('search_path', path, true);
  BEGIN
    rel := ovra_internal.resolve_model(model);
    SELECT n.nspname || '.' || c.relname INTO c_resolution
      FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
     WHERE c.oid = rel;
  EXCEPTION WHEN OTHERS THEN
    c_resolution := SQLERRM;
  END;
  BEGIN
    SELECT (substr(g.options[1], 8)::jsonb) ->> 'from' INTO get_model FROM ovra.get_model(model) g;
  EXCEPTION WHEN OTHERS THEN
    get_model := CASE WHEN SQLERRM = c_resolution THEN 'same error' ELSE SQLERRM END;
  END;
  BEGIN
    SELECT r.options ->> 'from' INTO reader FROM ovra_test.read_registry_model(model) r;
  EXCEPTION WHEN OTHERS THEN
    reader := CASE WHEN SQLERRM = c_resolution THEN 'same error' ELSE SQLERRM END;
  END;
END $$;

SELECT path, left(model, 24) AS model, r.*
FROM (VALUES ('s1, s2', 'm'), ('s2, s1', 'm'), ('public', 'm'), ('s3, s2', 'm'), ('s4, s3, s1', 'm'),
             ('public', 'only_s2'), ('s1', 'only_s2'), ('public', 'bge-small-en-v1.5-f16'),
             ('s2', 's1.m'), ('s1', 's1.m'), ('public', 'nothing'), ('s1', repeat('m', 64)))
     AS t(path, model),
     LATERAL resolved(path, model) r;
-- A hostile size reads as no model at all.
SELECT ovra_internal.resolve_model(repeat('m', 40 * 1024 * 1024)) IS NULL AS forty_mb_name;

-- A member that may not use s2 sees s1's model alone, on the path or off it; a role outside
-- ovra_users may not call the registry's functions at all.
CREATE ROLE reg_member IN ROLE ovra_users;
CREATE ROLE reg_outsider;
GRANT USAGE ON SCHEMA s1 TO reg_member;
GRANT USAGE ON SCHEMA ovra_test TO reg_member, reg_outsider;
SET ROLE reg_member;
SELECT path, model, r.*
FROM (VALUES ('public', 'm'), ('s2, s1', 'm'), ('s2', 'only_s2')) AS t(path, model),
     LATERAL resolved(path, model) r;
SET ROLE reg_outsider;
SELECT * FROM ovra.get_model('m');
SELECT ovra_internal.resolve_model('m');
RESET ROLE;
RESET search_path;

-- The reader: configuration merged over the provider's credentials, the configuration winning.
CREATE SERVER reg_creds FOREIGN DATA WRAPPER ovra_model_registry;
CREATE USER MAPPING FOR PUBLIC SERVER reg_creds OPTIONS (credentials
  '{"api_key": "k1", "url": "https://from-credentials", "tls_config": {"insecure_skip_verify": true}}');
CREATE FOREIGN TABLE reg_tls () SERVER reg_creds
  OPTIONS (config '{"url": "https://from-config", "tls_config": {"ca_path": "/etc/ssl/ca.pem"}}');
CREATE FOREIGN TABLE reg_array () SERVER reg_creds OPTIONS (config '[]');
CREATE FOREIGN TABLE reg_text () SERVER reg_creds OPTIONS (config '"text"');
CREATE FOREIGN TABLE reg_no_options () SERVER reg_creds;
CREATE FOREIGN TABLE reg_no_config () SERVER reg_creds OPTIONS (note 'hand-made');
CREATE FOREIGN TABLE reg_bad_config () SERVER reg_creds OPTIONS (config '{"url": ');
SELECT m.model, r.*
FROM unnest(ARRAY['reg_tls', 'reg_array', 'reg_text', 'reg_no_config']) m(model),
     LATERAL ovra_test.read_registry_model(m.model) r;
SELECT * FROM ovra.get_model('reg_no_options');
SELECT * FROM ovra_test.read_registry_model('reg_no_options');
SELECT * FROM ovra_test.read_registry_model('reg_bad_config');
SET client_min_messages = debug1;
SELECT options FROM ovra_test.read_registry_model('reg_no_config');
RESET client_min_messages;

-- Credentials that are not JSON: the reader's error, without the text it could not read.
CREATE SERVER reg_bad_creds FOREIGN DATA WRAPPER ovra_model_registry;
CREATE USER MAPPING FOR PUBLIC SERVER reg_bad_creds OPTIONS (credentials 'sk-secret-value');
CREATE FOREIGN TABLE reg_bad_creds_model () SERVER reg_bad_creds OPTIONS (config '{}');
SELECT * FROM ovra_test.read_registry_model('reg_bad_creds_model');

-- A configuration of 40 MB is read whole.
DO $$
BEGIN
  EXECUTE format('CREATE FOREIGN TABLE reg_big () SERVER reg_a OPTIONS (config %L)',
                 json_build_object('padding', repeat('x', 40 * 1024 * 1024))::text);
END $$;
SELECT name, length(options ->> 'padding') AS padding FROM ovra_test.read_registry_model('reg_big');
SELECT name, length(options[1]) AS option_length FROM ovra.get_model('reg_big');

SET client_min_messages = warning;
DROP SCHEMA s1, s2, s3, s4 CASCADE;
DROP SERVER reg_a, reg_b, reg_creds, reg_bad_creds CASCADE;
DROP FOREIGN DATA WRAPPER reg_other CASCADE;
DROP FUNCTION resolved;
REVOKE USAGE ON SCHEMA ovra_test FROM reg_member, reg_outsider;
DROP ROLE reg_member, reg_outsider;
