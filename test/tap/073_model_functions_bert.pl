# A local model registered from SQL: create_model downloads the tiny BERT fixture from the fixture
# hub and validates it, and encode_text equals the transformers reference.
use strict;
use warnings FATAL => 'all';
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

open(my $fh, '<', "$ENV{OVRA_LOCAL_FIXTURES}/reference/bert_embed.json") or die;
my $reference = decode_json(do { local $/; <$fh> });
close($fh);
my $text = $reference->{batches}{single}[0];
my $expected = $reference->{models}{'ovra-fixtures/bert-tiny'}{single}[0];

my $node = preloaded_cluster('model_functions_bert', conf => "ovra.egress_allowlist = '127.0.0.1'\n");
$node->stop;
{
	local $ENV{HF_ENDPOINT} = "http://127.0.0.1:$port";
	local $ENV{TMPDIR} = $tmp;
	$node->start;
}

my ($ret, $stdout, $stderr) = $node->psql('postgres', qq{
SELECT ovra.create_model('b', 'bert_local', '{"model": "ovra-fixtures/bert-tiny", "revision": "main"}');
SELECT ovra.get_default_model_cache_dir();
SELECT x FROM unnest(ovra.encode_text('b', \$t\$$text\$t\$)) x;
}, on_error_stop => 0);
unlike($stderr, qr/ERROR/, 'the model is created, validated and used');
like($stderr, qr{NOTICE:  \[hf\] downloading http://127\.0\.0\.1:$port/ovra-fixtures/bert-tiny/resolve/main/},
	'its files come from the hub');
my ($name, $cache_dir, @got) = split /\n/, $stdout;
is($name, 'b', 'create_model returns the name');
is($cache_dir, "$tmp/.cache/huggingface/hub", 'the default cache is under the server\'s TMPDIR');
is(scalar @got, scalar @$expected, 'a vector of the hidden size');
my $worst = 0;
for my $k (0 .. $#got) { my $d = abs($got[$k] - ($expected->[$k] // 0)); $worst = $d if $d > $worst; }
cmp_ok($worst, '<=', 1e-4, 'equal to the transformers reference');

$node->stop;
$hub->kill_kill;
done_testing();
