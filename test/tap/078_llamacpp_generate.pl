# GGUF generation from SQL on the CPU pool: greedy text, the tool path with a built-in template name
# (its notice reaches the client once for a batch of two prompts), a cancel midway, and a 40 MB
# prompt refused while the backend goes on.
use strict;
use warnings FATAL => 'all';
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $gguf = "$ENV{OVRA_LOCAL_FIXTURES}/hub/ovra-gguf";
my $tiny = qq('{"local_path": "$gguf/llama-tiny/main/llama-tiny.gguf", "n_ctx": 128, "chat_template": "chatml"}');
my $tools = qq('{"local_path": "$gguf/llama-tiny-tools/main/llama-tiny-tools.gguf", "n_ctx": 1024, "chat_template": "chatml"}');
my $greedy = "SELECT ovra_test.model_generate('llamacpp_generate', $tiny, ARRAY['hello', 'hello'], "
  . "'{\"temperature\": 0, \"max_tokens\": 8}') r";

my $node = preloaded_cluster('gguf_generate');
is($node->safe_psql('postgres', "SELECT r->>0 = r->>1 AND length(r->>0) > 0 FROM ($greedy) s"), 't',
	'greedy generation gives the same text twice');

my $tool = '{"type": "function", "function": {"name": "get_weather", "parameters": {"type": "object"}}}';
my ($ret, $stdout, $stderr) = $node->psql('postgres',
	"SELECT jsonb_array_length(ovra_test.model_generate_tooled('llamacpp_generate', $tools, "
	  . "'[{\"prompt\": \"weather?\", \"tools\": [$tool]}, {\"prompt\": \"again\", \"tools\": [$tool]}]', "
	  . "'{\"temperature\": 0, \"max_tokens\": 8}'))");
is($stdout, '2', 'two tooled replies');
my @notices = $stderr =~ /tools path ignores built-in-name chat_template override/g;
is(scalar @notices, 1, 'the built-in-name notice reaches the client once') or diag($stderr);

($ret, $stdout, $stderr) = $node->psql('postgres',
	"SELECT ovra_test.model_generate('llamacpp_generate', $tiny, ARRAY['short', repeat('model vector ', 3200000)], '{\"temperature\": 0}')");
like($stderr, qr/ERROR:  prompt is \d+ tokens but n_ctx is 128/, 'a 40 MB prompt is refused');

($ret, $stdout, $stderr) = $node->psql('postgres',
	"SET statement_timeout = '50ms'; SELECT ovra_test.model_generate('llamacpp_generate', "
	  . qq('{"local_path": "$gguf/llama-tiny-tools/main/llama-tiny-tools.gguf", "n_ctx": 1024, "chat_template": "chatml"}', )
	  . "ARRAY(SELECT 'hello' FROM generate_series(1, 200)), '{\"temperature\": 0, \"max_tokens\": 1000}')");
like($stderr, qr/ERROR:  .*(cancel|aborted)/, 'a statement timeout stops generation') or diag($stderr);
like($node->safe_psql('postgres', "SELECT length(r->>0) > 0 FROM ($greedy) s"), qr/^t$/, 'the backend still generates');

$node->stop;
done_testing();
