-- Registering, listing and deleting models from SQL: the install's servers and presets, credentials
-- kept out of the readable configuration, name collisions, and deletes that drop exactly the model
-- the name means.
\set SHOW_CONTEXT never

-- The install made 19 servers and 12 models without any network; hf_tei has no server.
SELECT count(*) AS servers, count(*) FILTER (WHERE server_options IS NULL) AS without_options,
       count(*) FILTER (WHERE server_description = '') AS undescribed
FROM ovra.model_providers;
SELECT server_name, server_description FROM ovra.model_providers
WHERE server_name IN ('dummy', 'gemini', 'openai_embeddings', 'llamacpp_generate', 'hf_tei') ORDER BY 1;
SELECT name, provider, options, functions FROM ovra.models ORDER BY name;
SELECT c.relnamespace::regnamespace AS schema, count(*) FROM ovra.list_models() m
JOIN pg_class c ON c.relname = m.name GROUP BY 1;

CREATE SCHEMA mr_a;
CREATE SCHEMA mr_b;
CREATE SERVER mr_prov FOREIGN DATA WRAPPER ovra_model_registry;
SET search_path = mr_a, public;

-- Credentials never go into the configuration every role reads, and the two kinds exclude each
-- other; nothing of a failed call remains.
SELECT ovra.create_model('mr_key', 'dummy', '{"api_key": "sk-secret"}');
SELECT ovra.create_model('mr_key', 'dummy', '{"basic_auth": "u:p", "x": 1}');
SELECT ovra.create_model('mr_key', 'dummy', credentials => '{"api_key": "a", "basic_auth": "b"}');
-- The same for an Authorization header and a URL's user-info, at any depth.
SELECT ovra.create_model('mr_key', 'dummy', '{"headers": {"authorization": "Bearer sk-secret"}}');
SELECT ovra.create_model('mr_key', 'dummy', '{"headers": {"X-Other": "1", "AUTHORIZATION": "Basic dTpw"}}');
SELECT ovra.create_model('mr_key', 'dummy', '{"url": "https://user:sk-secret@example.test/v1"}');
SELECT ovra.create_model('mr_key', 'dummy', '{"nested": {"base": "http://token@10.0.0.1/"}}');
SELECT to_regclass('mr_a.mr_key') AS left_behind;
-- A URL without user-info and other headers are no credentials.
SELECT ovra.create_model('mr_plain_url', 'dummy', '{"url": "https://example.test/v1?a=b@c", "headers": {"X-Trace": "on"}}',
                         validate => false);

-- A name longer than the catalogue keeps is refused, never cut to another name.
SELECT ovra.create_model(repeat('m', 64), 'dummy', validate => false);
SELECT ovra.create_model(repeat('é', 32), 'dummy', validate => false);
SELECT count(*) AS cut_names FROM pg_class WHERE relname LIKE 'mmmmmmmmmm%' OR relname LIKE 'éééééé%';
SELECT ovra.create_model(repeat('m', 63), 'dummy', validate => false) = repeat('m', 63) AS longest_kept;

-- A model lands in the caller's current schema; a second call changes nothing.
SELECT ovra.create_model('mr_one', 'mr_prov', '{"v": 1}', '{"api_key": "sk-first"}', validate => false);
SELECT ovra.create_model('mr_one', 'mr_prov', '{"v": 2}', validate => false);
SELECT relnamespace::regnamespace, ftoptions FROM pg_foreign_table JOIN pg_class ON oid = ftrelid
WHERE relname = 'mr_one';
-- A second set of credentials for the provider is refused unless replaced; '{}' never touches them.
SELECT ovra.create_model('mr_two', 'mr_prov', credentials => '{"api_key": "sk-other"}', validate => false);
SELECT ovra.create_model('mr_two', 'mr_prov', credentials => '{}', replace_credentials => true, validate => false);
SELECT umoptions FROM pg_user_mappings WHERE srvname = 'mr_prov';
SELECT ovra.create_model('mr_two', 'mr_prov', credentials => '{"api_key": "sk-second"}',
                         replace_credentials => true, validate => false);
SELECT umoptions FROM pg_user_mappings WHERE srvname = 'mr_prov';
-- No credential shows in the listing.
SELECT count(*) AS leaked FROM ovra.models WHERE options::text LIKE '%sk-%';

-- Providers that do not exist, including hf_tei before anyone made its server.
SELECT ovra.create_model('mr_tei', 'hf_tei');
SELECT ovra.create_model('mr_none', 'no_such_provider');

-- A name taken by anything but a model of that provider is refused, in the creation schema only.
CREATE TABLE mr_a.mr_taken (x int);
SELECT ovra.create_model('mr_taken', 'dummy');
SELECT ovra.create_model('mr_one', 'dummy');
CREATE TABLE mr_b.mr_elsewhere (x int);
SELECT ovra.create_model('mr_elsewhere', 'dummy');

-- Validation runs for a new model and a failing probe leaves nothing behind, with the hint.
\set VERBOSITY verbose
SELECT ovra.create_model('mr_bad', 'embeddings', '{"url": "not a url"}');
\set VERBOSITY default
SELECT to_regclass('mr_a.mr_bad') AS left_behind;
SELECT ovra.create_model('mr_bad', 'embeddings', '{"url": "not a url"}', validate => false);
SELECT ovra.encode_text('mr_elsewhere', 'hello');

