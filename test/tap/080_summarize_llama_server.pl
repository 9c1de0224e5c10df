# summarize_text end to end on llama-server serving the tiny GGUF model: with the `append` strategy
# the result is the server's own answers to the prompt-prefixed chunks, joined by line feeds
# (temperature 0, fixed seed), and the unchunked form is its answer to "summarize: {text}".
use strict;
use warnings FATAL => 'all';
use HTTP::Tiny;
use JSON::PP;
use OvraCluster;
use TinyLlamaServer;
use PostgreSQL::Test::Utils;
use Test::More;

my $json = JSON::PP->new->canonical;
my $http = HTTP::Tiny->new(timeout => 60);
my ($server, $base) = tiny_llama_server('--chat-template', 'chatml', '-c', '2048', '-np', '1', '-t', '2', '--seed', '1');

my %settings = (temperature => 0, seed => 1, max_tokens => 8);
sub own_answer {
	my ($prompt) = @_;
	my $r = $http->post("$base/v1/chat/completions", { headers => { 'Content-Type' => 'application/json' },
		content => $json->encode({ model => 'tiny', %settings, messages => [ { role => 'user', content => $prompt } ] }) });
	die "llama-server: $r->{status} $r->{content}" unless $r->{success};
	return decode_json($r->{content})->{choices}[0]{message}{content};
}

my $node = preloaded_cluster('summarize_llama', conf => "ovra.egress_allowlist = '127.0.0.1'\n");
$node->safe_psql('postgres', qq{SELECT ovra.create_model('tiny', 'completions',
	'{"url": "$base/v1/chat/completions", "model": "tiny", "max_concurrent_requests": 1}')});

my $text = 'The quick brown fox jumps over the lazy dog. ' x 6;
my $settings = $json->encode(\%settings);
# The chunks the prompt chunker cuts: those of chunk_text with room left for "summarize: ".
my @chunks = split /\n/, $node->safe_psql('postgres',
	qq{SELECT chunk FROM ovra.chunk_text('$text', '{"desired_length": 89}') ORDER BY part_id});
cmp_ok(scalar @chunks, '>=', 3, 'the text makes several chunks');
my $expected = join("\n", map { own_answer("summarize: $_") } @chunks);

my ($ret, $out, $err) = $node->psql('postgres', qq{SELECT ovra.summarize_text('$text',
	'{"model": "tiny", "chunk_config": {"desired_length": 100}, "inference_config": $settings}')});
is($err, '', 'summarized with append');
is($out, $expected, 'the server\'s own answers to the chunks, joined by line feeds');

($ret, $out, $err) = $node->psql('postgres',
	qq{SELECT ovra.summarize_text('hello there', '{"model": "tiny", "inference_config": $settings}')});
is($out, own_answer('summarize: hello there'), 'unchunked: the answer to "summarize: {text}"') or diag($err);

$server->kill_kill;
$node->stop;
done_testing();
