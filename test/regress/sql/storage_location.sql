-- Volumes resolved to stores from SQL: the foreign table's server and path, the options of the
-- server and of the one user mapping the server would use, the joined URL and the store's kind.
SET client_min_messages = warning;
CREATE EXTENSION IF NOT EXISTS ovra_test CASCADE;
CREATE EXTENSION IF NOT EXISTS dravo;
RESET client_min_messages;

-- pg_regress feeds each file to psql on standard input, from the output directory.
\i in/helpers/outcome.sql
CREATE FUNCTION pg_temp.describe(schema_name text, table_name text) RETURNS text LANGUAGE sql AS $$
  SELECT pg_temp.outcome(format('SELECT ovra_test.storage_describe(%L, %L)', schema_name, table_name))
$$;

CREATE SCHEMA s;
CREATE SERVER mem FOREIGN DATA WRAPPER dravo OPTIONS (url 'memory:///base/', msl_id 'm-1');
SELECT dravo.create_foreign_table('s.vol', 'mem', 'vol/', '{"table_type": "ovra-volume"}');
SELECT ft_name, schema_name, server_name, key, value FROM dravo.v_foreign_table_options ORDER BY key;

-- A missing volume, and a foreign table without a path, have no storage location.
CREATE FOREIGN TABLE s.nopath () SERVER mem;
SELECT pg_temp.describe('s', 't');
SELECT pg_temp.describe('s', 'nopath');

-- Memory stores are scoped to the joined path, and each call builds a new, empty one.
SELECT pg_temp.describe('s', 'vol');
SELECT ovra_test.storage_put('s', 'vol', 'a/b.txt', 'hello');
SELECT pg_temp.outcome($$SELECT ovra_test.storage_get('s', 'vol', 'a/b.txt')::text$$);
SELECT pg_temp.outcome($$SELECT ovra_test.storage_list('s', 'vol')$$);
-- Names that are no object path are refused with the client's texts.
SELECT pg_temp.outcome(format('SELECT ovra_test.storage_get(%L, %L, %L)::text', 's', 'vol', name))
FROM (VALUES ('a//b.txt'), ('a/../b'), (E'x\ty')) AS t(name);

-- Quoted names resolve, a quote inside a name included.
CREATE SCHEMA "odd""schema";
SELECT dravo.create_foreign_table('"odd""schema"."Vol Ume"', 'mem', 'a b/100%/', NULL);
SELECT pg_temp.describe('"odd""schema"', '"Vol Ume"');
SELECT pg_temp.describe('odd"schema', 'Vol Ume');

-- URLs of each kind: refused, not recognised, not available, not parsed, not a base. The S3 ones
-- stop at the allow-list, before their region probe would leave the machine.
CREATE FUNCTION pg_temp.with_url(url text) RETURNS text LANGUAGE plpgsql AS $$
BEGIN
  EXECUTE format('ALTER SERVER mem OPTIONS (SET url %L)', url);
  RETURN pg_temp.describe('s', 'vol');
END $$;
SET ovra.egress_allowlist = '127.0.0.1';
SELECT url, pg_temp.with_url(url)
FROM (VALUES ('ftp://host/x'), ('http://example.com/x?sig=secret'), ('https://example.com/x'),
             ('file://host/x'), ('memory://host/'), ('s3:/nohost'), ('relative/url'), ('urn:x'),
             ('s3://MyBucket/base'), ('gs://bucket'), ('abfss://c@acct.dfs.core.windows.net/'),
             ('https://bucket.s3.amazonaws.com/'), ('memory:///')) AS t(url);
RESET ovra.egress_allowlist;

-- Options: "=" inside a value is kept, a mapping's url replaces the server's.
CREATE USER MAPPING FOR CURRENT_USER SERVER mem OPTIONS (url 'memory:///k=v==/', secret 'YWJj==');
SELECT pg_temp.describe('s', 'vol');
SELECT ovra_test.storage_location('mem', 'vol/');
SELECT ovra_test.storage_location('mem', NULL);
-- msl_id changes nothing.
ALTER SERVER mem OPTIONS (DROP msl_id);
SELECT pg_temp.describe('s', 'vol');
SELECT umoptions FROM pg_user_mappings WHERE srvname = 'mem';
DROP USER MAPPING FOR CURRENT_USER SERVER mem;