-- A new model of a provider with credentials reuses them.
SELECT ovra.create_model('mr_d1', 'dummy', credentials => '{"api_key": "sk-dummy"}');
SELECT ovra.create_model('mr_d2', 'dummy');
SELECT count(*) AS dummy_mappings FROM pg_user_mappings WHERE srvname = 'dummy';

-- Deleting: the rows describe the model before it goes; the credentials outlive all but the last
-- model of the provider; the caller's client_min_messages is back afterwards.
SET client_min_messages = notice;
SELECT * FROM ovra.delete_model('mr_one');
SHOW client_min_messages;
SELECT count(*) AS mappings FROM pg_user_mappings WHERE srvname = 'mr_prov';
SELECT * FROM ovra.delete_model('mr_two');
SELECT count(*) AS mappings FROM pg_user_mappings WHERE srvname = 'mr_prov';
SELECT * FROM ovra.delete_model('mr_two');
SELECT * FROM ovra.delete_model('mr_d1');
SELECT * FROM ovra.delete_model('mr_d2');
SELECT * FROM ovra.delete_model('mr_bad');
-- The preset dummy still holds the dummy provider's credentials.
SELECT count(*) AS dummy_mappings FROM pg_user_mappings WHERE srvname = 'dummy';
DROP USER MAPPING FOR PUBLIC SERVER dummy;

-- Another wrapper's foreign table of that name is no model and stays.
CREATE FOREIGN DATA WRAPPER mr_other_fdw;
CREATE SERVER mr_other_srv FOREIGN DATA WRAPPER mr_other_fdw;
CREATE FOREIGN TABLE mr_a.mr_vol () SERVER mr_other_srv;
SELECT * FROM ovra.delete_model('mr_vol');
SELECT to_regclass('mr_a.mr_vol') IS NOT NULL AS kept;

-- The model a name means is dropped by OID, never a same-named table earlier on the path.
CREATE FOREIGN TABLE mr_b.mr_shadow () SERVER mr_prov OPTIONS (config '{}');
CREATE TABLE mr_a.mr_shadow (x int);
SELECT name, provider FROM ovra.delete_model('mr_shadow');
SELECT to_regclass('mr_a.mr_shadow') IS NOT NULL AS table_kept, to_regclass('mr_b.mr_shadow') AS model;

-- A member's delete of a provider's last model leaves the owner's mapping and still deletes.
CREATE ROLE mr_member IN ROLE ovra_users;
CREATE SCHEMA mr_m AUTHORIZATION mr_member;
GRANT USAGE ON FOREIGN SERVER mr_prov TO mr_member;
CREATE USER MAPPING FOR PUBLIC SERVER mr_prov OPTIONS (credentials '{"api_key": "sk-owner"}');
SET ROLE mr_member;
SET search_path = mr_m;
SELECT ovra.create_model('mr_mine', 'mr_prov', validate => false);
SELECT ovra.create_model('mr_mine2', 'mr_prov', credentials => '{"api_key": "sk-member"}', validate => false);
SELECT name, provider FROM ovra.delete_model('mr_mine');
RESET ROLE;
SELECT to_regclass('mr_m.mr_mine') AS model, count(*) AS mappings FROM pg_user_mappings WHERE srvname = 'mr_prov';

-- A member's model granted to everyone never breaks a preset for roles that did not put the
-- member's schema on their path: the preset of the name is taken; without one there the name stays
-- ambiguous.
CREATE ROLE mr_other IN ROLE ovra_users;
GRANT USAGE ON SCHEMA mr_m TO PUBLIC;
SET ROLE mr_member;
SET search_path = mr_m;
SELECT ovra.create_model('dummy', 'dummy', validate => false);
SELECT ovra.create_model('mr_twice', 'dummy', validate => false);
RESET ROLE;
CREATE SCHEMA mr_t AUTHORIZATION mr_other;
GRANT USAGE ON SCHEMA mr_t TO PUBLIC;
SET ROLE mr_other;
SET search_path = mr_t;
SELECT ovra.create_model('mr_twice', 'dummy', validate => false);
SET search_path = public;
SELECT array_length(ovra.encode_text('dummy', 'x'), 1) > 0 AS preset_answers;
SELECT relnamespace::regnamespace AS resolved_in FROM pg_class WHERE oid = ovra_internal.resolve_model('dummy');
SELECT ovra.encode_text('mr_twice', 'x');
-- On the path, the member's own model is still the one meant.
SET search_path = mr_m;
SELECT relnamespace::regnamespace AS resolved_in FROM pg_class WHERE oid = ovra_internal.resolve_model('dummy');
RESET ROLE;
RESET search_path;
DROP SCHEMA mr_t CASCADE;
DROP ROLE mr_other;

-- A role outside ovra_users may not register models.
CREATE ROLE mr_outsider;
SET ROLE mr_outsider;
SELECT ovra.create_model('mr_out', 'dummy');
SELECT count(*) FROM ovra.models;
RESET ROLE;

RESET search_path;
DROP SCHEMA mr_m CASCADE;
DROP ROLE mr_outsider;
DROP SCHEMA mr_a CASCADE;
DROP SCHEMA mr_b CASCADE;
DROP USER MAPPING FOR PUBLIC SERVER mr_prov;
DROP SERVER mr_prov;
DROP ROLE mr_member;
DROP SERVER mr_other_srv;
DROP FOREIGN DATA WRAPPER mr_other_fdw;
