# A model call from SQL to llama-server on a tiny GGUF model: the model is created and validated,
# encode_text matches the server's own vector, a batch of ten keeps its order, an empty text is zeros
# of the width, and decode_text with settings gives the server's own answer.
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

sub post {
	my ($url, $body) = @_;
	my $r = $http->post($url, { content => $json->encode($body), headers => { 'Content-Type' => 'application/json' } });
	die "POST $url: $r->{status} $r->{content}" unless $r->{success};
	return decode_json($r->{content});
}

my $node = preloaded_cluster('model_functions_llama', conf => "ovra.egress_allowlist = '127.0.0.1'\n");
sub sql { my ($q) = @_; my ($ret, $out, $err) = $node->psql('postgres', $q, on_error_stop => 0); return ($out, $err); }

my @texts = ('hello world', 'a', 'the quick brown fox', 'Postgres', 'embeddings in order', 'x y z',
	'ten texts', '12345', 'mean pooling', 'last one!');

{
	my ($server, $base) = tiny_llama_server('--embeddings', '--pooling', 'mean', '-c', '2048', '-np', '2', '-t', '2');
	my $url = "$base/v1/embeddings";
	my @own = map { post($url, { input => $_, model => 'tiny' })->{data}[0]{embedding} } ('hello', @texts);
	my $width = scalar @{ $own[0] };

	my ($out, $err) = sql(qq{SELECT ovra.create_model('e', 'embeddings', '{"url": "$url", "model": "tiny"}')});
	is($err, '', 'the embeddings model is created and validated');

	my $list = join(', ', map { "'$_'" } @texts);
	($out, $err) = sql(qq{
SELECT ovra.encode_text('e', 'hello')::text;
SELECT v::text FROM ovra.encode_text_batch('e', ARRAY[$list]) v;
SELECT ovra.encode_text('e', '') = array_fill(0::real, ARRAY[$width]);
});
	is($err, '', 'the model functions answer');
	my @rows = split /\n/, $out;
	is(scalar @rows, 12, 'one vector per text and the empty one');
	my ($worst, $narrow) = (0, 0);
	for my $i (0 .. 10) {
		my @got = split /,/, substr($rows[$i] // '{}', 1, -1);
		$narrow++, next if @got != $width;
		for my $k (0 .. $#got) {
			my $d = abs($got[$k] - $own[$i][$k]);
			$worst = $d if $d > $worst;
		}
	}
	is($narrow, 0, 'every vector has the width');
	cmp_ok($worst, '<=', 1e-5, 'every vector equals the server\'s own in input order');
	is($rows[11], 't', 'an empty text is zeros of the width');
	$server->kill_kill;
}

{
	my ($server, $base) = tiny_llama_server('--chat-template', 'chatml', '-c', '2048', '-np', '1', '-t', '2', '--seed', '1');
	my $url = "$base/v1/chat/completions";
	my $own = post($url, { model => 'tiny', temperature => 0, max_tokens => 8,
		messages => [ { role => 'user', content => 'hi' } ] })->{choices}[0]{message}{content};
	ok(length $own, 'the server answers the prompt itself');
	my ($out, $err) = sql(qq{
SELECT ovra.create_model('c', 'completions', '{"url": "$url", "model": "tiny"}');
SELECT ovra.decode_text('c', 'hi', '{"temperature": 0, "max_tokens": 8}') = \$own\$$own\$own\$;
});
	is($err, '', 'the completions model is created and validated');
	is($out, "c\nt", 'decode_text gives the server\'s own answer');
	$server->kill_kill;
}

$node->stop;
done_testing();
