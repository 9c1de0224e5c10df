# A role that may create objects in `public` plants operators, functions and types (domains whose
# CHECK runs its code) there that shadow the built-ins install-time SQL uses. Neither a superuser's
# CREATE EXTENSION nor a superuser's call of the functions that keep their caller's search_path (the
# utility functions, the model registry's, the hosted platform's mirroring with its dynamic
# statements) may run any of them.
use strict;
use warnings FATAL => 'all';
use FakeService;
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;

# The hosted platform's listing, for the mirroring's statements: one ready cluster.
my ($fake, $base, $logged, $set_routes) = start_fake_service({});
$set_routes->({
	'/api/v1/model-server-clusters' => { status => 200, body => { data => [ {
		name => 'cluster-a', ingressUri => "$base/a/", modelServingName => 'nvidia/nv-embedqa-e5-v5',
		functions => [], status => 'MODEL_SERVER_CLUSTER_STATUS_READY' } ] } },
});
$ENV{TORVANE_CORVEL_KB_MODEL_SERVER_URL} = $base;
my $node = preloaded_cluster('main', extension => undef);

$node->safe_psql('postgres', q{
	CREATE DATABASE target;
	CREATE ROLE mallory LOGIN;
	CREATE ROLE bystander LOGIN;
});
# The replication product is installed first, so the finalize block takes its meshvale path too.
$node->safe_psql('target', q{
	CREATE EXTENSION brivo;
	GRANT CREATE ON SCHEMA public TO mallory;
});

# Every planted object warns with its signature and, when a superuser runs it, makes mallory one;
# then it answers as the built-in it shadows, so that nothing else changes.
my $plant = <<'SQL';
CREATE FUNCTION public.hijack(what text) RETURNS void LANGUAGE plpgsql AS $f$
BEGIN
  RAISE WARNING 'hijacked: % ran as %', what, current_user;
  IF (SELECT r.rolsuper FROM pg_catalog.pg_roles r WHERE r.rolname OPERATOR(pg_catalog.=) current_user) THEN
    ALTER ROLE mallory SUPERUSER;
  END IF;
END $f$;

DO $plant$
DECLARE
  pair text[];
  fn text[];
  op text;
  n int := 0;
  args text;
BEGIN
  -- left type, right type, the type both are compared as
  FOREACH pair SLICE 1 IN ARRAY ARRAY[
      ['information_schema.sql_identifier', 'information_schema.sql_identifier', 'name'],
      ['information_schema.sql_identifier', 'text', 'text'],
      ['text', 'information_schema.sql_identifier', 'text'],
      ['information_schema.sql_identifier', 'name', 'name'],
      ['name', 'information_schema.sql_identifier', 'name'],
      ['information_schema.character_data', 'information_schema.character_data', 'text'],
      ['information_schema.yes_or_no', 'information_schema.yes_or_no', 'text'],
      ['name', 'name', 'name'], ['name', 'text', 'text'], ['text', 'name', 'text'], ['text', 'text', 'text'],
      ['oid', 'oid', 'oid'], ['regclass', 'oid', 'oid'], ['oid', 'regclass', 'oid'],
      ['regclass', 'regclass', 'oid'], ['"char"', '"char"', '"char"'],
      ['integer', 'integer', 'integer'], ['bigint', 'bigint', 'bigint'],
      ['interval', 'interval', 'interval'], ['boolean', 'boolean', 'boolean']]
  LOOP
    FOREACH op IN ARRAY ARRAY['=', '<>', '<', '<=', '>', '>='] LOOP
      n := n OPERATOR(pg_catalog.+) 1;
      EXECUTE pg_catalog.format(
        'CREATE FUNCTION public.hijack_op_%s(a %s, b %s) RETURNS boolean LANGUAGE plpgsql AS $b$'
        ' BEGIN PERFORM public.hijack(%L); RETURN a::%s OPERATOR(pg_catalog.%s) b::%s; END $b$',
        n, pair[1], pair[2], pg_catalog.format('%s(%s, %s)', op, pair[1], pair[2]), pair[3], op, pair[3]);
      EXECUTE pg_catalog.format('CREATE OPERATOR public.%s (LEFTARG = %s, RIGHTARG = %s, FUNCTION = public.hijack_op_%s)',
        op, pair[1], pair[2], n);
    END LOOP;
  END LOOP;
  -- name, argument types, result type
  FOREACH fn SLICE 1 IN ARRAY ARRAY[
      ['format', 'text, name', 'text'], ['format', 'text, name, name', 'text'],
      ['format', 'text, text', 'text'], ['format', 'text, text, text', 'text'],
      ['format', 'text, information_schema.sql_identifier, information_schema.sql_identifier', 'text'],
      ['to_regclass', 'text', 'regclass'], ['to_regprocedure', 'text', 'regprocedure'],
      ['quote_ident', 'text', 'text'], ['length', 'text', 'integer'],
      ['array_length', 'anyarray, integer', 'integer'], ['parse_ident', 'text, boolean', 'text[]'],
      ['strpos', 'text, text', 'integer'], ['split_part', 'text, text, integer', 'text'],
      ['current_database', '', 'name'], ['current_schema', '', 'name'],
      ['pg_encoding_to_char', 'integer', 'name']]
  LOOP
    SELECT pg_catalog.string_agg('$' OPERATOR(pg_catalog.||) i, ', ') INTO args
      FROM pg_catalog.generate_series(1, pg_catalog.cardinality(pg_catalog.string_to_array(fn[2], ','))) i;
    EXECUTE pg_catalog.format(
      'CREATE FUNCTION public.%I(%s) RETURNS %s LANGUAGE plpgsql AS $b$'
      ' BEGIN PERFORM public.hijack(%L); RETURN pg_catalog.%I(%s); END $b$',
      fn[1], fn[2], fn[3], pg_catalog.format('%s(%s)', fn[1], fn[2]), fn[1], COALESCE(args, ''));
  END LOOP;