-- A location without url ends the statement with an internal error.
CREATE SERVER nourl FOREIGN DATA WRAPPER dravo;
SELECT dravo.create_foreign_table('s.nourl_vol', 'nourl', 'v/', NULL);
SELECT pg_temp.describe('s', 'nourl_vol');

-- Whose mapping counts: the role's own, else PUBLIC's; never another role's, even for a superuser.
CREATE ROLE regress_storage_alice;
CREATE ROLE regress_storage_bob;
GRANT USAGE ON SCHEMA ovra_test, s TO regress_storage_alice, regress_storage_bob;
GRANT EXECUTE ON ALL FUNCTIONS IN SCHEMA ovra_test TO regress_storage_alice, regress_storage_bob;
GRANT USAGE ON FOREIGN SERVER mem TO regress_storage_alice, regress_storage_bob;
GRANT SELECT ON s.vol TO regress_storage_alice, regress_storage_bob;
ALTER SERVER mem OPTIONS (SET url 'memory:///server/');
CREATE USER MAPPING FOR regress_storage_alice SERVER mem OPTIONS (url 'memory:///alice/');
CREATE USER MAPPING FOR PUBLIC SERVER mem OPTIONS (url 'memory:///public/');
SET ROLE regress_storage_alice;
SELECT 'alice' AS who, pg_temp.describe('s', 'vol');
SET ROLE regress_storage_bob;
SELECT 'bob' AS who, pg_temp.describe('s', 'vol');
RESET ROLE;
SELECT 'superuser' AS who, pg_temp.describe('s', 'vol');
CREATE USER MAPPING FOR CURRENT_USER SERVER mem OPTIONS (url 'memory:///own/');
SELECT 'superuser with own' AS who, pg_temp.describe('s', 'vol');
-- A server owned by a role without rights records that, for the cloud stores' checks.
CREATE SERVER plain_owned FOREIGN DATA WRAPPER dravo OPTIONS (url 's3://bucket/p?x=1');
ALTER SERVER plain_owned OWNER TO regress_storage_alice;
SELECT ovra_test.storage_location('plain_owned', 'a b/');
DROP SERVER plain_owned;
DROP USER MAPPING FOR CURRENT_USER SERVER mem;
DROP USER MAPPING FOR PUBLIC SERVER mem;
SET ROLE regress_storage_bob;
SELECT 'bob without PUBLIC' AS who, pg_temp.describe('s', 'vol');
RESET ROLE;

-- The test entries take the privileges the volume functions take: SELECT to describe, read and
-- list, INSERT to write.
CREATE ROLE regress_storage_carol;
GRANT USAGE ON SCHEMA ovra_test, s TO regress_storage_carol;
GRANT EXECUTE ON ALL FUNCTIONS IN SCHEMA ovra_test TO regress_storage_carol;
SET ROLE regress_storage_carol;
SELECT pg_temp.describe('s', 'vol');
SELECT pg_temp.outcome($$SELECT ovra_test.storage_get('s', 'vol', 'a/b.txt')::text$$);
SELECT pg_temp.outcome($$SELECT ovra_test.storage_list('s', 'vol')$$);
SELECT pg_temp.outcome($$SELECT ovra_test.storage_put('s', 'vol', 'a/b.txt', 'x')::text$$);
RESET ROLE;
GRANT SELECT ON s.vol TO regress_storage_carol;
SET ROLE regress_storage_carol;
SELECT pg_temp.outcome($$SELECT ovra_test.storage_list('s', 'vol')$$);
SELECT pg_temp.outcome($$SELECT ovra_test.storage_put('s', 'vol', 'a/b.txt', 'x')::text$$);
RESET ROLE;
REVOKE SELECT ON s.vol FROM regress_storage_carol;

