# moto's S3 server on a free loopback port, for TAP tests of S3 volumes.
package MotoServer;
use strict;
use warnings FATAL => 'all';
use Exporter 'import';
use IO::Socket::INET;
use PostgreSQL::Test::Cluster;

our @EXPORT = qw(start_moto stop_moto);

# start_moto() -> ($pid, $endpoint): the server, once its port accepts connections.
sub start_moto {
	my $port = PostgreSQL::Test::Cluster::get_free_port();
	my $pid = fork() // die "fork: $!";
	if ($pid == 0)
	{
		exec('python3', '-c',
			"from moto.server import ThreadedMotoServer as S; import time; s=S(ip_address='127.0.0.1', port=$port); s.start(); time.sleep(3600)")
		  or die "exec: $!";
	}
	for (1 .. 200) { last if IO::Socket::INET->new(PeerAddr => "127.0.0.1:$port"); select(undef, undef, undef, 0.05); }
	return ($pid, "http://127.0.0.1:$port");
}

sub stop_moto {
	my ($pid) = @_;
	kill 'KILL', $pid;
	waitpid($pid, 0);
}

1;
