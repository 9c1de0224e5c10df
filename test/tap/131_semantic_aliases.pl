# Semantic aliases against a remote embedding model and under hostile sizes and interruptions: the
# ranking of search_semantic_aliases is pgvector's own over the alias table for the same query
# vector; 10^5 result rows, a 40 MB description and a 40 MB bound argument; a sleeping alias stopped
# by statement_timeout; an alias committed before the postmaster is killed is kept, one whose
# backend is killed before commit is not.
use strict;
use warnings FATAL => 'all';
use FakeService;
use JSON::PP;
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = preloaded_cluster('semantic_aliases',
	conf => "ovra.egress_allowlist = '127.0.0.1'\nrestart_after_crash = on\n");

# --- search against fixed vectors of the fake service ---------------------------------------------
sub answer {
	my (@vector) = @_;
	return { '/v1/embeddings' => { body => { object => 'list', model => 'fake',
		data => [ { object => 'embedding', index => 0, embedding => [@vector] } ] } } };
}
my ($fake, $base, $requests, $set_routes) = start_fake_service(answer(1, 0, 0));
$node->safe_psql('postgres', qq{
	CREATE SERVER IF NOT EXISTS embeddings FOREIGN DATA WRAPPER ovra_model_registry;
	CREATE FOREIGN TABLE public.fake () SERVER embeddings OPTIONS (config '{"url": "$base/v1/embeddings", "model": "fake"}');
});
my %vectors = (north => [ 1, 0, 0 ], near => [ 0.9, 0.1, 0 ], east => [ 0, 1, 0 ], mixed => [ 0.5, 0.5, 0.5 ],
	south => [ -1, 0, 0.1 ], tie => [ 0.9, 0.1, 0 ]);
for my $name (sort keys %vectors) {
	$set_routes->(answer(@{ $vectors{$name} }));
	$node->safe_psql('postgres', qq{SELECT ovra.create_semantic_alias('$name', 'the $name alias', 'SELECT ''$name'' AS n', NULL, 'fake')});
}
$node->safe_psql('postgres', q{SELECT ovra.create_semantic_alias('unembedded', 'no model', 'SELECT 1')});
my @query = (0.8, 0.3, 0.1);
$set_routes->(answer(@query));
my $query_vector = '[' . join(',', @query) . ']';
my $raw = $node->safe_psql('postgres', qq{
	SELECT string_agg(name || ' ' || s, ', ' ORDER BY s DESC, name) FROM (
	  SELECT name, 1 - (description_vector <=> '$query_vector'::vector) AS s
	  FROM ovra_internal.semantic_aliases WHERE model_name = 'fake') r});
my $ranked = $node->safe_psql('postgres',
	q{SELECT string_agg(name || ' ' || similarity, ', ' ORDER BY similarity DESC, name) FROM ovra.search_semantic_aliases('fake', 'where', top_k => 100)});
is($ranked, $raw, 'the ranking is pgvector\'s over the same query vector');
my @texts = map { decode_body($_) } grep { $_->{path} eq '/v1/embeddings' } $requests->();
is($texts[-1], 'where', 'the query text was embedded');
is_deeply([ @texts[ 0 .. 5 ] ], [ map { "the $_ alias" } sort keys %vectors ], 'and each description once, at creation');

my ($third) = $raw =~ /^[^,]+, [^,]+, \S+ (\S+),/;
is( $node->safe_psql('postgres',
		qq{SELECT count(*) FROM ovra.search_semantic_aliases('fake', 'where', min_similarity => $third, top_k => 100)}),
	'3', 'min_similarity keeps the alias whose similarity it equals');
is($node->safe_psql('postgres', q{SELECT count(*) FROM ovra.search_semantic_aliases('fake', 'where', "offset" => 6)}),
	'0', 'an offset beyond the end gives no rows');
is($node->safe_psql('postgres', q{SELECT string_agg(name, ',') FROM ovra.search_semantic_aliases('fake', 'where', top_k => 2, "offset" => 4)}),
	'east,south', 'top_k and offset page through the ranking');
$fake->kill_kill;

