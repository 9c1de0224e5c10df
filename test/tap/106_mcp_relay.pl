# The MCP client against real servers: the everything and filesystem servers, relayed over stdio
# behind stateless JSON HTTP, give the cache and the calls exactly what the SDK's own client gets.
# The everything server's own streamable HTTP launcher keeps sessions, so an import from it fails.
use strict;
use warnings FATAL => 'all';
use OvraCluster;
use McpHost;
use PostgreSQL::Test::Utils;
use Test::More;
use IO::Socket::INET;
use JSON::PP;

my $json = JSON::PP->new->canonical;
my $everything_js = "$MCP_NPM/\@modelcontextprotocol/server-everything/dist/index.js";
my $filesystem_js = "$MCP_NPM/\@modelcontextprotocol/server-filesystem/dist/index.js";

my $node = preloaded_cluster('mcp_relay');
sub sql { return $node->safe_psql('postgres', $_[0]) }
sub canonical { return $json->encode(decode_json($_[0])) }

# One call through the batch, typed as an MCP tool: its {"value"} or {"error"}.
sub call_tool {
	my ($name, $arguments) = @_;
	my $calls = $json->encode([ { name => $name, arguments => $arguments } ]);
	my $r = decode_json(sql(qq{SELECT ovra_test.invoke_tool_batch(\$c\$$calls\$c\$, '{"$name": "mcp_tool"}', NULL)}));
	return $r->[0];
}

# --- everything -----------------------------------------------------------------------------------
my ($everything, $everything_url) = start_mcp_relay('node', $everything_js, 'stdio');
$everything_url .= '/mcp';
sql("SELECT ovra.import_mcp_tools('everything', '$everything_url')");
my $sdk = sdk_client($everything_url, 'list');
my @expected = sort { $a->{name} cmp $b->{name} }
  map { { name => $_->{name}, description => $_->{description}, inputSchema => $_->{inputSchema} } } @{ $sdk->{tools} };
my $cached = sql(q{SELECT coalesce(jsonb_agg(jsonb_build_object('name', tool_name, 'description', description, 'inputSchema', input_schema)
	ORDER BY tool_name COLLATE "C"), '[]') FROM ovra_internal.mcp_tool_cache WHERE mcp_server_name = 'everything'});
ok(scalar(@expected) >= 3, 'the SDK client lists the everything server\'s tools');
is(canonical($cached), $json->encode(\@expected), 'the cache holds the names, descriptions and schemas the SDK client lists');

for my $case ([ 'echo', { message => 'hello, MCP' } ], [ 'get-sum', { a => 2, b => 3.5 } ], [ 'get-tiny-image', {} ])
{
	my ($name, $arguments) = @$case;
	my $want = sdk_client($everything_url, 'call', $name, $json->encode($arguments));
	my $got = call_tool($name, $arguments);
	is($json->encode($got->{value} // $got), $json->encode($want), "$name returns exactly the SDK client's result");
}

# --- filesystem on a temporary root ------------------------------------------------------------------
my $root = PostgreSQL::Test::Utils::tempdir;
mkdir "$root/docs";
append_to_file("$root/docs/note.txt", "first line\nsecond line\n");
append_to_file("$root/top.txt", "top");
my ($filesystem, $filesystem_url) = start_mcp_relay('node', $filesystem_js, $root);
$filesystem_url .= '/mcp';
sql("SELECT ovra.import_mcp_tools('filesystem', '$filesystem_url', tool_filter => ARRAY['read_text_file', 'list_directory'])");
is(sql(q{SELECT string_agg(tool_name, ',' ORDER BY tool_name) FROM ovra_internal.mcp_tool_cache WHERE mcp_server_name = 'filesystem'}),
	'list_directory,read_text_file', 'the filter keeps the two filesystem tools');
for my $case ([ 'read_text_file', { path => "$root/docs/note.txt" } ], [ 'list_directory', { path => $root } ],
	[ 'read_text_file', { path => '/etc/hostname' } ])
{
	my ($name, $arguments) = @$case;
	my $want = sdk_client($filesystem_url, 'call', $name, $json->encode($arguments));
	my $got = call_tool($name, $arguments);
	is($json->encode($got->{value} // $got), $json->encode($want), "$name of $arguments->{path} equals the SDK client's");
}
my $outside = call_tool('read_text_file', { path => '/etc/hostname' });
ok($outside->{value}{isError}, 'a path outside the root comes back as the server\'s own error result');

# --- everything's own streamable HTTP launcher ------------------------------------------------------
my $port = PostgreSQL::Test::Cluster::get_free_port();
my ($lin, $lout, $lerr) = ('', '', '');
my $launcher = do {
	local $ENV{PORT} = $port;
	IPC::Run::start([ 'node', $everything_js, 'streamableHttp' ], \$lin, \$lout, \$lerr);
};
for (1 .. 600) { last if IO::Socket::INET->new(PeerAddr => "127.0.0.1:$port"); select(undef, undef, undef, 0.05); }
my ($rc, $out, $err) = $node->psql('postgres', "SELECT ovra.import_mcp_tools('sessions', 'http://127.0.0.1:$port/mcp')");
like($err, qr/ERROR:  MCP server "http:\/\/127\.0\.0\.1:$port\/mcp" returned an error: HTTP status client error/,
	'the launcher that keeps sessions refuses the self-contained request: message C');
$launcher->kill_kill;

$everything->kill_kill;
$filesystem->kill_kill;
$node->stop;
done_testing();
