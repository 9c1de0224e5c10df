# Tool invocation at hostile sizes and through a crash: run_sql_query over 10^5 rows and over one
# 40 MB text, a SQL tool called with a 40 MB argument, one batch of 10^4 calls (and a timeout that
# ends such a batch midway), and a batch whose tools wrote, killed with the server while it runs:
# nothing it wrote is there after recovery.
use strict;
use warnings FATAL => 'all';
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = preloaded_cluster('tool_invocation');

is($node->safe_psql('postgres', q{
	SELECT count(*), sum((r->>'n')::bigint), count(DISTINCT r->>'m')
	FROM ovra.run_sql_query('SELECT g AS n, md5(g::text) AS m FROM generate_series(1, 100000) g') r}),
	'100000|5000050000|100000', 'run_sql_query returns every one of 10^5 rows');
is($node->safe_psql('postgres', q{
	SELECT length(r->>'t'), md5(r->>'t') = md5(repeat('ab', 20000000))
	FROM ovra.run_sql_query('SELECT repeat(''ab'', 20000000) AS t') r}),
	'40000000|t', 'and one row holding a 40 MB text whole');

$node->safe_psql('postgres', q{
	CREATE TABLE written (call int);
	SELECT ovra.create_sql_tool('measure', 'Length and digest of a text.', 'SELECT length(${s}) AS n, md5(${s}) AS m', '[]');
	SELECT ovra.create_sql_tool('item', 'One row.', 'SELECT ${i}::int * 2 AS twice', '[]');
	SELECT ovra.create_sql_tool('record', 'Writes a row.', 'INSERT INTO written VALUES (${i}::int) RETURNING call', '[]');
	SELECT ovra.create_sql_tool('wait', 'Sleeps.', 'SELECT pg_sleep(300)', '[]');
});
is($node->safe_psql('postgres', q{
	SELECT r->0->'value'->0->>'n', r->0->'value'->0->>'m' = md5(repeat('xy', 20000000))
	FROM ovra_test.invoke_tool_batch(jsonb_build_array(jsonb_build_object('name', 'measure',
	       'arguments', jsonb_build_object('s', repeat('xy', 20000000)))), '{}', NULL) r}),
	'40000000|t', 'a SQL tool gets a 40 MB argument whole');

my $batch = q{ovra_test.invoke_tool_batch(
	(SELECT jsonb_agg(jsonb_build_object('name', 'item', 'arguments', jsonb_build_object('i', g)) ORDER BY g)
	 FROM generate_series(1, 10000) g), '{}', NULL)};
is($node->safe_psql('postgres', qq{
	SELECT jsonb_array_length(b), (SELECT sum((e->'value'->0->>'twice')::bigint) FROM jsonb_array_elements(b) e)
	FROM $batch b}),
	'10000|100010000', 'one batch of 10^4 calls answers every call, in order');
my ($rc, $out, $err) = $node->psql('postgres', "SET statement_timeout = '50ms'; SELECT $batch IS NOT NULL; SELECT 'after'",
	on_error_stop => 0);
like($err, qr/canceling statement due to statement timeout/, 'statement_timeout ends a batch of 10^4 calls midway');
is($out, 'after', 'and the session goes on');

# --- a crash in the middle of a batch whose tools wrote ---------------------------------------------
my $session = $node->background_psql('postgres', on_error_stop => 0);
my $pid = $session->query_safe('SELECT pg_backend_pid()');
$session->query_until(qr/start/, q{\echo start
SELECT ovra_test.invoke_tool_batch('[{"name": "record", "arguments": {"i": 1}}, {"name": "record", "arguments": {"i": 2}},
                                     {"name": "wait", "arguments": {}}]', '{}', NULL);
});
ok($node->poll_query_until('postgres', "SELECT wait_event = 'PgSleep' FROM pg_stat_activity WHERE pid = $pid"),
	'the batch waits in its third call');
is($node->safe_psql('postgres', "SELECT count(*) FROM written"), '0', 'what the first two wrote is not yet visible');
my @pids = ($node->{_pid}, split /\n/, $node->safe_psql('postgres', 'SELECT pid FROM pg_stat_activity'));
$node->kill9;
for (1 .. 600)
{
	last unless grep { kill 0, $_ } @pids;
	select(undef, undef, undef, 0.1);
}
$session->{run}->kill_kill;
$node->start;
is($node->safe_psql('postgres', "SELECT count(*) FROM written"), '0', 'after recovery nothing the batch wrote is left');
is($node->safe_psql('postgres', q{SELECT ovra_test.invoke_tool_batch('[{"name": "record", "arguments": {"i": 3}}]', '{}', NULL)}),
	'[{"value": [{"call": 3}]}]', 'and tools run again');

$node->stop;
done_testing();