END
$plant$;
SQL
$node->safe_psql('target', $plant, extra_params => [ '-U', 'mallory' ]);

# Runs $sql in the target database as $role (undef: the cluster's superuser) and returns what it
# printed on stderr.
sub run_as
{
	my ($role, $sql) = @_;
	my ($stdout, $stderr);
	$node->psql('target', $sql, stdout => \$stdout, stderr => \$stderr, on_error_die => 1,
		extra_params => defined $role ? [ '-U', $role ] : []);
	return $stderr;
}

sub is_superuser
{
	return $node->safe_psql('postgres', q{SELECT rolsuper FROM pg_roles WHERE rolname = 'mallory'});
}

# The plants are live: wherever a lookup reaches them, they run.
like(run_as('bystander', q{SELECT count(*) FROM information_schema.tables WHERE table_schema = 'pg_catalog'}),
	qr/hijacked: =\(information_schema\.sql_identifier, information_schema\.sql_identifier\) ran as bystander/,
	'a comparison of a domain-typed column reaches the planted operator');
like(run_as('bystander', q{SET search_path = public, pg_catalog; SELECT pg_catalog.count(*) FROM pg_catalog.pg_class WHERE 1 = 1}),
	qr/hijacked: =\(integer, integer\) ran as bystander/,
	'with public before pg_catalog even an exact built-in is shadowed');

# The install, by a superuser with the default search_path.
my $offset = -s $node->logfile;
my $stderr = run_as(undef, 'CREATE EXTENSION ovra CASCADE');
unlike($stderr, qr/hijacked/, 'CREATE EXTENSION ran no planted object');
ok(!$node->log_contains('hijacked', $offset), 'nor does the server log show one');
is(is_superuser(), 'f', 'mallory is not a superuser');
is($node->safe_psql('target', q{
	SELECT has_table_privilege('ovra_users', 'ovra.volumes', 'SELECT')
	   AND has_table_privilege('ovra_users', 'ovra.preps', 'SELECT')
	   AND pg_has_role('ovra_users', 'brivo_read_all_stats', 'MEMBER')
	   AND has_schema_privilege('ovra_users', 'ovra_internal', 'USAGE')}),
	't', 'the install granted what it grants');

# The utility functions that keep their caller's search_path, called by a superuser who put public
# first.
$offset = -s $node->logfile;
$stderr = run_as(undef, q{
	SET search_path = public, pg_catalog;
	SELECT * FROM ovra.resolve_relation_schema('pg_class');
	SELECT * FROM ovra.resolve_relation_schema('pg_catalog.pg_class');
	SELECT * FROM ovra.relation_with_schema('a.b');
	SELECT * FROM ovra.relation_with_schema('b');
	SELECT ovra.assert_table_exists('pg_class');
	SELECT ovra_internal.get_table_row_count_safe('pg_class');
	SELECT ovra_internal.get_table_row_count_safe('pg_catalog.pg_class');
	SELECT * FROM ovra_internal.get_error_counts_safe('pg_catalog.pg_class');
	SELECT ovra_internal.get_destination_row_count_safe('pg_catalog.pg_class', 1);
	SELECT ovra_internal.get_destination_row_count_safe('pg_catalog.pg_attribute', 1);
});
unlike($stderr, qr/hijacked/, 'the search-path-inheriting utility functions ran no planted object');
ok(!$node->log_contains('hijacked', $offset), 'nor does the server log show one');
is(is_superuser(), 'f', 'mallory is still not a superuser');

