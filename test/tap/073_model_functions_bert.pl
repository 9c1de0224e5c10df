# A local model registered from SQL: create_model downloads the tiny BERT fixture from the fixture
# hub and validates it, encode_text and encode_text_batch equal the transformers reference, pooled
# over the attention mask, and a text's vector is the same alone as in a batch of mixed lengths.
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

# The reference's batch of mixed lengths, its shorter texts padded: the padding takes no part.
my $mixed = $reference->{batches}{mixed};
my $array = 'ARRAY[' . join(', ', map { "\$t\$$_\$t\$" } @$mixed) . ']';
my @rows = split /\n/, $node->safe_psql('postgres',
	"SELECT array_to_string(v, ' ') FROM ovra.encode_text_batch('b', $array) WITH ORDINALITY r(v, i) ORDER BY i");
is(scalar @rows, scalar @$mixed, 'a vector for every text of the batch');
$worst = 0;
for my $r (0 .. $#rows) {
	my @v = split / /, $rows[$r];
	my $want = $reference->{models}{'ovra-fixtures/bert-tiny'}{mixed}[$r];
	for my $k (0 .. $#$want) { my $d = abs(($v[$k] // 0) - $want->[$k]); $worst = $d if $d > $worst; }
}
cmp_ok($worst, '<=', 1e-4, 'the batch equals the reference, pooled over the attention mask');

my ($count, $widths, $apart) = alone_and_in_a_batch($node, 'b');
is("$count|$widths", '3|t', 'texts of mixed lengths, alone and in a batch');
cmp_ok($apart, '<', 1e-5, 'give the same vectors');

$node->stop;
$hub->kill_kill;
done_testing();
