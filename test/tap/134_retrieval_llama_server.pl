# The road of retrieval with a real peer: a table chunked and embedded by run_pipeline through
# llama-server in embeddings mode on the tiny GGUF model, then found again by its own text. The
# query's vector and every hit's distance agree with what the server's own /embedding endpoint
# gives, within 1e-5.
use strict;
use warnings FATAL => 'all';
use HTTP::Tiny;
use JSON::PP;
use List::Util qw(max sum);
use OvraCluster;
use TinyLlamaServer;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = preloaded_cluster('retrieval_llama', conf => "ovra.egress_allowlist = '127.0.0.1'\n");
my ($server, $base) = tiny_llama_server('--embeddings', '--pooling', 'mean', '-c', '2048', '-np', '2', '-t', '2');
my $http = HTTP::Tiny->new(timeout => 60);

# The server's own answer for one text, normalised as its OpenAI-style endpoint normalises.
my %reference;
sub reference_vector {
	my ($text) = @_;
	return $reference{$text} if $reference{$text};
	my $answer = $http->post("$base/embedding", { content => encode_json({ content => $text }),
		headers => { 'Content-Type' => 'application/json' } });
	die "POST /embedding: $answer->{status} $answer->{content}" unless $answer->{success};
	my $e = decode_json($answer->{content});
	$e = $e->[0] if ref $e eq 'ARRAY';
	$e = $e->{embedding};
	$e = $e->[0] if ref $e->[0] eq 'ARRAY';
	my $norm = sqrt(sum(map { $_ * $_ } @$e)) || 1;
	return $reference{$text} = [ map { $_ / $norm } @$e ];
}

sub cosine_distance {
	my ($a, $b) = @_;
	my ($dot, $na, $nb) = (0, 0, 0);
	for my $k (0 .. $#$a) { $dot += $a->[$k] * $b->[$k]; $na += $a->[$k]**2; $nb += $b->[$k]**2; }
	return 1 - $dot / sqrt($na * $nb);
}

my @texts = map { "note $_ on " . (qw(rivers mountains harbours deserts forests glaciers))[ $_ % 6 ] . " and item $_" } 1 .. 12;
my $values = join(', ', map { "($_, '$texts[$_ - 1]')" } 1 .. @texts);
$node->safe_psql('postgres', qq{
	SELECT ovra.create_model('e', 'embeddings', '{"url": "$base/v1/embeddings", "model": "tiny"}');
	CREATE TABLE docs (id int PRIMARY KEY, body text);
	INSERT INTO docs VALUES $values;
	SET client_min_messages = warning;
	SELECT name FROM ovra.create_pipeline('kb', 'docs', 'ChunkText', 'id', 'body',
	  step_1_options => '{"desired_length": 200, "intermediate_destination": {"enabled": true}}',
	  step_2 => 'KnowledgeBase', step_2_options => ovra.knowledge_base_config('e', 'Text', 'Cosine'), batch_size => 5);
	SELECT ovra.run_pipeline('kb');
});
is($node->safe_psql('postgres', 'SELECT count(*) FROM pipeline_kb'), scalar @texts, 'run_pipeline wrote a vector per row');

# The query is encoded as the server encodes it.
my $query = $texts[6];
my @encoded = split /,/, $node->safe_psql('postgres',
	qq{SELECT array_to_string(ovra.kb_query_encode('public.pipeline_kb', '$query'), ',')});
my $want = reference_vector($query);
is(scalar @encoded, scalar @$want, 'the query vector has the model width');
cmp_ok(max(map { abs($encoded[$_] - $want->[$_]) } 0 .. $#$want), '<=', 1e-5,
	"kb_query_encode equals the server's /embedding of the query");

# Every row is found by its own text, nearest, at distance ~0; the other hits' distances are the
# cosine distances of the server's own vectors.
my ($not_first, $worst) = (0, 0);
for my $i (1 .. @texts)
{
	my $text = $texts[ $i - 1 ];
	my @hits = map { [ split /\|/ ] } split /\n/, $node->safe_psql('postgres',
		qq{SELECT key, distance FROM ovra.retrieve_key('public.pipeline_kb', '$text', 3)});
	$not_first++ unless @hits == 3 && $hits[0][0] eq $i && $hits[0][1] <= 1e-5;
	for my $hit (@hits)
	{
		my $d = abs($hit->[1] - cosine_distance(reference_vector($text), reference_vector($texts[ $hit->[0] - 1 ])));
		$worst = $d if $d > $worst;
	}
}
is($not_first, 0, 'retrieve_key finds every row first by its own text, at distance ~0');
cmp_ok($worst, '<=', 1e-5, "every distance equals the cosine distance of the server's vectors");

# retrieve_text: the same hit with its source text and the chunk stored by the first step.
my $row = decode_json($node->safe_psql('postgres', qq{
	SELECT row_to_json(r) FROM ovra.retrieve_text('public.pipeline_kb', '$query') r}));
is_deeply([ $row->{key}, $row->{value}, $row->{pipeline_name}, $row->{part_ids} ],
	[ '7', $query, 'kb', [ 0, 0 ] ], 'retrieve_text gives the row, its text and its part ids');
cmp_ok($row->{distance}, '<=', 1e-5, 'at distance ~0');
is_deeply($row->{intermediate_steps},
	[ { step_order => 1, operation => 'ChunkText', value => $query, destination_table => 'public.pipeline_kb_step_1' } ],
	'and the chunk the ChunkText step kept');

$server->kill_kill;
done_testing();
