# A forked HTTP/1.1 service on a loopback port for TAP tests of remote adapters: it answers one
# request at a time, each with what the test's handler makes of its path and body.
package LoopbackService;
use strict;
use warnings FATAL => 'all';
use Exporter 'import';
use IO::Socket::INET;
use POSIX ();

our @EXPORT = qw(start_loopback_service stop_loopback_service);

# start_loopback_service(sub { my ($path, $body) = @_; return ($status, $json_text) }) -> ($pid, $port)
sub start_loopback_service {
	my ($handler) = @_;
	my $web = IO::Socket::INET->new(Listen => 64, LocalAddr => '127.0.0.1', LocalPort => 0, Proto => 'tcp', ReuseAddr => 1)
	  or die "cannot listen: $!";
	my $port = $web->sockport;
	my $pid = fork() // die "cannot fork: $!";
	if ($pid == 0)
	{
		$SIG{PIPE} = 'IGNORE';    # a client that hangs up ends one answer, not the service
		while (my $c = $web->accept)
		{
			binmode $c;
			my $head = '';
			while (defined(my $line = <$c>)) { $head .= $line; last if $line eq "\r\n"; }
			my ($path) = $head =~ m{^\S+ (\S+)};
			my ($length) = $head =~ /^content-length:\s*(\d+)/mi;
			my $body = '';
			while ($length && length($body) < $length)
			{
				last unless read($c, $body, $length - length($body), length($body));
			}
			my ($status, $answer) = $handler->($path // '', $body);
			print $c "HTTP/1.1 $status Answer\r\nContent-Type: application/json\r\nContent-Length: "
			  . length($answer) . "\r\nConnection: close\r\n\r\n$answer";
			close $c;
		}
		POSIX::_exit(0);
	}
	close($web);
	return ($pid, $port);
}

sub stop_loopback_service {
	my ($pid) = @_;
	kill 'KILL', $pid;
	waitpid($pid, 0);
}

1;
