# The executor cancelled: in the middle of a run of a 40 MB text through ChunkText and KnowledgeBase
# (about 10^5 chunks in sub-batches), and during a rate-limit wait of 30 s.
use strict;
use warnings FATAL => 'all';
use FakeService;
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;
use Time::HiRes qw(time usleep);

my $limited = { status => 429, headers => { 'Retry-After' => '30' }, body => { error => { message => 'slow down' } } };
my ($fake, $base, $requests, $set_routes) = start_fake_service({ '/limited/v1/embeddings' => { width => 3 } });
my $node = preloaded_cluster('pipeline_executor_cancel',
	conf => "ovra.egress_allowlist = '127.0.0.1'\n");
$node->safe_psql('postgres', qq{
	SET client_min_messages = warning;
	SELECT ovra.create_model('emb_limited', 'embeddings', '{"url": "$base/limited/v1/embeddings", "model": "fake"}', validate => false);
	CREATE SCHEMA h;
	CREATE TABLE h.docs (id int PRIMARY KEY, body text);
	SELECT ovra.create_pipeline('big', 'h.docs', 'ChunkText', 'id', 'body', batch_size => 500,
	  step_1_options => '{"desired_length": 400, "intermediate_destination": {"enabled": true}}',
	  step_2 => 'KnowledgeBase', step_2_options => '{"model": "dummy", "data_format": "Text"}');
	SELECT ovra.create_pipeline('waits', 'h.docs', 'KnowledgeBase', 'id', 'body',
	  step_1_options => '{"model": "emb_limited", "data_format": "Text"}');
});
# Made while the service answered; from now on it asks every caller to wait 30 s.
$set_routes->({ '/limited/v1/embeddings' => $limited });

# 40 MB of words (1,638,400 repetitions of 25 bytes) as one item.
sub big_run {
	my ($source, $repeat) = @_;
	return "SELECT ovra_test.pipeline_execute('big', 'text',
	  jsonb_build_array(jsonb_build_object('source_id', '$source', 'value', repeat('lorem ipsum dolor sit ame ', $repeat))))";
}
my $counts = q{SELECT (SELECT count(*) FROM h.pipeline_big), (SELECT count(*) FROM h.pipeline_big_step_1),
	(SELECT count(*) FROM h.pipeline_big_errors)};

# A run of a third of the 40 MB text takes about a third of a whole run's time: the runs of the
# whole text below are stopped after that long.
my $t0 = time;
is($node->safe_psql('postgres', big_run('r', 546133)), 't', 'a run of a third of the 40 MB text');
my $third = time - $t0;

sub midway {
	my ($statement, $ready) = @_;
	my $session = $node->background_psql('postgres', on_error_stop => 0);
	my $pid = $session->query_safe('SELECT pg_backend_pid()');
	$session->query_until(qr/start/, "\\echo start\n$statement;\n");
	$node->poll_query_until('postgres',
		"SELECT state = 'active' AND query LIKE '%pipeline_execute%' FROM pg_stat_activity WHERE pid = $pid")
	  or die "never active: $statement";
	$ready->() if $ready;
	return ($session, $pid);
}
# A cancel in the middle of the 40 MB run: the statement ends with the cancel, nothing of it stays.
my ($session, $pid) = midway(big_run('c', 1638400), sub { Time::HiRes::sleep($third) });
my $start = time;
$node->safe_psql('postgres', "SELECT pg_cancel_backend($pid)");
$session->query('SELECT 1');
my $took = time - $start;
like($session->{stderr}, qr/canceling statement due to user request/, 'a cancel ends the 40 MB run');
cmp_ok($took, '<', 20, "promptly (${took}s)");
$session->quit;
is($node->safe_psql('postgres', q{SELECT count(*) FROM h.pipeline_big WHERE source_id = 'c'}), '0', 'and leaves no row of it');

# A cancel while a rate-limit wait of 30 s is sat out ends it long before.
$requests->();
($session, $pid) = midway(q{SELECT ovra_test.pipeline_execute('waits', 'text', '[{"source_id": "1", "value": "x"}]')}, sub {
	# The batch call and the first single call were refused: the wait has begun.
	my $seen = 0;
	for (1 .. 600) {
		$seen += () = $requests->();
		last if $seen >= 2;
		usleep(50_000);
	}
	die 'the service was never asked twice' unless $seen >= 2;
});
$start = time;
$node->safe_psql('postgres', "SELECT pg_cancel_backend($pid)");
$session->query('SELECT 1');
$took = time - $start;
like($session->{stderr}, qr/canceling statement due to user request/, 'a cancel ends the rate-limit wait');
cmp_ok($took, '<', 20, "before the 30 s wait is over (${took}s)");
$session->quit;
is(scalar(() = $requests->()), 0, 'and the item is not sent again');

$fake->kill_kill;
$node->stop;
done_testing();
