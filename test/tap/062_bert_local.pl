# The BERT text encoder from SQL against the fixture hub process: the load notices, unit vectors of
# the hidden size, and a text longer than the model's positions failing the batch, not the server.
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

my $node = preloaded_cluster('bert', conf => "ovra.egress_allowlist = '127.0.0.1'\n");
$node->stop;
{
	local $ENV{HF_ENDPOINT} = "http://127.0.0.1:$port";
	$node->start;
}

my $options = qq('{"model": "ovra-fixtures/bert-tiny", "revision": "main", "cache_dir": "$tmp/cache"}');

my ($ret, $stdout, $stderr) = $node->psql('postgres',
	"SET ovra.download_log_level = 'notice';
	 SELECT jsonb_array_length(v), jsonb_array_length(v->0), jsonb_array_length(v->1),
	        round((SELECT sqrt(sum((x::float8)^2)) FROM jsonb_array_elements_text(v->0) x)::numeric, 5),
	        round((SELECT sqrt(sum((x::float8)^2)) FROM jsonb_array_elements_text(v->1) x)::numeric, 5)
	   FROM ovra_test.model_encode_text('bert_local', $options, ARRAY['the model loads', 'a query']) v");
is($ret, 0, 'the batch is encoded') or diag($stderr);
is($stdout, '2|32|32|1.00000|1.00000', 'two unit vectors of the hidden size');
like($stderr, qr/NOTICE:  \[bert_local\] loading ovra-fixtures\/bert-tiny \(rev main\) -> /, 'the loading notice');
like($stderr, qr/NOTICE:  \[bert_local\] mmap model\.safetensors/, 'the mmap notice');

my $long = 'model vector ' x 200;
($ret, $stdout, $stderr) = $node->psql('postgres',
	"SELECT ovra_test.model_encode_text('bert_local', $options, ARRAY['short', '$long'])");
isnt($ret, 0, 'a text over the positions fails the batch');
like($stderr, qr/ERROR:  .*max_position_embeddings/, 'with the tensor error');

# 40 MB of text: refused by the length check after tokenizing, before any graph is sized for it.
($ret, $stdout, $stderr) = $node->psql('postgres',
	"SELECT ovra_test.model_encode_text('bert_local', $options, ARRAY['short', repeat('model vector ', 3200000)])");
like($stderr, qr/ERROR:  sequence length \d+ exceeds max_position_embeddings 64/, 'a 40 MB text fails the batch alone');

($ret, $stdout, $stderr) = $node->psql('postgres',
	"SELECT jsonb_array_length(ovra_test.model_encode_text('bert_local', $options, ARRAY['again'])),
	        ovra_test.model_encode_text('bert_local', $options, ARRAY[]::text[])");
is($stdout, '1|[]', 'the backend still encodes, and an empty batch is an empty list') or diag($stderr);

$node->stop;
$hub->kill_kill;
done_testing();
