# Where a model's requests go and which secret travels with them, from SQL against the recording fake
# service: a mapping's credentials reach a model only when the model's owner holds the rights of the
# role behind them; with no egress allow-list, a model a non-superuser owns never reaches the server's
# own networks (its address checked as connected, so a name that resolves there counts too); and two
# sessions that create, or delete, one model at the same time.
use strict;
use warnings FATAL => 'all';
use FakeService;
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;

my ($fake, $base, $logged) = start_fake_service({
	'/admin/v1/embeddings' => { width => 2 },
	'/bob/v1/embeddings' => { width => 2 },
	'/prod/v1/embeddings' => { width => 2 },
});
my $port = ($base =~ /:(\d+)$/)[0];
my $node = preloaded_cluster('credentials');

# The superuser runs the cluster and owns the provider's server; bob is a member who may create in
# `public`, as many databases allow.
$node->safe_psql('postgres', qq{
	CREATE ROLE bob LOGIN IN ROLE ovra_users;
	CREATE SCHEMA bob AUTHORIZATION bob;
	CREATE SCHEMA prod;
	GRANT CREATE ON SCHEMA public TO bob;
	GRANT USAGE ON SCHEMA bob TO PUBLIC;
	CREATE USER MAPPING FOR PUBLIC SERVER embeddings OPTIONS (credentials '{"api_key": "sk-PUBLIC-SECRET"}');
	CREATE USER MAPPING FOR CURRENT_USER SERVER embeddings OPTIONS (credentials '{"api_key": "sk-ADMIN-SECRET"}');
	SET search_path = prod;
	SELECT ovra.create_model('admin_emb', 'embeddings', '{"url": "$base/admin/v1/embeddings", "model": "m"}', validate => false);
	SELECT ovra.create_model('prod_emb', 'embeddings', '{"url": "$base/prod/v1/embeddings", "model": "m"}', validate => false);
	ALTER SYSTEM SET ovra.egress_allowlist = '127.0.0.1';
	SELECT pg_reload_conf();
});
$node->safe_psql('postgres', qq{
	SET search_path = bob;
	SELECT ovra.create_model('bob_emb', 'embeddings', '{"url": "$base/bob/v1/embeddings", "model": "m"}', validate => false);
	SELECT ovra.create_model('bob_local', 'embeddings', '{"url": "http://localhost:$port/bob/v1/embeddings", "model": "m"}',
	                         validate => false);
	SET search_path = public;
	SELECT ovra.create_model('prod_emb', 'embeddings', '{"url": "$base/bob/v1/embeddings", "model": "m"}', validate => false);
}, extra_params => [ '-U', 'bob' ]);

# Runs $sql as $role (undef: the superuser) on a new connection; (stdout, stderr).
sub run
{
	my ($role, $sql) = @_;
	my ($ret, $stdout, $stderr) = $node->psql('postgres', $sql, extra_params => defined $role ? [ '-U', $role ] : []);
	return ($stdout, $stderr);
}

