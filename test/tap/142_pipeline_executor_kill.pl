# The executor killed: kill -9 in the middle of a run of a 40 MB text through ChunkText and
# KnowledgeBase (about 10^5 chunks in sub-batches).
use strict;
use warnings FATAL => 'all';
use BigText;
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = preloaded_cluster('pipeline_executor_kill',
	conf => "restart_after_crash = on\n");
$node->safe_psql('postgres', big_text_pipeline());
my $counts = big_counts();
my $third = third_of_a_run($node);
my $before = $node->safe_psql('postgres', $counts);

# kill -9 in the middle of the run: after the restart nothing of it is there, and the next run works.
my ($session, $pid) = active_midway($node, big_run('k', 1638400), '%pipeline_execute%');
Time::HiRes::sleep($third);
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
