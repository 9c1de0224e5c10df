# MCP servers on loopback for TAP tests (test/peers/mcp_host.mjs): a relay of a real server over
# stdio, or a scripted host; each with its base URL and the requests it has logged.
package McpHost;
use strict;
use warnings FATAL => 'all';
use Exporter 'import';
use File::Basename qw(dirname);
use IPC::Run qw(start pump timeout);
use JSON::PP;
use PeerFiles;
use PostgreSQL::Test::Utils;

our @EXPORT = qw(start_mcp_relay start_mcp_script sdk_client $MCP_NPM);

our $MCP_NPM = '/opt/ovra-npm/node_modules';
my $host_js = dirname($INC{'McpHost.pm'}) . '/../peers/mcp_host.mjs';

sub _start {
	my (@args) = @_;
	my $tmp = PostgreSQL::Test::Utils::tempdir;
	my $log = "$tmp/requests.jsonl";
	my ($in, $out, $err) = ('', '', '');
	my $h = start [ 'node', $host_js, $log, @args ], \$in, \$out, \$err, timeout(900);
	pump $h until $out =~ /^(\d+)\n/;
	my $base = "http://127.0.0.1:$1";
	return ($h, $base, request_reader($log), $tmp, $log);
}

# start_mcp_relay(@command) -> ($handle, $base, $requests): the relay in front of the server that
# @command starts over stdio. $requests->() gives the requests logged since its previous call
# ({method, path, headers, body}). Stop with $handle->kill_kill.
sub start_mcp_relay {
	my (@command) = @_;
	my ($h, $base, $requests) = _start('relay', '--', @command);
	return ($h, $base, $requests);
}

# start_mcp_script(\%routes) -> ($handle, $base, $requests, $set_routes, $log): the scripted host;
# $set_routes->(\%routes) replaces the routes for the requests after it.
sub start_mcp_script {
	my ($routes) = @_;
	my $dir = PostgreSQL::Test::Utils::tempdir;
	my $scenario = "$dir/scenario.json";
	my $set_routes = scenario_writer($scenario);
	$set_routes->($routes);
	my ($h, $base, $requests, undef, $log) = _start('script', $scenario);
	return ($h, $base, $requests, $set_routes, $log);
}

# sdk_client($url, 'list') or sdk_client($url, 'call', $name, $args_json): what the SDK's own client
# gets from the server at $url, decoded.
sub sdk_client {
	my (@args) = @_;
	my ($out, $err);
	IPC::Run::run([ 'node', $host_js, '-', 'sdk', @args ], '>', \$out, '2>', \$err, timeout(120))
	  or die "the SDK client failed: $err";
	return decode_json($out);
}

1;
