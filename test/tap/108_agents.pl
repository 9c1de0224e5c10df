# The action log at hostile sizes and through a crash: a 40 MB tool result recorded once, 2 * 10^4
# actions of one step recorded under one sequence, a long recording ended midway by
# statement_timeout, and a backend killed before its commit leaving no row of its transaction.
use strict;
use warnings FATAL => 'all';
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = preloaded_cluster('agents');
my $agent = $node->safe_psql('postgres', q{
	SELECT error FROM ovra.create_agent('hostile', 'i', 'm');
	SELECT id FROM ovra.agents WHERE name = 'hostile';
});
$agent =~ s/^\s+//;
my $task = '00000000-0000-0000-0000-0000000000a1';

# record(CONVERSATION, ACTIONS_SQL): the recorder over the jsonb that ACTIONS_SQL computes.
sub record_sql
{
	my ($conversation, $actions) = @_;
	return "SELECT jsonb_array_length(ovra_test.record_actions('$task', '$conversation', '$agent', 'r', ($actions)))";
}

my $big = 40 * 1024 * 1024;
is($node->safe_psql('postgres', record_sql('00000000-0000-0000-0000-0000000000b1', qq{
	SELECT jsonb_build_array(jsonb_build_object('type', 'model_request', 'request', jsonb_build_object('contents', 'p')),
	  jsonb_build_object('type', 'tool_response', 'response', jsonb_build_object('contents', repeat('x', $big))))})),
	'2', 'a step with a 40 MB tool result is recorded');
is($node->safe_psql('postgres', q{
	SELECT count(*) FILTER (WHERE action_type = 'tool_response'), max(length(response_payload->>'contents')),
	       count(DISTINCT sequence_id)
	FROM ovra_internal.action_log WHERE conversation_id = '00000000-0000-0000-0000-0000000000b1'}),
	"1|$big|1", 'its result is one row holding the whole text');

is($node->safe_psql('postgres', record_sql('00000000-0000-0000-0000-0000000000b2', q{
	SELECT jsonb_build_array(jsonb_build_object('type', 'model_request', 'request', jsonb_build_object('contents', 'p')))
	  || jsonb_agg(jsonb_build_object('type', 'tool_call', 'request',
	       jsonb_build_object('tool_name', 't', 'arguments', jsonb_build_object('i', i))) ORDER BY i)
	  || jsonb_agg(jsonb_build_object('type', 'tool_response', 'response', jsonb_build_object('contents', i::text)) ORDER BY i)
	FROM generate_series(1, 10000) i})),
	'20001', 'ten thousand tool calls and their results are recorded');
is($node->safe_psql('postgres', q{
	SELECT count(*), count(DISTINCT sequence_id), count(DISTINCT id),
	       bool_and(created_at > prev) FILTER (WHERE prev IS NOT NULL)
	FROM (SELECT *, lag(created_at) OVER (ORDER BY created_at) AS prev FROM ovra_internal.action_log
	      WHERE conversation_id = '00000000-0000-0000-0000-0000000000b2') l}),
	'20001|1|20001|t', 'under one sequence, each row later than the one before');

# The actions are made first, so that the timeout falls while they are being recorded.
my ($rc, $out, $err) = $node->psql('postgres', q{
	CREATE TEMP TABLE many AS SELECT jsonb_agg(jsonb_build_object('type', 'tool_call', 'request',
	  jsonb_build_object('tool_name', 't', 'arguments', i))) AS actions FROM generate_series(1, 300000) i;
	SET statement_timeout = '1s';}
	  . record_sql('00000000-0000-0000-0000-0000000000b3', 'SELECT actions FROM many') . "; SELECT 'after'",
	on_error_stop => 0);
like($err, qr/canceling statement due to statement timeout/, 'statement_timeout ends a long recording midway');
is($out, 'after', 'and the session goes on');
is($node->safe_psql('postgres', q{SELECT count(*) FROM ovra_internal.action_log
	WHERE conversation_id = '00000000-0000-0000-0000-0000000000b3'}), '0', 'none of its rows is kept');

# --- a backend killed before its commit ----------------------------------------------------------
my $session = $node->background_psql('postgres', on_error_stop => 0);
my $pid = $session->query_safe('SELECT pg_backend_pid()');
$session->query_safe('BEGIN');
$session->query_safe(record_sql('00000000-0000-0000-0000-0000000000b4', q{
	SELECT jsonb_agg(jsonb_build_object('type', 'model_request', 'request', jsonb_build_object('contents', i::text)))
	FROM generate_series(1, 100) i}));
$session->query_safe(qq{INSERT INTO ovra_internal.agent_task_queue (conversation_id, agent_id, role, request_action_id, timeout_at)
	VALUES ('00000000-0000-0000-0000-0000000000b4', '$agent', 'r', gen_random_uuid(), now())});
is($node->safe_psql('postgres', q{SELECT count(*) FROM ovra_internal.action_log
	WHERE conversation_id = '00000000-0000-0000-0000-0000000000b4'}), '0', 'other sessions do not see the open turn');
# The test clusters do not restart after a crash: the postmaster stops, and the test starts it again.
my $postmaster = $node->{_pid};
expect_kill($pid);
kill 'KILL', $pid;
$session->{run}->kill_kill;
for (1 .. 600)
{
	last unless kill 0, $postmaster;
	select(undef, undef, undef, 0.1);
}
$node->_update_pid(0);
$node->start;
is($node->safe_psql('postgres', q{
	SELECT (SELECT count(*) FROM ovra_internal.action_log WHERE conversation_id = '00000000-0000-0000-0000-0000000000b4'),
	       (SELECT count(*) FROM ovra_internal.agent_task_queue WHERE conversation_id = '00000000-0000-0000-0000-0000000000b4'),
	       (SELECT count(*) FROM ovra_internal.action_log)}),
	'0|0|20003', 'after the kill no row of its transaction survives, and the committed ones all do');

$node->stop;
done_testing();
