# The MCP client against a scripted, hostile host: refused and unreadable replies, redirects, 10^5
# tools, a tool named like a native one, four calls that must run together, who may call and refresh
# whose servers, cancels, a backend killed during an import and a host killed during a call. The
# header token is read from a table, so no statement text holds it, and it must show nowhere.
use strict;
use warnings FATAL => 'all';
use OvraCluster;
use McpHost;
use PostgreSQL::Test::Utils;
use Test::More;
use JSON::PP;

my $json = JSON::PP->new->canonical;

sub listing {
	my (@names) = @_;
	return { json => { jsonrpc => '2.0', id => 1,
		result => { tools => [ map { { name => $_, description => "the $_ tool", inputSchema => { type => 'object' } } } @names ] } } };
}
sub server_of {
	my (@names) = @_;
	return { by_method => { 'tools/list' => listing(@names), 'tools/call' => { call_echo => JSON::PP::true } } };
}

my ($other, $other_base, $other_requests) = start_mcp_script({ '/landing' => server_of('landed') });
my %routes = (
	'/echo' => server_of('alpha', 'beta'),
	'/401' => { status => 401, body => 'no entry' },
	'/html' => { headers => { 'Content-Type' => 'text/html' }, body => '<html><body>hello</body></html>' },
	'/sse' => { headers => { 'Content-Type' => 'text/event-stream' },
		body => "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"tools\":[]}}\n\n" },
	'/big' => { big_mb => 70 },
	'/deep' => { deep => 100000 },
	'/same' => { status => 307, headers => { Location => '/echo2' } },
	'/echo2' => server_of('gamma'),
	'/away' => { status => 307, headers => { Location => "$other_base/landing" } },
	'/many' => { tools => 100000 },
	'/meta' => listing('fine', 'get_metadata'),
	'/meet' => { by_method => { 'tools/list' => listing('meet'), 'tools/call' => { barrier => 4, call_echo => JSON::PP::true } } },
	'/search1' => listing('search'),
	'/search2' => listing('search', 'other_search'),
	'/quiet' => { silent => JSON::PP::true },
	'/stall' => { by_method => { 'tools/list' => listing('stall'), 'tools/call' => { silent => JSON::PP::true } } },
);
my ($host, $base, $requests, $set_routes) = start_mcp_script(\%routes);

my $node = preloaded_cluster('mcp_script', conf => "ovra.egress_allowlist = '127.0.0.1'\nrestart_after_crash = on\n");
# Every statement is logged here: the token is made by the server, and only read back.
$node->safe_psql('postgres', q{
	CREATE TABLE secrets (h jsonb);
	INSERT INTO secrets SELECT jsonb_build_object('X-Api-Key', 'tok-' || md5(random()::text));
	GRANT SELECT ON secrets TO ovra_users;
	CREATE ROLE alice LOGIN IN ROLE ovra_users;
	CREATE ROLE bob LOGIN IN ROLE ovra_users;
	GRANT USAGE ON SCHEMA ovra_test TO ovra_users;
	GRANT EXECUTE ON ALL FUNCTIONS IN SCHEMA ovra_test TO ovra_users;
});
my $token = $node->safe_psql('postgres', q{SELECT h->>'X-Api-Key' FROM secrets});
my @messages;    # every error text seen, searched for the token at the end

