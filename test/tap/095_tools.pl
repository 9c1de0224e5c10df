# The tool registries at hostile sizes and through a crash: 10^5 SQL tools listed whole, and ended
# midway by statement_timeout; a server with 10^5 cached tools deleted whole or not at all when the
# server is killed while the deletion runs.
use strict;
use warnings FATAL => 'all';
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = preloaded_cluster('tools');

# Inserted directly: the reserved-name trigger still runs for every row.
$node->safe_psql('postgres', q{
	INSERT INTO ovra.sql_tool_registry (name, description, query_text, params, return_type_hint)
	SELECT 'tool_' || i, 'Tool number ' || i, 'SELECT ${id}::bigint + ' || i,
	       ARRAY[ROW('id', 'BIGINT', 'The row id.')::ovra.ToolParam], '{}'
	FROM generate_series(1, 100000) i;
});
is($node->safe_psql('postgres', q{SELECT count(*), count(*) FILTER (WHERE params = '[{"name": "id", "type": "BIGINT", "description": "The row id."}]') FROM ovra.tools}),
	'100056|100000', 'ovra.tools lists the native tools and every SQL tool');
is($node->safe_psql('postgres', q{
	SELECT count(*), count(*) FILTER (WHERE input_schema = '{"type": "object", "required": ["id"],
	  "properties": {"id": {"type": "integer", "description": "The row id."}}}') FROM ovra.get_mcp_tools()}),
	'100056|100000', 'get_mcp_tools gives a descriptor for each of them');

for my $query ('SELECT count(*) FROM ovra.tools WHERE params IS NOT NULL', 'SELECT count(*) FROM ovra.get_mcp_tools()')
{
	my ($rc, $out, $err) = $node->psql('postgres', "SET statement_timeout = '20ms'; $query; SELECT 'after'",
		on_error_stop => 0);
	like($err, qr/canceling statement due to statement timeout/, "statement_timeout ends $query midway");
	is($out, 'after', 'and the session goes on');
}

# --- a crash while a server with 10^5 cached tools is deleted ---------------------------------------
$node->safe_psql('postgres', q{
	INSERT INTO ovra.mcp_registry (name, url) VALUES ('big', 'http://127.0.0.1:9/mcp');
	INSERT INTO ovra_internal.mcp_tool_cache (mcp_server_name, tool_name, description)
	SELECT 'big', 'mcp_' || i, 'Cached tool ' || i FROM generate_series(1, 100000) i;
});
my $cached = q{SELECT (SELECT count(*) FROM ovra_internal.mcp_tool_cache WHERE mcp_server_name = 'big'),
                      (SELECT count(*) FROM ovra.mcp_registry WHERE name = 'big')};

# Kills the postmaster and waits until none of the server's processes is left, so that the next
# start finds its data directory and memory free.
sub crash
{
	my @pids = ($node->{_pid}, split /\n/, $node->safe_psql('postgres', 'SELECT pid FROM pg_stat_activity'));
	$node->kill9;
	for (1 .. 600)
	{
		return unless grep { kill 0, $_ } @pids;
		select(undef, undef, undef, 0.1);
	}
	die "processes @pids did not exit";
}

# A row locked by another session stops the cascade among the cached tools.
my $holder = $node->background_psql('postgres');
$holder->query_safe(q{BEGIN; SELECT FROM ovra_internal.mcp_tool_cache WHERE tool_name = 'mcp_50000' FOR UPDATE});
my $deleter = $node->background_psql('postgres', on_error_stop => 0);
my $deleter_pid = $deleter->query_safe('SELECT pg_backend_pid()');
$deleter->query_until(qr/start/, "\\echo start\nSELECT ovra.delete_tool('big');\n");
ok($node->poll_query_until('postgres', "SELECT wait_event_type = 'Lock' FROM pg_stat_activity WHERE pid = $deleter_pid"),
	'the deletion stops midway at the locked row');
crash();
$holder->{run}->kill_kill;
$deleter->{run}->kill_kill;
$node->start;
is($node->safe_psql('postgres', $cached), '100000|1', 'after recovery the server keeps all of its cached tools');

is($node->safe_psql('postgres', q{SELECT ovra.delete_tool('big')}), 'big', 'a deletion that ends deletes the server');
crash();
$node->start;
is($node->safe_psql('postgres', $cached), '0|0', 'and after recovery none of its cached tools is left');

$node->stop;
done_testing();
