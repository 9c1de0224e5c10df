# What a crawl asks of the model, seen by the recording fake service: one batch of every definition
# of a relation and one batch of its three comments (the table's and two columns'), whose vectors
# go to exactly those rows in order. Against llama-server on the tiny GGUF model, the stored
# definition vectors are the server's own answers for those texts.
use strict;
use warnings FATAL => 'all';
use FakeService;
use HTTP::Tiny;
use JSON::PP;
use OvraCluster;
use PostgreSQL::Test::Utils;
use TinyLlamaServer;
use Test::More;

my $node = preloaded_cluster('skb_model_calls', conf => "ovra.egress_allowlist = '127.0.0.1'\n");
my ($fake, $base, $requests) = start_fake_service({ '/v1/embeddings' => { width => 4 } });
$node->safe_psql('postgres', qq{
	CREATE SERVER IF NOT EXISTS embeddings FOREIGN DATA WRAPPER ovra_model_registry;
	CREATE FOREIGN TABLE public.emb4 () SERVER embeddings OPTIONS (config '{"url": "$base/v1/embeddings", "model": "fake"}');
	CREATE SCHEMA c;
	CREATE TABLE c.t (a int, b text, d date);
	COMMENT ON TABLE c.t IS 'the table';
	COMMENT ON COLUMN c.t.a IS 'column a';
	COMMENT ON COLUMN c.t.d IS 'column d';
});
$node->safe_psql('postgres', q{SELECT ovra.validate_model('emb4')});
$requests->();
$node->safe_psql('postgres', q{SELECT ovra.create_semantic_kb('c', 'emb4', ARRAY['c'])});
# The dimension probe asks with a single text; the crawl's batches are lists.
my @inputs = grep { ref $_ eq 'ARRAY' }
  map { decode_json($_->{body})->{input} } grep { $_->{path} eq '/v1/embeddings' } $requests->();
my @comment_calls = grep { grep { $_ eq 'the table' } @$_ } @inputs;
is(scalar @comment_calls, 1, 'one comment request');
is_deeply($comment_calls[0], [ 'the table', 'column a', 'column d' ], 'of the three comments in row order');
is_deeply([ grep { $_->[0] eq 'c.t table' } @inputs ], [ [ 'c.t table', 'c.t.a a integer', 'c.t.b b text', 'c.t.d d date' ] ],
	'and one request of the four definitions');

# The fake fills the n-th vector of a batch with n: the comment vectors keep their order.
is( $node->safe_psql('postgres', q{
		SELECT string_agg(coalesce(column_name, '-') || ' ' || coalesce((comment_vector::real[])[1]::text, 'null'), ', '
		  ORDER BY column_name NULLS FIRST)
		FROM ovra_internal.schema_metadata_c}),
	'- 1, a 2, b null, d 3', 'each comment vector belongs to its comment');

$fake->kill_kill;

my ($server, $lbase) = tiny_llama_server('--embeddings', '--pooling', 'mean', '-c', '2048', '-np', '2', '-t', '2');
my $url = "$lbase/v1/embeddings";
$node->safe_psql('postgres', qq{
	SELECT ovra.create_model('tiny_emb', 'embeddings', '{"url": "$url", "model": "tiny"}');
	CREATE SCHEMA l;
	CREATE TABLE l.t (id bigint NOT NULL, body text DEFAULT 'none');
	SELECT ovra.create_semantic_kb('l', 'tiny_emb', ARRAY['l']);
});
my $http = HTTP::Tiny->new(timeout => 60);
my $rows = $node->safe_psql('postgres',
	q{SELECT definition || '|' || definition_vector::text FROM ovra_internal.schema_metadata_l ORDER BY definition});
my @rows = split /\n/, $rows;
is(scalar @rows, 3, 'three rows from llama-server');
my $worst = 0;
for my $row (@rows) {
	my ($definition, $stored) = split /\|/, $row, 2;
	my $answer = $http->post($url, { content => encode_json({ input => [$definition], model => 'tiny' }),
		headers => { 'Content-Type' => 'application/json' } });
	die "POST $url: $answer->{status}" unless $answer->{success};
	my $expected = decode_json($answer->{content})->{data}[0]{embedding};
	my @got = split /,/, substr($stored, 1, -1);
	die "width differs for $definition" unless @got == @$expected;
	for my $i (0 .. $#got) {
		my $d = abs($got[$i] - $expected->[$i]);
		$worst = $d if $d > $worst;
	}
}
cmp_ok($worst, '<=', 1e-5, 'stored definition vectors equal the server\'s answers');
$server->kill_kill;
$node->stop;
done_testing();