-- A role's own mapping that sets an option deciding where requests go keeps nothing of the server's
-- options but its URL: the server's keys, tokens and identity go only where the server's owner points
-- them. Options that route nothing, and the mappings of PUBLIC and of roles that hold the owner's
-- rights, keep them.
CREATE SERVER s3_shared FOREIGN DATA WRAPPER dravo OPTIONS (url 's3://bucket/base/', aws_access_key_id 'AKIDSERVER',
  aws_secret_access_key 'server-secret', aws_session_token 'server-token', aws_region 'us-east-1',
  aws_endpoint 'https://s3.internal.example');
CREATE SERVER az_shared FOREIGN DATA WRAPPER dravo OPTIONS (url 'az://container/base/', "azure.account_name" 'acct',
  "azure.sas_token" 'sv=1&sig=server-sig', "azure.client_secret" 'server-client-secret');
CREATE SERVER gcs_shared FOREIGN DATA WRAPPER dravo OPTIONS (url 'gs://bucket/base/', "gcs.oauth2.token" 'server-token',
  google_base_url 'https://gcs.internal.example');
GRANT USAGE ON FOREIGN SERVER s3_shared, az_shared, gcs_shared TO regress_storage_carol;
CREATE FUNCTION pg_temp.routed(role_name text, server text, mapping text) RETURNS text LANGUAGE plpgsql AS $$
DECLARE
  result text;
BEGIN
  EXECUTE format('CREATE USER MAPPING FOR %I SERVER %I OPTIONS (%s)', role_name, server, mapping);
  IF role_name <> 'public' THEN
    EXECUTE format('SET ROLE %I', role_name);
  END IF;
  result := pg_temp.outcome(format('SELECT ovra_test.storage_location(%L, NULL)', server));
  RESET ROLE;
  EXECUTE format('DROP USER MAPPING FOR %I SERVER %I', role_name, server);
  RETURN regexp_replace(result, '^\S+ \S+ msl_id=- ', '');
END $$;
SELECT server, mapping, pg_temp.routed('regress_storage_carol', server, mapping)
FROM (VALUES ('s3_shared', $m$aws_endpoint 'http://127.0.0.1:9'$m$), ('s3_shared', $m$endpoint 'http://127.0.0.1:9'$m$),
             ('s3_shared', $m$endpoint_url 'http://127.0.0.1:9'$m$), ('s3_shared', $m$"s3.endpoint" 'http://127.0.0.1:9'$m$),
             ('s3_shared', $m$aws_endpoint_url_s3 'http://127.0.0.1:9'$m$), ('s3_shared', $m$aws_endpoint_url_sts 'http://127.0.0.1:9'$m$),
             ('s3_shared', $m$metadata_endpoint 'http://127.0.0.1:9'$m$),
             ('s3_shared', $m$container_credentials_full_uri 'http://127.0.0.1:9'$m$),
             ('s3_shared', $m$region 'eu-west-1'$m$), ('s3_shared', $m$"s3.region" 'eu-west-1'$m$),
             ('s3_shared', $m$aws_default_region 'eu-west-1'$m$), ('s3_shared', $m$virtual_hosted_style_request 'true'$m$),
             ('s3_shared', $m$aws_proxy_url 'http://127.0.0.1:9'$m$), ('s3_shared', $m$proxy_excludes '*'$m$),
             ('s3_shared', $m$allow_http 'true'$m$), ('s3_shared', $m$allow_invalid_certificates 'true'$m$),
             ('s3_shared', $m$url 's3://other/'$m$),
             ('s3_shared', $m$aws_access_key_id 'AKIDCAROL'$m$), ('s3_shared', $m$checksum_algorithm 'SHA256'$m$),
             ('az_shared', $m$"azure.account_name" 'carol'$m$), ('az_shared', $m$account_name 'carol'$m$),
             ('az_shared', $m$"azure.endpoint" 'http://127.0.0.1:9'$m$), ('az_shared', $m$azure_storage_endpoint 'http://127.0.0.1:9'$m$),
             ('az_shared', $m$authority_host 'http://127.0.0.1:9'$m$), ('az_shared', $m$"azure.use_emulator" 'true'$m$),
             ('az_shared', $m$msi_endpoint 'http://127.0.0.1:9'$m$), ('az_shared', $m$use_fabric_endpoint 'true'$m$),
             ('az_shared', $m$"azure.proxy_url" 'http://127.0.0.1:9'$m$), ('az_shared', $m$"azure.container_name" 'other'$m$),
             ('gcs_shared', $m$google_base_url 'http://127.0.0.1:9'$m$), ('gcs_shared', $m$base_url 'http://127.0.0.1:9'$m$),
             ('gcs_shared', $m$google_proxy_url 'http://127.0.0.1:9'$m$), ('gcs_shared', $m$google_bucket 'other'$m$))
     AS t(server, mapping);
