# A KnowledgeBase pipeline whose model is llama-server in embeddings mode on the tiny GGUF model:
# creation asks the server for the width, makes the vector table of that width with its "vdx_"
# index, and registers the knowledge base.
use strict;
use warnings FATAL => 'all';
use HTTP::Tiny;
use JSON::PP;
use OvraCluster;
use TinyLlamaServer;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = preloaded_cluster('pipeline_create_llama', conf => "ovra.egress_allowlist = '127.0.0.1'\n");
my ($server, $base) = tiny_llama_server('--embeddings', '--pooling', 'mean', '-c', '2048', '-np', '2', '-t', '2');
my $url = "$base/v1/embeddings";
my $http = HTTP::Tiny->new(timeout => 60);
my $answer = $http->post($url, { content => encode_json({ input => 'width', model => 'tiny' }),
	headers => { 'Content-Type' => 'application/json' } });
die "POST $url: $answer->{status}" unless $answer->{success};
my $width = scalar @{ decode_json($answer->{content})->{data}[0]{embedding} };

$node->safe_psql('postgres', qq{
	SELECT ovra.create_model('e', 'embeddings', '{"url": "$url", "model": "tiny"}');
	CREATE TABLE docs (id int PRIMARY KEY, body text);
});
my ($ret, $out, $err) = $node->psql('postgres', q{
	SELECT * FROM ovra.create_pipeline('kb', 'docs', 'ChunkText', 'id', 'body',
	  step_1_options => '{"desired_length": 50}', step_2 => 'KnowledgeBase',
	  step_2_options => ovra.knowledge_base_config('e', 'Text', 'Cosine'))}, on_error_stop => 0);
is($ret, 0, 'the pipeline is created') or diag($err);
is($out, 'kb|Table|public|pipeline_kb|source_id|value', 'into its vector table');
like($err, qr/INFO:  Created knowledge base "public\.pipeline_kb" for pipeline "kb"/, 'registering its knowledge base');
is($node->safe_psql('postgres',
	q{SELECT format_type(atttypid, atttypmod) FROM pg_attribute WHERE attrelid = 'public.pipeline_kb'::regclass AND attname = 'value'}),
	"vector($width)", "the vector column has the server's width");
like($node->safe_psql('postgres', q{SELECT indexdef FROM pg_indexes WHERE indexname = 'vdx_pipeline_kb'}),
	qr/USING hnsw \(value (public\.)?vector_cosine_ops\)/, 'with its vdx_ index of the distance operator');
is($node->safe_psql('postgres',
	q{SELECT model_name || ' ' || distance_operator FROM ovra.knowledge_base_registry WHERE name = 'public.pipeline_kb'}),
	'e Cosine', 'the knowledge base names the model and the operator');

$server->kill_kill;
$node->stop;
done_testing();
