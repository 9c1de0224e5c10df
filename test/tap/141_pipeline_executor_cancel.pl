# The executor cancelled: in the middle of a run of a 40 MB text through ChunkText and KnowledgeBase
# (about 10^5 chunks in sub-batches), and during a rate-limit wait of 30 s.
use strict;
use warnings FATAL => 'all';
use FakeService;
use BigText;
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;
use Time::HiRes qw(time usleep);

my $limited = { status => 429, headers => { 'Retry-After' => '30' }, body => { error => { message => 'slow down' } } };
my ($fake, $base, $requests, $set_routes) = start_fake_service({ '/limited/v1/embeddings' => { width => 3 } });
my $node = preloaded_cluster('pipeline_executor_cancel',
	conf => "ovra.egress_allowlist = '127.0.0.1'\n");
$node->safe_psql('postgres', big_text_pipeline());
$node->safe_psql('postgres', qq{
	SET client_min_messages = warning;
	SELECT ovra.create_model('emb_limited', 'embeddings', '{"url": "$base/limited/v1/embeddings", "model": "fake"}', validate => false);
	SELECT ovra.create_pipeline('waits', 'h.docs', 'KnowledgeBase', 'id', 'body',
	  step_1_options => '{"model": "emb_limited", "data_format": "Text"}');
});
# Made while the service answered; from now on it asks every caller to wait 30 s.
$set_routes->({ '/limited/v1/embeddings' => $limited });

my $third = third_of_a_run($node);

# A cancel in the middle of the 40 MB run: the statement ends with the cancel, nothing of it stays.
my ($session, $pid) = active_midway($node, big_run('c', 1638400), '%pipeline_execute%');
Time::HiRes::sleep($third);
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
($session, $pid) = active_midway($node,
	q{SELECT ovra_test.pipeline_execute('waits', 'text', '[{"source_id": "1", "value": "x"}]')}, '%pipeline_execute%');
# The batch call and the first single call were refused: the wait has begun.
my $seen = 0;
for (1 .. 600) {
	$seen += () = $requests->();
	last if $seen >= 2;
	usleep(50_000);
}
die 'the service was never asked twice' unless $seen >= 2;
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
