# The executor killed: kill -9 in the middle of a run of a 40 MB text through ChunkText and
# KnowledgeBase (about 10^5 chunks in sub-batches).
use strict;
use warnings FATAL => 'all';
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;
use Time::HiRes qw(time);

my $node = preloaded_cluster('pipeline_executor_kill',
	conf => "restart_after_crash = on\n");
$node->safe_psql('postgres', q{
	SET client_min_messages = warning;
	CREATE SCHEMA h;
	CREATE TABLE h.docs (id int PRIMARY KEY, body text);
	SELECT ovra.create_pipeline('big', 'h.docs', 'ChunkText', 'id', 'body', batch_size => 500,
	  step_1_options => '{"desired_length": 400, "intermediate_destination": {"enabled": true}}',
	  step_2 => 'KnowledgeBase', step_2_options => '{"model": "dummy", "data_format": "Text"}');
});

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

my $before = $node->safe_psql('postgres', $counts);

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
# kill -9 in the middle of the run: after the restart nothing of it is there, and the next run works.
my ($session, $pid) = midway(big_run('k', 1638400), sub { Time::HiRes::sleep($third) });
expect_kill($pid);
kill 'KILL', $pid;
eval { $session->quit };
$node->poll_query_until('postgres', 'SELECT true') or die 'no restart';
is($node->safe_psql('postgres', q{SELECT count(*) FROM h.pipeline_big WHERE source_id = 'k'}), '0',
	'a run killed midway leaves no vector row');
is($node->safe_psql('postgres', q{SELECT count(*) FROM h.pipeline_big_step_1 WHERE source_id = 'k'}), '0', 'and no chunk row');
is($node->safe_psql('postgres', $counts), $before, 'the rows of the earlier run are as they were');
is($node->safe_psql('postgres', big_run('after', 10)), 't', 'and the next run works');

$node->stop;
done_testing();