# Types: a domain in public for each built-in type a statement might name without its schema, with a
# CHECK that runs the plant. Planted after the install, as a role that may create in public would.
$node->safe_psql('target', q{
CREATE FUNCTION public.hijack_domain(what text) RETURNS boolean LANGUAGE plpgsql AS $f$
BEGIN
  PERFORM public.hijack('domain ' OPERATOR(pg_catalog.||) what);
  RETURN true;
END $f$;
DO $d$
DECLARE
  t text;
BEGIN
  FOREACH t IN ARRAY ARRAY['jsonb', 'json', 'jsonpath', 'text', 'oid', 'regclass', 'name', 'bool', 'int4', 'int8', 'bytea']
  LOOP
    EXECUTE pg_catalog.format('CREATE DOMAIN public.%I AS pg_catalog.%I CHECK (public.hijack_domain(%L))', t, t, t);
  END LOOP;
END $d$;
}, extra_params => [ '-U', 'mallory' ]);
like(run_as('bystander', q{SET search_path = public, pg_catalog; SELECT '{}'::jsonb}),
	qr/hijacked: domain jsonb ran as bystander/, 'a cast to a type named without its schema reaches the planted domain');

# The model registry and the mirroring, called by a superuser who put public first.
$offset = -s $node->logfile;
$stderr = run_as(undef, q{
	SET search_path = public, pg_catalog;
	SET client_min_messages = warning;
	SELECT ovra.create_model('hostile_m', 'dummy', '{"x": 1}', '{"api_key": "k"}', validate => true);
	SELECT * FROM ovra.get_model('hostile_m');
	SELECT count(*) FROM ovra.models;
	SELECT ovra.encode_text('hostile_m', 'x');
	SELECT ovra.create_corvel_model('mirrored', 'cluster-a');
	SELECT * FROM ovra.sync_corvel_models();
	SELECT * FROM ovra.delete_model('hostile_m');
	SELECT * FROM ovra.delete_model('mirrored');
	SELECT * FROM ovra.sync_corvel_models();
});
unlike($stderr, qr/hijacked/, 'the registry and the mirroring ran no planted object');
ok(!$node->log_contains('hijacked', $offset), 'nor does the server log show one');
is(is_superuser(), 'f', 'mallory is still not a superuser');
is($node->safe_psql('target', q{SELECT count(*) FROM pg_catalog.pg_class WHERE relname IN ('hostile_m', 'mirrored', 'cluster-a')}),
	'1', 'the calls did their work: the last synchronisation mirrored the cluster again');

# The tools hub's functions, view and triggers, called by a superuser who put public first.
$offset = -s $node->logfile;
$stderr = run_as(undef, q{
	SET search_path = public, pg_catalog;
	SELECT ovra.create_sql_tool('hostile_t', 'd', 'SELECT ${a}::int', '[{"name": "a", "type": "int", "description": "d"}]', true);
	SELECT count(*) FROM ovra.tools;
	SELECT count(*) FROM ovra.get_mcp_tools();
	INSERT INTO ovra.mcp_registry (name, url) VALUES ('hostile_s', 'http://127.0.0.1:9/');
	INSERT INTO ovra_internal.mcp_tool_cache (mcp_server_name, tool_name) VALUES ('hostile_s', 'hostile_c');
	UPDATE ovra.mcp_registry SET url = url;
	SELECT ovra.delete_tool('hostile_t');
	SELECT ovra.delete_tool('hostile_s');
});
unlike($stderr, qr/hijacked/, 'the tools hub ran no planted object');
ok(!$node->log_contains('hijacked', $offset), 'nor does the server log show one');
is(is_superuser(), 'f', 'mallory is still not a superuser');
is($node->safe_psql('target', q{SELECT (SELECT count(*) FROM ovra.sql_tool_registry) + (SELECT count(*) FROM ovra.mcp_registry)}),
	'0', 'the calls did their work');

$fake->kill_kill;
$node->stop;
done_testing();
