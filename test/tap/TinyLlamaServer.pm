# llama-server on the tiny GGUF model that test/peers/tiny_gguf.py writes, for TAP tests of model
# calls against a real server.
package TinyLlamaServer;
use strict;
use warnings FATAL => 'all';
use Exporter 'import';
use File::Basename qw(dirname);
use HTTP::Tiny;
use IPC::Run qw(start);
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;

our @EXPORT = qw(tiny_llama_server);

my $tmp;

# tiny_llama_server(@args) -> ($handle, $base): llama-server on the fixture with `@args`, once it
# answers /health. The fixture is written on the first call. Stop it with $handle->kill_kill.
sub tiny_llama_server {
	my (@args) = @_;
	if (!defined $tmp) {
		$tmp = PostgreSQL::Test::Utils::tempdir;
		my $peers = dirname($INC{'TinyLlamaServer.pm'}) . '/../peers';
		system('python3', "$peers/tiny_gguf.py", "$tmp/tiny.gguf") == 0 or die "cannot write the GGUF fixture";
	}
	my $port = PostgreSQL::Test::Cluster::get_free_port();
	my $h = start [ 'llama-server', '-m', "$tmp/tiny.gguf", '--host', '127.0.0.1', '--port', $port, @args ],
	  '>', "$tmp/server-$port.log", '2>&1';
	my $base = "http://127.0.0.1:$port";
	my $http = HTTP::Tiny->new(timeout => 60);
	# A start-up guard, not a measurement.
	for (1 .. 600) {
		return ($h, $base) if $http->get("$base/health")->{success};
		select(undef, undef, undef, 0.1);
	}
	die "llama-server did not become ready";
}

1;
