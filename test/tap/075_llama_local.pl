# The Llama generator from SQL against the fixture hub process: the load notices, the greedy answer
# transformers gives, tools refused by the plain call and wrapped by the tool-calling one, and a
# prompt far past the model's positions failing the call, not the backend.
use strict;
use warnings FATAL => 'all';
use Encode qw(encode);
use IPC::Run qw(start pump timeout);
use JSON::PP;
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $tmp = PostgreSQL::Test::Utils::tempdir;
my ($in, $out, $err) = ('', '', '');
my $hub = start [ $ENV{OVRA_FIXTURE_HUB}, "$ENV{OVRA_LOCAL_FIXTURES}/hub" ], \$in, \$out, \$err, timeout(60);
pump $hub until $out =~ /^(\d+)\n/;
my $port = $1;

my $node = preloaded_cluster('llama', conf => "ovra.egress_allowlist = '127.0.0.1'\n");
$node->stop;
{
	local $ENV{HF_ENDPOINT} = "http://127.0.0.1:$port";
	$node->start;
}

my $ref = decode_json(slurp_file("$ENV{OVRA_LOCAL_FIXTURES}/reference/llama_generate.json"));
my $case = $ref->{models}{'ovra-fixtures/llama2-tiny'}[0];
my $options = qq('{"model": "ovra-fixtures/llama2-tiny", "revision": "main", "cache_dir": "$tmp/cache"}');
my $greedy = q('{"temperature": 0, "repeat_penalty": 1.0, "max_tokens": 32}');

my ($ret, $stdout, $stderr) = $node->psql('postgres',
	"SET ovra.download_log_level = 'notice';
	 SELECT v->>0 FROM ovra_test.model_generate('llama_instruct_local', $options, ARRAY['$case->{prompt}'], $greedy) v");
is($ret, 0, 'the prompt is answered') or diag($stderr);
is($stdout, encode('UTF-8', $case->{greedy_answer}), 'with the greedy answer of transformers');
like($stderr, qr/NOTICE:  \[llama_instruct_local\] loading ovra-fixtures\/llama2-tiny \(rev main\) -> /,
	'the loading notice');
like($stderr, qr/NOTICE:  \[llama_instruct_local\] mmap model\.safetensors/, 'the mmap notice');

my $tools = q('[{"type": "function", "function": {"name": "lookup", "parameters": {"type": "object"}}}]');
($ret, $stdout, $stderr) = $node->psql('postgres',
	"SELECT ovra_test.model_generate('llama_instruct_local', $options, ARRAY['hi'],
	        jsonb_build_object('tools', ${tools}::jsonb))");
like($stderr, qr/provider 'llama_instruct_local' does not support tools/, 'the plain call refuses tools');
($ret, $stdout, $stderr) = $node->psql('postgres',
	"SELECT jsonb_array_length(ovra_test.model_generate_tooled('llama_instruct_local', $options,
	        jsonb_build_array(jsonb_build_object('prompt', 'hi', 'tools', ${tools}::jsonb)),
	        '{\"temperature\": 0, \"max_tokens\": 4}'))");
# The wrapper's tool instructions alone pass the tiny model's 128 positions: reaching that check
# shows the call went to the model rather than being refused.
like($stderr, qr/ERROR:  sequence length \d+ exceeds max_position_embeddings 128/,
	'the tool-calling call reaches the model through the prompt wrapper');

# 40 MB of prompt: it fails (cancelled by the timeout while tokenising, or refused for its length
# before any step) and the backend still answers.
($ret, $stdout, $stderr) = $node->psql('postgres',
	"SET statement_timeout = '20s';
	 SELECT ovra_test.model_generate('llama_instruct_local', $options, ARRAY[repeat('model vector ', 3200000)])");
isnt($ret, 0, 'a 40 MB prompt fails');
like($stderr, qr/ERROR:  .*(max_position_embeddings|cancel)/, 'with the length error or the cancel');
($ret, $stdout, $stderr) = $node->psql('postgres',
	"SELECT jsonb_array_length(ovra_test.model_generate('llama_instruct_local', $options, ARRAY['again', 'and again'],
	        '{\"max_tokens\": 2}'))");
is($stdout, '2', 'the backend still generates') or diag($stderr);

$node->stop;
$hub->kill_kill;
done_testing();
