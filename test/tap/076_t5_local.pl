# The T5 adapter from SQL against the fixture hub process: the load notices, unit vectors of
# d_model, the same alone as in a batch, greedy generation with and without settings, the refusal of tools, hostile sizes, and a
# statement timeout that stops an endless generation between tokens.
use strict;
use warnings FATAL => 'all';
use IPC::Run qw(start pump timeout);
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $tmp = PostgreSQL::Test::Utils::tempdir;
my ($in, $out, $err) = ('', '', '');
my $hub = start [ $ENV{OVRA_FIXTURE_HUB}, "$ENV{OVRA_LOCAL_FIXTURES}/hub" ], \$in, \$out, \$err, timeout(60);
pump $hub until $out =~ /^(\d+)\n/;
my $port = $1;

my $node = preloaded_cluster('t5', conf => "ovra.egress_allowlist = '127.0.0.1'\n");
$node->stop;
{
	local $ENV{HF_ENDPOINT} = "http://127.0.0.1:$port";
	$node->start;
}

sub options {
	my ($repo, $extra) = @_;
	$extra //= '';
	return qq('{"model": "ovra-fixtures/$repo", "revision": "main", "cache_dir": "$tmp/cache"$extra}');
}
my $relu = options('t5-relu', ', "max_tokens": 20');

my ($ret, $stdout, $stderr) = $node->psql('postgres',
	"SET ovra.download_log_level = 'notice';
	 SELECT jsonb_array_length(v), jsonb_array_length(v->0), jsonb_array_length(v->1),
	        round((SELECT sqrt(sum((x::float8)^2)) FROM jsonb_array_elements_text(v->0) x)::numeric, 5),
	        round((SELECT sqrt(sum((x::float8)^2)) FROM jsonb_array_elements_text(v->1) x)::numeric, 5)
	   FROM ovra_test.model_encode_text('t5_local', $relu, ARRAY['the model loads', 'a query']) v");
is($ret, 0, 'the batch is encoded') or diag($stderr);
is($stdout, '2|32|32|1.00000|1.00000', 'two unit vectors of d_model');
like($stderr, qr/NOTICE:  \[t5_local\] loading ovra-fixtures\/t5-relu \(rev main\) -> /, 'the loading notice');
like($stderr, qr/NOTICE:  \[t5_local\] mmap model\.safetensors/, 'the mmap notice');

# Registered from SQL: a text's vector is the same alone as in a batch of mixed lengths.
$node->safe_psql('postgres', "SELECT ovra.create_model('t5', 't5_local', $relu)");
my ($count, $widths, $apart) = alone_and_in_a_batch($node, 't5');
is("$count|$widths", '3|t', 'texts of mixed lengths, alone and in a batch');
cmp_ok($apart, '<', 1e-5, 'give the same vectors');

# Greedy: the fixture's relu model answers "tool call" with "in" again and again; max_tokens from
# the options, then from the call, and 0 giving the empty text.
($ret, $stdout, $stderr) = $node->psql('postgres',
	"SELECT ovra_test.model_generate('t5_local', $relu, ARRAY['tool call', 'tool call'], '{\"max_tokens\": 3}'),
	        ovra_test.model_generate('t5_local', $relu, ARRAY['tool call'], '{\"max_tokens\": 0}'),
	        ovra_test.model_generate('t5_local', $relu, ARRAY[]::text[])");
is($ret, 0, 'generation runs') or diag($stderr);
is($stdout, '["in in in", "in in in"]|[""]|[]', 'greedy texts, trimmed; 0 tokens; no prompts');

($ret, $stdout, $stderr) = $node->psql('postgres',
	"SELECT ovra_test.model_generate('t5_local', $relu, ARRAY['x'],
	   '{\"tools\": [{\"type\": \"function\", \"function\": {\"name\": \"f\", \"parameters\": {}}}]}')");
like($stderr, qr/ERROR:  .*provider 't5_local' does not support tools/, 'tools in the call are refused');

# 40 MB of text: refused before a graph is sized for it, and the backend still works after.
($ret, $stdout, $stderr) = $node->psql('postgres',
	"SELECT ovra_test.model_encode_text('t5_local', $relu, ARRAY[repeat('model vector ', 3200000)])");
like($stderr, qr/ERROR:  a sequence of \d+ tokens is too long for the attention scores/, 'a 40 MB text fails alone');

# The default max_tokens of 16384 on a model that never says its end: the timeout stops it.
my $endless = options('t5-relu');
($ret, $stdout, $stderr) = $node->psql('postgres',
	"SET statement_timeout = '1500ms';
	 SELECT ovra_test.model_generate('t5_local', $endless, ARRAY['Tensor text is?'])");
like($stderr, qr/canceling statement due to statement timeout|computation canceled/, 'a timeout stops generation');

($ret, $stdout, $stderr) = $node->psql('postgres',
	"SELECT jsonb_array_length(ovra_test.model_encode_text('t5_local', $relu, ARRAY['again'])),
	        ovra_test.model_generate('t5_local', $relu, ARRAY['tool call'], '{\"max_tokens\": 1}')");
is($stdout, '1|["in"]', 'the backend still encodes and generates') or diag($stderr);

$node->stop;
$hub->kill_kill;
done_testing();
