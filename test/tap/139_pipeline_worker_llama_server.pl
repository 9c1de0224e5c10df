# llama-server as the model of a Background pipeline: the stored vectors are its answers.
use strict;
use warnings FATAL => 'all';
use OvraCluster;
use PostgreSQL::Test::Utils;
use TinyLlamaServer;
use Test::More;
use JSON::PP;
use HTTP::Tiny;

my $node = preloaded_cluster('pipeline_worker_llama_server',
	conf => "ovra.bgworker_idle_wait_ms = 200\nlog_min_messages = debug1\nrestart_after_crash = on\n");

# --- llama-server as a Background pipeline's model ----------------------------------------------------
my ($server, $llama) = tiny_llama_server('--embeddings', '--pooling', 'mean', '-c', '2048', '-np', '2', '-t', '2');
# Not named like a preset of schema ovra, which the pipelines' model path reaches first.
$node->safe_psql('postgres', qq{SELECT ovra.create_model('tiny_served', 'embeddings', '{"url": "$llama/v1/embeddings", "model": "tiny"}')});
my ($l, $l_name) = background_pipeline($node, 'postgres', 'lsrc', options => q{'{"model": "tiny_served", "data_format": "Text"}'});
my @texts = ('the server is to load the model', 'a query', 'hi there', 'tensor graph in the hub cache');
$node->safe_psql('postgres', 'INSERT INTO lsrc VALUES ' . join(', ', map { "($_, '$texts[$_ - 1]')" } 1 .. @texts));
$node->poll_query_until('postgres', 'SELECT count(*) = ' . scalar(@texts) . ' FROM public.pipeline_lsrc') or die 'llama never embedded';
my $http = HTTP::Tiny->new(timeout => 60);
my $worst = 0;
for my $i (1 .. @texts)
{
	my $answer = $http->post("$llama/v1/embeddings",
		{ headers => { 'content-type' => 'application/json' }, content => encode_json({ input => $texts[$i - 1], model => 'tiny' }) });
	my $want = decode_json($answer->{content})->{data}[0]{embedding};
	my @got = split /,/, $node->safe_psql('postgres', "SELECT trim(both '[]' FROM value::text) FROM public.pipeline_lsrc WHERE source_id = '$i'");
	for my $j (0 .. $#$want) { my $d = abs($got[$j] - $want->[$j]); $worst = $d if $d > $worst; }
}
cmp_ok($worst, '<=', 1e-5, "the stored vectors are llama-server's answers (largest difference $worst)");
$server->kill_kill;

$node->stop;
done_testing();
