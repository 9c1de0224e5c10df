# GGUF embeddings from SQL: with llama.cpp's logs off, loading a model and encoding prints nothing of
# llama.cpp or ggml into the server log; with them on, their lines appear. A 40 MB text fails its
# batch and the backend goes on; a text's vector is the same alone as in a batch.
use strict;
use warnings FATAL => 'all';
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $gguf = "$ENV{OVRA_LOCAL_FIXTURES}/hub/ovra-gguf";
my $options = qq('{"local_path": "$gguf/bert-tiny/main/bert-tiny.gguf", "n_ctx": 64}');
my $encode = "SELECT jsonb_array_length(v), jsonb_array_length(v->0) "
  . "FROM ovra_test.model_encode_text('llamacpp_embeddings', $options, ARRAY['the model loads', 'a query']) v";

# llama.cpp's own lines carry no log-line prefix of the server: "llama_model_loader: ...",
# "print_info: ...", "load_tensors: ...", ggml's "load_backend: ...".
my $foreign = qr/^(?:llama|print_info|load_|ggml|graph_|init|encode|decode|set_)\w*:/m;

my $node = preloaded_cluster('gguf_quiet');
is($node->safe_psql('postgres', $encode), '2|32', 'two vectors of the model width');
unlike(slurp_file($node->logfile), $foreign, 'with llama.cpp logs off, nothing of llama.cpp or ggml is logged');

my ($ret, $stdout, $stderr) = $node->psql('postgres',
	"SELECT ovra_test.model_encode_text('llamacpp_embeddings', $options, ARRAY['short', repeat('model vector ', 3200000)])");
like($stderr, qr/ERROR:  prompt is \d+ tokens but n_ctx is 64; reduce prompt or increase n_ctx at model load/,
	'a 40 MB text fails the batch');
is($node->safe_psql('postgres', $encode), '2|32', 'the backend still encodes');

# Registered from SQL: each text in a context of its own, the same alone as in a batch.
$node->safe_psql('postgres', "SELECT ovra.create_model('gguf', 'llamacpp_embeddings', $options)");
my ($count, $widths, $apart) = alone_and_in_a_batch($node, 'gguf');
is("$count|$widths", '3|t', 'texts of mixed lengths, alone and in a batch');
cmp_ok($apart, '<', 1e-5, 'give the same vectors');

my $loud = preloaded_cluster('gguf_loud', conf => "ovra.enable_llamacpp_logs = on\n");
is($loud->safe_psql('postgres', $encode), '2|32', 'with the logs on, the same vectors');
like(slurp_file($loud->logfile), qr/^llama_model_loader: /m, 'and llama.cpp says what it loaded');

$node->stop;
$loud->stop;
done_testing();