# The requests since the last call, as "path key", one a line; "-" for a request without a key (the
# adapters send an empty bearer then).
sub seen
{
	return join("\n", map { my $key = $_->{authorization} =~ s/^Bearer ?//r; "$_->{path} " . ($key eq '' ? '-' : $key) } $logged->());
}

# --- Which secret goes where -----------------------------------------------------------------------
$logged->();
my ($stdout, $stderr) = run(undef, q{SET search_path = prod; SELECT array_length(ovra.encode_text('admin_emb', 'a'), 1)});
is($stdout, '2', 'the superuser calls its own model') or diag($stderr);
is(seen(), '/admin/v1/embeddings sk-ADMIN-SECRET', 'and its own key goes to its own URL');

run(undef, q{SET search_path = bob; SELECT ovra.encode_text('bob_emb', 'a')});
is(seen(), '/bob/v1/embeddings -', "the superuser's call of bob's model carries no key of the superuser's");

run(undef, q{SET search_path = public; SELECT ovra.encode_text('prod_emb', 'a')});
is(seen(), '/bob/v1/embeddings -', "bob's same-named model earlier on the path takes no key either");

# Without a mapping of its own the superuser reads PUBLIC's: still nothing for bob's model, which a
# role without the server owner's rights chose.
$node->safe_psql('postgres', 'DROP USER MAPPING FOR CURRENT_USER SERVER embeddings');
run(undef, q{SET search_path = bob; SELECT ovra.encode_text('bob_emb', 'a')});
is(seen(), '/bob/v1/embeddings -', "bob's model gets no PUBLIC key");
run('bob', q{SET search_path = bob; SELECT ovra.encode_text('bob_emb', 'a')});
is(seen(), '/bob/v1/embeddings -', 'nor when bob calls it');
run(undef, q{SET search_path = prod; SELECT ovra.encode_text('admin_emb', 'a')});
is(seen(), '/admin/v1/embeddings sk-PUBLIC-SECRET', "the superuser's own model gets PUBLIC's key");

# bob's own mapping reaches bob's own model.
$node->safe_psql('postgres', 'GRANT USAGE ON FOREIGN SERVER embeddings TO bob');
run('bob', q{CREATE USER MAPPING FOR CURRENT_USER SERVER embeddings OPTIONS (credentials '{"api_key": "sk-BOB"}');
	SET search_path = bob; SELECT ovra.encode_text('bob_emb', 'a')});
is(seen(), '/bob/v1/embeddings sk-BOB', "bob's own key goes to bob's own model");

# --- The server's own networks without an allow-list ---------------------------------------------
$node->safe_psql('postgres', 'ALTER SYSTEM RESET ovra.egress_allowlist; SELECT pg_reload_conf();');
($stdout, $stderr) = run('bob', q{SET search_path = bob; SELECT ovra.encode_text('bob_emb', 'a')});
like($stderr, qr/egress to address "127\.0\.0\.1" is not permitted: with no egress allow-list set, a destination chosen by a role that is not a superuser may not be a loopback, link-local, private or unspecified address/,
	"a member's model may not reach a loopback address");
($stdout, $stderr) = run('bob', q{SET search_path = bob; SELECT ovra.encode_text('bob_local', 'a')});
like($stderr, qr/egress to address "(127\.0\.0\.1|::1)" is not permitted/, 'nor a name that resolves to one');
($stdout, $stderr) = run(undef, q{SET search_path = bob; SELECT ovra.encode_text('bob_emb', 'a')});
like($stderr, qr/egress to address "127\.0\.0\.1" is not permitted/, 'whoever calls it');
($stdout, $stderr) = run('bob', q{SET search_path = bob; SELECT ovra.validate_model('bob_emb')});
like($stderr, qr/egress to address "127\.0\.0\.1" is not permitted/, 'and its probe alike');
is(seen(), '', 'nothing reached the fake');
($stdout, $stderr) = run(undef, q{SET search_path = prod; SELECT array_length(ovra.encode_text('admin_emb', 'a'), 1)});
is($stdout, '2', "a superuser's model keeps reaching it") or diag($stderr);
is(seen(), '/admin/v1/embeddings sk-PUBLIC-SECRET', 'with its key');
# A member's own key beside a superuser's URL chooses no destination: the model still reaches it. A
# URL that only the member's mapping names is the member's choice.
$node->safe_psql('postgres', qq{GRANT USAGE ON SCHEMA prod TO bob; SET search_path = prod;
	SELECT ovra.create_model('admin_nourl', 'embeddings', '{"model": "m"}', validate => false);});
($stdout, $stderr) = run('bob', q{SET search_path = prod; SELECT array_length(ovra.encode_text('admin_emb', 'a'), 1)});
is($stdout, '2', "a superuser's model called with a member's own key keeps reaching it") or diag($stderr);
is(seen(), '/admin/v1/embeddings sk-BOB', 'with that key');
run('bob', qq{ALTER USER MAPPING FOR CURRENT_USER SERVER embeddings
	OPTIONS (SET credentials '{"api_key": "sk-BOB", "url": "$base/bob/v1/embeddings"}')});
($stdout, $stderr) = run('bob', q{SET search_path = prod; SELECT ovra.encode_text('admin_nourl', 'a')});
like($stderr, qr/egress to address "127\.0\.0\.1" is not permitted/, "a URL named only by a member's mapping may not reach it");
is(seen(), '', 'and nothing is sent');
run('bob', q{ALTER USER MAPPING FOR CURRENT_USER SERVER embeddings OPTIONS (SET credentials '{"api_key": "sk-BOB"}')});
# An allow-list decides as it always has.
($stdout, $stderr) = run('bob', q{SET search_path = bob; SELECT set_config('ovra.egress_allowlist', '127.0.0.1', false) IS NULL;
	SELECT array_length(ovra.encode_text('bob_emb', 'a'), 1)});
like($stderr, qr/permission denied to set parameter/, 'a member cannot set the list');
$node->safe_psql('postgres', q{ALTER ROLE bob SET ovra.egress_allowlist = '127.0.0.1'});
($stdout, $stderr) = run('bob', q{SET search_path = bob; SELECT array_length(ovra.encode_text('bob_emb', 'a'), 1)});
is($stdout, '2', "with the list a superuser set, the member's model reaches the listed address") or diag($stderr);
$node->safe_psql('postgres', q{ALTER ROLE bob RESET ovra.egress_allowlist});
$logged->();

# --- Two sessions, one name ----------------------------------------------------------------------
# The second create of a name waits for the first, then answers as for an existing model.
my $first = $node->background_psql('postgres');
$first->query_safe('BEGIN');
$first->query_safe(q{SELECT ovra.create_model('raced', 'dummy', validate => false)});
my $second = $node->background_psql('postgres', on_error_stop => 0);
my $pid = $second->query_safe('SELECT pg_backend_pid()');
$second->query_until(qr/start/, "\\echo start\nSELECT ovra.create_model('raced', 'dummy', validate => false);\n");
$node->poll_query_until('postgres', "SELECT wait_event_type = 'Lock' FROM pg_stat_activity WHERE pid = $pid")
  or die 'the second create never waited for the first';
$first->query_safe('COMMIT');
my $out = $second->query('SELECT 1');
unlike($second->{stderr}, qr/ERROR/, 'the second create of one name ends without an error');
like($out, qr/^raced\n1$/m, 'and returns the name');

# The second delete waits for the first, then finds the model gone.
$first->query_safe('BEGIN');
$first->query_safe(q{SELECT FROM ovra.delete_model('raced')});
$second->query_until(qr/start/, "\\echo start\nSELECT FROM ovra.delete_model('raced');\n");
$node->poll_query_until('postgres', "SELECT wait_event_type = 'Lock' FROM pg_stat_activity WHERE pid = $pid")
  or die 'the second delete never waited for the first';
$first->query_safe('COMMIT');
$second->query('SELECT 1');
like($second->{stderr}, qr/ERROR:  Model does not exist/, 'the second delete of one model finds it gone');
unlike($second->{stderr}, qr/ERROR:  (?!Model does not exist)/, 'and says nothing else');
$first->quit;
$second->quit;

$fake->kill_kill;
$node->stop;
done_testing();
