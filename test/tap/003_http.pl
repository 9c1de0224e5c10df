# The egress-checked HTTP client inside a server process: a cancel (here a statement timeout) ends a
# wait on a server that never answers, from the backend thread and from the CPU pool, and the
# session goes on; errors show URLs without credentials, as valid UTF-8; the allow-list applies to
# the request and to every redirect; bodies read into memory are bounded; the response time limit
# covers the TLS handshake; host names beyond ASCII do not depend on the database's LC_CTYPE.
use strict;
use warnings FATAL => 'all';
use IO::Socket::INET;
use OvraCluster;
use POSIX ();
use PostgreSQL::Test::Utils;
use Test::More;

my $node = preloaded_cluster('http');

# Accepts connections (the kernel does, from its backlog) and never answers.
my $silent = IO::Socket::INET->new(Listen => 16, LocalAddr => '127.0.0.1', LocalPort => 0, Proto => 'tcp')
  or die "cannot listen: $!";
my $port = $silent->sockport;

for my $on_pool ('false', 'true')
{
	my ($ret, $out, $err) = $node->psql('postgres', qq{
SET statement_timeout = '300ms';
SELECT ovra_test.http_post('http://127.0.0.1:$port/v1/embeddings?key=SECRET', $on_pool);
});
	like($err, qr/canceling statement due to statement timeout/, "a cancel ends the wait (pool: $on_pool)");
	unlike($err, qr/SECRET/, "no credential in the output (pool: $on_pool)");
}
is($node->safe_psql('postgres', 'SELECT 1'), '1', 'the server goes on');

my ($ret, $out, $err) = $node->psql('postgres',
	q{SELECT ovra_test.http_post('http://user:pw@127.0.0.1:1/v1?api_key=SECRET')});
like($err, qr/error sending request for url \(http:\/\/127\.0\.0\.1:1\/v1\)/, 'a refused connection names the bare URL');
unlike($err, qr/SECRET|pw@/, 'neither the query nor the user-info is shown');

($ret, $out, $err) = $node->psql('postgres', qq{
SET ovra.egress_allowlist = '127.0.0.2';
SELECT ovra_test.http_post('http://127.0.0.1:$port/');
});
like($err, qr/egress to host "127\.0\.0\.1" is not permitted by ovra\.egress_allowlist/, 'the allow-list applies');

($ret, $out, $err) = $node->psql('postgres', qq{
SET ovra.egress_allowlist = '127.0.0.2';
SELECT ovra_test.http_post('http://127.0.0.1:$port/', true);
});
like($err, qr/egress to host "127\.0\.0\.1" is not permitted/, 'the allow-list applies on the pool too');

# A stalled TLS handshake ends at the response time limit, not at libcurl's connect limit.
($ret, $out, $err) = $node->psql('postgres',
	qq{SELECT ovra_test.http_post('https://127.0.0.1:$port/', timeout_ms => 300)});
like($err, qr/error sending request for url \(https:\/\/127\.0\.0\.1:$port\/\)/, 'a stalled handshake ends at the time limit');

# A loopback HTTP server, one request at a time: /bytes/STATUS/N answers N bytes with that status;
# the /to-* paths redirect.
my $forty_mb = 40 * 1024 * 1024;
my $web = IO::Socket::INET->new(Listen => 16, LocalAddr => '127.0.0.1', LocalPort => 0, Proto => 'tcp', ReuseAddr => 1)
  or die "cannot listen: $!";
my $wport = $web->sockport;
my $server_pid = fork() // die "cannot fork: $!";
if ($server_pid == 0)
{
	$SIG{PIPE} = 'IGNORE';    # a client that stops reading ends one answer, not the server
	my %redirect = (
		'/to-raw' => "http://127.0.0.1:1/caf\xE9?token=SECRET",
		'/to-idn' => "http://b\xC3\xBCcher.example/",
		'/to-ftp' => 'ftp://127.0.0.1/x');
	while (my $c = $web->accept)
	{
		binmode $c;
		my $head = '';
		while (defined(my $line = <$c>)) { $head .= $line; last if $line eq "\r\n"; }
		my ($path) = $head =~ m{^\S+ (\S+)};
		my ($length) = $head =~ /^content-length:\s*(\d+)/mi;
		read($c, my $ignored, $length) if $length;
		$path //= '';
		if (exists $redirect{$path})
		{
			print $c "HTTP/1.1 302 Found\r\nLocation: $redirect{$path}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
		}
		elsif ($path =~ m{^/bytes/(\d+)/(\d+)$})
		{
			my ($status, $n) = ($1, $2);
			print $c "HTTP/1.1 $status Answer\r\nContent-Length: $n\r\nConnection: close\r\n\r\n";
			my $block = 'b' x 65536;
			while ($n > 0)
			{
				my $k = $n < 65536 ? $n : 65536;
				last unless print $c substr($block, 0, $k);
				$n -= $k;
			}
		}
		else
		{
			print $c "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
		}
		close $c;
	}
	POSIX::_exit(0);
}
close($web);
my $base = "http://127.0.0.1:$wport";

# 40 MB bodies and error pages against a 1 MiB limit, from the backend and from the pool; the
# default limit takes them.
for my $on_pool ('false', 'true')
{
	for my $path ("/bytes/200/$forty_mb", "/bytes/500/$forty_mb")
	{
		($ret, $out, $err) = $node->psql('postgres',
			qq{SELECT ovra_test.http_post('$base$path', $on_pool, max_body_size => 1048576)});
		like($err, qr/response body larger than the limit of 1048576 bytes for url \(\Q$base$path\E\)/,
			"a 40 MB body passes no 1 MiB limit ($path, pool: $on_pool)");
	}
	is($node->safe_psql('postgres', qq{SELECT length(ovra_test.http_post('$base/bytes/200/$forty_mb', $on_pool))}),
		$forty_mb + 4, "the default limit takes 40 MB (pool: $on_pool)");
}

# Raw bytes of a Location header are shown repaired, without the query.
($ret, $out, $err) = $node->psql('postgres', qq{SELECT ovra_test.http_post('$base/to-raw')});
like($err, qr{error sending request for url \(http://127\.0\.0\.1:1/caf\xEF\xBF\xBD\)}, 'a raw Location byte is shown as U+FFFD');
unlike($err, qr/\xE9|SECRET/, 'neither the raw byte nor the query reaches the message');

($ret, $out, $err) = $node->psql('postgres', qq{SELECT ovra_test.http_post('$base/to-ftp')});
like($err, qr/error following redirect for url \(\Q$base\E\/to-ftp\)/, 'a redirect to another scheme is refused');

# Host names beyond ASCII in a database whose LC_CTYPE is C: the request URL and a redirect target.
$node->safe_psql('postgres', q{CREATE DATABASE ctype_c TEMPLATE template0 ENCODING 'UTF8' LC_COLLATE 'C' LC_CTYPE 'C'});
$node->safe_psql('ctype_c', 'CREATE EXTENSION ovra_test CASCADE');
for my $url ("http://B\xC3\x9Ccher.example/", "$base/to-idn")
{
	($ret, $out, $err) = $node->psql('ctype_c', qq{
SET ovra.egress_allowlist = '127.0.0.1';
SELECT ovra_test.http_post('$url');
});
	like($err, qr/egress to host "xn--bcher-kva\.example" is not permitted by ovra\.egress_allowlist/,
		"an international host name is put into ASCII form under LC_CTYPE C ($url)");
}

kill 'KILL', $server_pid;
waitpid($server_pid, 0);
close($silent);
$node->stop;
done_testing();