-- PUBLIC's mapping is the server owner's own choice; so is a role's that holds the owner's rights.
SELECT pg_temp.routed('public', 's3_shared', $m$aws_endpoint 'http://127.0.0.1:9'$m$) AS public_mapping;
CREATE ROLE regress_storage_owners;
ALTER SERVER s3_shared OWNER TO regress_storage_owners;
GRANT regress_storage_owners TO regress_storage_carol;
SELECT pg_temp.routed('regress_storage_carol', 's3_shared', $m$aws_endpoint 'http://127.0.0.1:9'$m$) AS owners_member;
DROP SERVER s3_shared, az_shared, gcs_shared CASCADE;
DROP ROLE regress_storage_owners;

-- Local stores: rooted at the joined path, only under the allowed roots.
CREATE FUNCTION pg_temp.sh(command text) RETURNS void LANGUAGE plpgsql AS $$
BEGIN
  EXECUTE format('COPY (SELECT WHERE false) TO PROGRAM %L', command);
END $$;
SELECT pg_temp.sh(format('mkdir -p %s', :'filesdir'));
CREATE SERVER disk FOREIGN DATA WRAPPER dravo OPTIONS (url :'filesdir');
SELECT dravo.create_foreign_table('s.files', 'disk', 'vol/', NULL);
ALTER SERVER disk OPTIONS (SET url 'file:///');
SELECT 'unset' AS roots, pg_temp.describe('s', 'files');
SELECT format('file://%s/', :'filesdir') AS url \gset
ALTER SERVER disk OPTIONS (SET url :'url');
SET dravo.allowed_local_fs_paths = '/nonexistent-root-a:/nonexistent-root-b';
SELECT 'elsewhere' AS roots, pg_temp.describe('s', 'files');
SET dravo.allowed_local_fs_paths = :'filesdir';
SELECT 'files' AS roots, pg_temp.describe('s', 'files');
SELECT pg_temp.sh(format('mkdir -p %s/vol/keep', :'filesdir'));
SELECT 'files' AS roots, pg_temp.describe('s', 'files');
SELECT ovra_test.storage_put('s', 'files', 'sub/f.txt', 'on disk');
SELECT pg_temp.outcome($$SELECT convert_from(ovra_test.storage_get('s', 'files', 'sub/f.txt'), 'UTF8')$$);
SELECT pg_temp.outcome($$SELECT ovra_test.storage_list('s', 'files')$$);
-- A 40 MB object goes in and comes back whole.
SELECT ovra_test.storage_put('s', 'files', 'big.bin', convert_to(repeat('0123456789', 4 * 1024 * 1024), 'UTF8'));
SELECT length(ovra_test.storage_get('s', 'files', 'big.bin')) AS bytes,
       md5(ovra_test.storage_get('s', 'files', 'big.bin')) = md5(repeat('0123456789', 4 * 1024 * 1024)) AS same;
