# The egress-checked HTTP client inside a server process: a cancel (here a statement timeout) ends a
# wait on a server that never answers, from the backend thread and from the CPU pool, and the
# session goes on; errors show URLs without credentials; the allow-list applies to the request.
use strict;
use warnings FATAL => 'all';
use IO::Socket::INET;
use OvraCluster;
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

close($silent);
$node->stop;
done_testing();