sub decode_body {
	my ($request) = @_;
	my $input = decode_json($request->{body})->{input};
	return ref $input eq 'ARRAY' ? $input->[0] : $input;
}

# --- hostile sizes -----------------------------------------------------------------------------------
$node->safe_psql('postgres', q{
	SELECT ovra.create_semantic_alias('many', 'd', 'SELECT g AS i, md5(g::text) AS h FROM generate_series(1, ${n}::int) g');
	SELECT ovra.create_semantic_alias('echo', 'd', 'SELECT ${s} AS s');
	SELECT ovra.create_semantic_alias('sleepy', 'd', 'SELECT pg_sleep(10) AS slept');
});
is($node->safe_psql('postgres', q{SELECT count(*), sum((result->>'i')::int) FROM ovra.execute_semantic_alias('many', '{"n": 100000}')}),
	'100000|5000050000', 'an alias returns 10^5 rows');
is( $node->safe_psql('postgres', q{
		SELECT ovra.create_semantic_alias('big', repeat('abcdefgh', 5000000), 'SELECT 1', NULL, 'dummy');
		SELECT octet_length(description), vector_dims(description_vector) FROM ovra_internal.semantic_aliases WHERE name = 'big'}),
	"big\n40000000|3", 'a 40 MB description is embedded and stored whole');
is( $node->safe_psql('postgres', q{
		SELECT octet_length(result->>'s'), md5(result->>'s') = md5(repeat('ijklmnop', 5000000))
		FROM ovra.execute_semantic_alias('echo', jsonb_build_object('s', repeat('ijklmnop', 5000000)))}),
	'40000000|t', 'a 40 MB string argument is bound whole');

my ($rc, $stdout, $stderr) = $node->psql('postgres', q{
	BEGIN;
	SET LOCAL statement_timeout = '1s';
	SELECT * FROM ovra.execute_semantic_alias('sleepy');
	SELECT 'still here';
	COMMIT;
}, on_error_stop => 0);
like($stderr, qr/canceling statement due to statement timeout/, 'statement_timeout stops a sleeping alias');
like($stderr, qr/current transaction is aborted/, 'and the transaction is aborted');
unlike($stdout, qr/still here/, 'nothing runs after it');

# --- crashes -----------------------------------------------------------------------------------------
sub crash {
	my @pids = ($node->{_pid}, split /\n/, $node->safe_psql('postgres', 'SELECT pid FROM pg_stat_activity'));
	$node->kill9;
	for (1 .. 600) {
		return unless grep { kill 0, $_ } @pids;
		select(undef, undef, undef, 0.1);
	}
	die "processes @pids did not exit";
}
$node->safe_psql('postgres', q{SELECT ovra.create_semantic_alias('kept', 'committed', 'SELECT 1 AS one')});
crash();
$node->start;
is($node->safe_psql('postgres', q{SELECT result FROM ovra.execute_semantic_alias('kept')}), '{"one": 1}',
	'an alias committed before the postmaster was killed is kept');

my $session = $node->background_psql('postgres', on_error_stop => 0);
my $pid = $session->query_safe('SELECT pg_backend_pid()');
$session->query_safe(q{BEGIN; SELECT ovra.create_semantic_alias('lost', 'never committed', 'SELECT 1')});
is($session->query_safe(q{SELECT count(*) FROM ovra_internal.semantic_aliases WHERE name = 'lost'}), '1',
	'the uncommitted alias is there in its transaction');
expect_kill($pid);
my $log = -s $node->logfile;
kill 'KILL', $pid;
$node->wait_for_log(qr/all server processes terminated; reinitializing/, $log);
eval { $session->quit };
$node->poll_query_until('postgres', 'SELECT true') or die 'the server did not come back';
is($node->safe_psql('postgres', q{SELECT count(*) FROM ovra_internal.semantic_aliases WHERE name = 'lost'}), '0',
	'after the backend was killed before commit no row is left');
is($node->safe_psql('postgres', q{SELECT count(*) FROM ovra_internal.semantic_aliases WHERE name = 'kept'}), '1',
	'and the committed alias is still there');

$node->stop;
done_testing();