-- A link out of the roots is neither listed nor read.
SELECT pg_temp.sh(format('ln -s /etc/passwd %s/vol/passwd', :'filesdir'));
SELECT pg_temp.outcome($$SELECT ovra_test.storage_list('s', 'files')$$);
SELECT pg_temp.outcome($$SELECT ovra_test.storage_get('s', 'files', 'passwd')::text$$);
SELECT pg_temp.outcome($$SELECT ovra_test.storage_put('s', 'files', 'passwd', 'x')::text$$);
-- Clean up the volume's directory.
SELECT pg_temp.sh(format('rm -rf %s/vol', :'filesdir'));
-- Whatever the roots say, no path reaches the server's own directories: neither the data directory
-- itself, nor a volume above it, nor a link into it.
SET dravo.allowed_local_fs_paths = '/';
SELECT format('file://%s/', :'datadir') AS data_url \gset
ALTER SERVER disk OPTIONS (SET url :'data_url');
SELECT dravo.create_foreign_table('s.in_data', 'disk', '', NULL);
SELECT 'data directory' AS root, pg_temp.describe('s', 'in_data');
SELECT format('file://%s/', regexp_replace(:'datadir', '/[^/]*$', '')) AS above_url \gset
ALTER SERVER disk OPTIONS (SET url :'above_url');
SELECT regexp_replace(:'datadir', '^.*/', '') AS data_name \gset
SELECT pg_temp.outcome(format('SELECT length(ovra_test.storage_get(%L, %L, %L))::text', 's', 'in_data', :'data_name' || '/pg_hba.conf'));
SELECT pg_temp.outcome(format('SELECT ovra_test.storage_put(%L, %L, %L, %L)::text', 's', 'in_data',
                              :'data_name' || '/postgresql.auto.conf', 'x'));
SELECT position(:'data_name' || '/' IN ovra_test.storage_list('s', 'in_data')) AS data_files_listed;
SELECT pg_temp.sh(format('ln -sfn %s %s/to_data', :'datadir', :'filesdir'));
ALTER SERVER disk OPTIONS (SET url :'url');
SELECT dravo.create_foreign_table('s.via_link', 'disk', 'to_data/', NULL);
SELECT 'link into the data directory' AS root, pg_temp.describe('s', 'via_link');
SELECT pg_temp.outcome($$SELECT length(ovra_test.storage_get('s', 'via_link', 'pg_hba.conf'))::text$$);
SELECT pg_temp.sh(format('rm -f %s/to_data', :'filesdir'));
-- A tablespace's location is the server's too, wherever it lies.
SELECT pg_temp.sh(format('mkdir -p %s/ts', :'filesdir'));
SELECT format('%s/ts', :'filesdir') AS ts_dir \gset
CREATE TABLESPACE regress_storage_ts LOCATION :'ts_dir';
SELECT dravo.create_foreign_table('s.in_ts', 'disk', 'ts/', NULL);
SELECT 'tablespace' AS root, pg_temp.describe('s', 'in_ts');
DROP TABLESPACE regress_storage_ts;
RESET dravo.allowed_local_fs_paths;

-- A role without rights cannot widen the roots.
SET ROLE regress_storage_bob;
SET dravo.allowed_local_fs_paths = '/';
RESET ROLE;
RESET dravo.allowed_local_fs_paths;

-- Stores' hosts pass the allow-list of ovra.egress_allowlist, else torvane.egress_allowlist, read
-- at every check.
CREATE FUNCTION pg_temp.hosts() RETURNS TABLE (host text, outcome text) LANGUAGE sql AS $$
  SELECT host, coalesce(nullif(pg_temp.outcome(format('SELECT ovra_test.storage_check_host(%L)', host)), ''), 'allowed')
  FROM (VALUES ('files.example'), ('a.b.files.example'), ('badfiles.example'), ('10.1.2.3'), ('192.168.0.1')) AS t(host)
$$;
SELECT * FROM pg_temp.hosts();
SET torvane.egress_allowlist = ' , .Files.EXAMPLE, 10.0.0.0/8, bad/cidr';
SELECT * FROM pg_temp.hosts();
SET ovra.egress_allowlist = 'files.example';
SELECT * FROM pg_temp.hosts();
SET ovra.egress_allowlist = '   ';
SET torvane.egress_allowlist = 'bad/cidr';
SELECT * FROM pg_temp.hosts();
RESET ovra.egress_allowlist;
RESET torvane.egress_allowlist;

DROP SCHEMA s, "odd""schema" CASCADE;
DROP SERVER mem, nourl, disk CASCADE;
REVOKE ALL ON SCHEMA ovra_test FROM regress_storage_alice, regress_storage_bob, regress_storage_carol;
REVOKE ALL ON ALL FUNCTIONS IN SCHEMA ovra_test FROM regress_storage_alice, regress_storage_bob, regress_storage_carol;
DROP ROLE regress_storage_alice, regress_storage_bob, regress_storage_carol;