# import(name, path, [extra SQL arguments]) -> (ok, error text)
sub import_server {
	my ($name, $path, %opt) = @_;
	my $extra = $opt{filter} ? ", tool_filter => $opt{filter}" : '';
	my ($rc, $out, $err) = $node->psql('postgres',
		"SELECT ovra.import_mcp_tools('$name', '$base$path', headers => (SELECT h FROM secrets)$extra)",
		extra_params => [ '-U', $opt{user} // 'postgres' ]);
	push @messages, $err;
	return ($rc == 0, $err);
}
sub batch {
	my ($calls, $types, %opt) = @_;
	my $out = $node->safe_psql('postgres', "SELECT ovra_test.invoke_tool_batch('$calls', '$types', NULL)",
		extra_params => [ '-U', $opt{user} // 'postgres' ]);
	push @messages, $out;
	return decode_json($out);
}

# --- replies that are refused or cannot be read ----------------------------------------------------
my %failures = (
	'/401' => qr/^psql:.*ERROR:  MCP server "\Q$base\E\/401" returned an error: HTTP status client error \(401 Unauthorized\)/,
	'/html' => qr/ERROR:  Invalid response from MCP server "\Q$base\E\/html": /,
	'/sse' => qr/ERROR:  Invalid response from MCP server "\Q$base\E\/sse": /,
	'/big' => qr/ERROR:  Invalid response from MCP server "\Q$base\E\/big": .*larger than the limit/,
	'/deep' => qr/ERROR:  Invalid response from MCP server "\Q$base\E\/deep": /,
);
for my $path (sort keys %failures)
{
	my ($ok, $err) = import_server('bad' . substr($path, 1), $path);
	like($err, $failures{$path}, "a reply of $path fails the import");
}
is($node->safe_psql('postgres', 'SELECT count(*) FROM ovra.mcp_registry'), '0', 'and no failed import left a row');

# --- imports and their edge cases --------------------------------------------------------------------
ok((import_server('echo', '/echo'))[0], 'a server is imported');
is($node->safe_psql('postgres', "SELECT string_agg(tool_name || ':' || description, ',' ORDER BY tool_name) FROM ovra_internal.mcp_tool_cache WHERE mcp_server_name = 'echo'"),
	'alpha:the alpha tool,beta:the beta tool', 'its tools are cached');
$requests->();
my ($ok, $err) = import_server('echo', '/echo');
like($err, qr/ERROR:  MCP server 'echo' already exists/, 'a second import of a name is refused');
is(scalar($requests->()), 0, 'before any request is sent');

($ok, $err) = import_server('none', '/echo', filter => "ARRAY[]::text[]");
like($err, qr/ERROR:  MCP server 'none' at "\Q$base\E\/echo" advertised no tools matching the given tool_filter/,
	'an empty filter keeps no tool, and the import fails');
ok((import_server('filtered', '/echo2', filter => "ARRAY['gamma']"))[0], 'a filtered server is imported');
$node->safe_psql('postgres', "UPDATE ovra.mcp_registry SET tool_filter = '{}' WHERE name = 'filtered'");
is($node->safe_psql('postgres', "SELECT ovra.refresh_mcp_tools('filtered')"), '0', 'a refresh with an empty filter caches 0 tools');

ok((import_server('search1', '/search1'))[0], 'a server offering search is imported');
($ok, $err) = import_server('search2', '/search2');
like($err, qr/ERROR:  tool 'search' is already provided by MCP server 'search1'; tool names must be unique across all MCP servers \(use tool_filter to exclude it\)/,
	'a second server offering search is refused');
is($node->safe_psql('postgres', "SELECT count(*) FROM ovra.mcp_registry WHERE name = 'search2'"), '0', 'and its row is not kept');

($ok, $err) = import_server('meta', '/meta');
like($err, qr/ERROR:  tool 'get_metadata' advertised by MCP server 'meta' has the name of a built-in native tool; use tool_filter to exclude it/,
	'a tool named like a native tool is refused');
ok((import_server('meta', '/meta', filter => "ARRAY['fine']"))[0], 'and the filter lets the rest in');

ok((import_server('many', '/many'))[0], 'a server advertising 10^5 tools is imported');
is($node->safe_psql('postgres', "SELECT count(*), count(DISTINCT tool_name) FROM ovra_internal.mcp_tool_cache WHERE mcp_server_name = 'many'"),
	'100000|100000', 'with every tool cached');
is($node->safe_psql('postgres', "SELECT ovra.refresh_mcp_tools('many')"), '100000', 'and refreshed');
$node->safe_psql('postgres', "SELECT ovra.delete_tool('many')");
is($node->safe_psql('postgres', "SELECT count(*) FROM ovra_internal.mcp_tool_cache WHERE mcp_server_name = 'many'"),
	'0', 'delete_tool of the server drops its cache');

# --- redirects --------------------------------------------------------------------------------------
$requests->();
ok((import_server('same', '/same'))[0], 'a redirect on the same origin is followed');
my @same = $requests->();
is($same[1]{path} . ' ' . ($same[1]{headers}{'x-api-key'} // 'none'), "/echo2 $token", 'and keeps the headers');
ok((import_server('away', '/away'))[0], 'a redirect to another origin is followed');
my @away = $other_requests->();
is(scalar(@away), 1, 'the other origin gets one request');
ok(!exists $away[0]{headers}{'x-api-key'}, 'which arrives without X-Api-Key');

# --- calls ------------------------------------------------------------------------------------------
$requests->();
my $r = batch('[{"name": "alpha", "arguments": {"x": 1}}, {"name": "beta", "arguments": {"y": "z"}}]',
	'{"alpha": "mcp_tool", "beta": "mcp_tool"}');
is($json->encode($r), $json->encode([
	{ value => { content => [ { type => 'text', text => '{"arguments":{"x":1},"name":"alpha"}' } ] } },
	{ value => { content => [ { type => 'text', text => '{"arguments":{"y":"z"},"name":"beta"}' } ] } } ]),
	'typed MCP calls return their results');
my @calls = $requests->();
is($calls[0]{headers}{'x-api-key'}, $token, 'and send the stored headers');
$r = batch('[{"name": "alpha", "arguments": {}}]', '{}');
ok(exists $r->[0]{value}, 'an untyped MCP call runs on the server thread');

ok((import_server('meet', '/meet'))[0], 'the barrier server is imported');
$r = batch(
	'[{"name": "meet", "arguments": {"i": 1}}, {"name": "meet", "arguments": {"i": 2}}, {"name": "meet", "arguments": {"i": 3}}, {"name": "meet", "arguments": {"i": 4}}]',
	'{"meet": "mcp_tool"}');
is(join(',', map { $_->{value}{content}[0]{text} =~ /"i":(\d)/ ? $1 : 'x' } @$r), '1,2,3,4',
	'four calls against a barrier of four all answer, in call order');

$node->safe_psql('postgres', "UPDATE ovra_internal.mcp_tool_cache SET cached_at = now() - interval '2 hours' WHERE tool_name = 'alpha'");
is($node->safe_psql('postgres', "SELECT count(*) FROM ovra.tools WHERE name = 'alpha'"), '0', 'a stale cache row is not listed');
$r = batch('[{"name": "alpha", "arguments": {}}]', '{"alpha": "mcp_tool"}');
ok(exists $r->[0]{value}, 'but still callable');

# --- rights -----------------------------------------------------------------------------------------
$requests->();
$r = batch('[{"name": "beta", "arguments": {}}]', '{"beta": "mcp_tool"}', user => 'alice');
ok(exists $r->[0]{value}, "a member calls the tools of a server it does not own");
@calls = $requests->();
is($calls[0]{headers}{'x-api-key'}, $token, 'with the owner\'s headers');
my ($rc, $out, $e2) = $node->psql('postgres', 'SELECT headers FROM ovra.mcp_registry', extra_params => [ '-U', 'alice' ]);
like($e2, qr/permission denied/, 'a member cannot read the headers');
($rc, $out, $e2) = $node->psql('postgres', "UPDATE ovra.mcp_registry SET url = 'http://127.0.0.1:1/x' WHERE name = 'echo'",
	extra_params => [ '-U', 'alice' ]);
like($e2, qr/ERROR/, "nor change another's url");
is($node->safe_psql('postgres', "SELECT url FROM ovra.mcp_registry WHERE name = 'echo'"), "$base/echo", 'which stays');
is($node->safe_psql('postgres', "SELECT ovra.refresh_mcp_tools('echo')", extra_params => [ '-U', 'alice' ]), '2',
	'a member refreshes the server');
@calls = $requests->();
is($calls[0]{headers}{'x-api-key'}, $token, 'and its refresh sends the headers');

# --- cancels, timeouts, a killed backend, a killed host ---------------------------------------------
my $session = cancel_midway($node, "SELECT ovra.import_mcp_tools('quiet', '$base/quiet')", '%import_mcp_tools%');
is($session->query('SELECT 1'), '1', 'a cancelled import leaves its session usable');
like($session->{stderr}, qr/canceling statement due to user request/, 'a cancel ends an import against a silent server');
$session->quit;

ok((import_server('stall', '/stall'))[0], 'a server whose calls stall is imported');
($rc, $out, $e2) = $node->psql('postgres', q{SET statement_timeout = '1s';
	SELECT ovra_test.invoke_tool_batch('[{"name": "stall", "arguments": {}}, {"name": "stall", "arguments": {}}, {"name": "stall", "arguments": {}}, {"name": "stall", "arguments": {}}]', '{"stall": "mcp_tool"}', NULL)});
like($e2, qr/canceling statement due to statement timeout/, 'statement_timeout ends a batch of four stalled calls');

$session = $node->background_psql('postgres', on_error_stop => 0);
my $pid = $session->query_safe('SELECT pg_backend_pid()');
$session->query_until(qr/start/, "\\echo start\nSELECT ovra.import_mcp_tools('doomed', '$base/quiet');\n");
$node->poll_query_until('postgres', "SELECT state = 'active' AND query LIKE '%doomed%' FROM pg_stat_activity WHERE pid = $pid")
  or die 'the import never ran';
expect_kill($pid);
my $log_at = -s $node->logfile;
kill 'KILL', $pid;
$node->wait_for_log(qr/all server processes terminated; reinitializing/, $log_at);
eval { $session->quit };
$node->poll_query_until('postgres', 'SELECT true') or die 'the server did not come back';
is($node->safe_psql('postgres', "SELECT (SELECT count(*) FROM ovra.mcp_registry WHERE name = 'doomed'), (SELECT count(*) FROM ovra_internal.mcp_tool_cache WHERE mcp_server_name = 'doomed')"),
	'0|0', 'a backend killed with -9 mid-import leaves no registry or cache row');

my ($fragile, $fragile_base, $fragile_requests) =
  start_mcp_script({ '/f' => { by_method => { 'tools/list' => listing('fragile'), 'tools/call' => { silent => JSON::PP::true } } } });
$node->safe_psql('postgres', "SELECT ovra.import_mcp_tools('fragile', '$fragile_base/f')");
$fragile_requests->();
my ($bout, $berr) = ('', '');
my $running = IPC::Run::start([ 'psql', '-XAtq', '-d', $node->connstr('postgres'), '-c',
	q{SELECT ovra_test.invoke_tool_batch('[{"name": "fragile", "arguments": {}}]', '{"fragile": "mcp_tool"}', NULL)} ],
	'>', \$bout, '2>', \$berr);
for (1 .. 600) { last if grep { $_->{body} =~ /tools\/call/ } $fragile_requests->(); select(undef, undef, undef, 0.05); }
$fragile->kill_kill;
$running->finish;
like($bout, qr/"error": "Tool error: Failed to connect: \\"\Q$fragile_base\E\/f\\": /, 'a host killed mid-call gives the call a connect error');

# --- no local addresses without a list, for a member's own server --------------------------------
$node->append_conf('postgresql.conf', "ovra.egress_allowlist = ''\n");
$node->reload;
($ok, $err) = import_server('mine', '/echo', user => 'bob');
like($err, qr/ERROR:  Failed to connect: "\Q$base\E\/echo": .*egress to address "127\.0\.0\.1" is not permitted/,
	"without a list a member's server cannot be on the server's own networks");

# --- the token shows nowhere ------------------------------------------------------------------------
my $log = slurp_file($node->logfile);
unlike($log, qr/\Q$token\E/, 'the token is in no server log');
unlike(join("\n", @messages), qr/\Q$token\E/, 'nor in any message or result');

$host->kill_kill;
$other->kill_kill;
$node->stop;
done_testing();
