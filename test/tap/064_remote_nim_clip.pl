# The NIM CLIP adapter from SQL against a loopback service: texts and images one request each, a
# 40 MB image sent whole as a data URL, a file of no image format refused before sending, and a
# cancel while the service never answers.
use strict;
use warnings FATAL => 'all';
use IO::Socket::INET;
use LoopbackService;
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = preloaded_cluster('remote_nim_clip', conf => "ovra.egress_allowlist = '127.0.0.1'\n");

my $silent = IO::Socket::INET->new(Listen => 16, LocalAddr => '127.0.0.1', LocalPort => 0, Proto => 'tcp')
  or die "cannot listen: $!";
my $silent_port = $silent->sockport;

# One request at a time, each answered with a one-number vector: the length of the request body.
my ($server_pid, $port) =
  start_loopback_service(sub { my ($path, $body) = @_; return (200, '{"data": [{"embedding": [' . length($body) . ']}]}') });
my $options = qq('{"url": "http://127.0.0.1:$port/v1/embeddings"}');
my $empty = length('{"encoding_format":"float","input":[""],"model":"nvidia/nvclip"}');

my ($ret, $out, $err) = $node->psql('postgres',
	"SELECT ovra_test.model_encode_text('nim_clip', $options, ARRAY['a', 'bcd'])");
is($ret, 0, 'texts are embedded') or diag($err);
is($out, '[[' . ($empty + 1) . '.0], [' . ($empty + 3) . '.0]]', 'one request each, in order');

# A PNG signature and 40 MB after it: the data URL is "data:image/png;base64," and 4/3 of the bytes.
my $forty_mb = 40 * 1024 * 1024 + 2;
($ret, $out, $err) = $node->psql('postgres', qq{
SELECT (ovra_test.model_encode_image('nim_clip', $options,
  ARRAY['\\x89504e470d0a1a0a'::bytea || convert_to(repeat('x', $forty_mb - 8), 'UTF8')]) -> 0 ->> 0)::float8
  = @{[$empty + length('data:image/png;base64,') + 4 * $forty_mb / 3]}::float4::float8});
is($ret, 0, 'a 40 MB image is embedded') or diag(substr($err, 0, 300));
is($out, 't', 'sent whole as a data URL (a vector of the body length, in 32-bit floats)');

($ret, $out, $err) = $node->psql('postgres', qq{
SELECT ovra_test.model_encode_image('nim_clip', $options, ARRAY['\\x89504e470d0a1a0a'::bytea, convert_to('plain text', 'UTF8')])});
like($err, qr/ERROR:  Failed to guess image format/, 'a file of no image format fails the batch');

($ret, $out, $err) = $node->psql('postgres', qq{
SET statement_timeout = '300ms';
SELECT ovra_test.model_encode_text('nim_clip', '{"url": "http://127.0.0.1:$silent_port/v1/embeddings"}', ARRAY['a', 'b'])});
like($err, qr/canceling statement due to statement timeout/, 'a cancel ends the wait for a silent service');
is($node->safe_psql('postgres', 'SELECT 1'), '1', 'the server goes on');

stop_loopback_service($server_pid);
close($silent);
$node->stop;
done_testing();
