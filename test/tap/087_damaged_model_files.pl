# Damaged local model files from SQL, as a member of ovra_users: a "config.json" with a negative
# normalisation epsilon (BERT, T5, Llama), and weights holding a tensor of no elements whose other
# sizes overflow the tensor framework's counts. The tensor framework ends the process on each, and
# with it every session of the server; here each create_model fails with an error and the server,
# its checkpointer included, goes on as it was.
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

my $node = preloaded_cluster('damaged_model_files', conf => "ovra.egress_allowlist = '127.0.0.1'\n");
$node->stop;
{
	local $ENV{HF_ENDPOINT} = "http://127.0.0.1:$port";
	local $ENV{TMPDIR} = $tmp;
	$node->start;
}
$node->safe_psql('postgres', 'CREATE ROLE member IN ROLE ovra_users; GRANT CREATE ON SCHEMA public TO member');
my $checkpointer = $node->safe_psql('postgres', "SELECT pid FROM pg_stat_activity WHERE backend_type = 'checkpointer'");

my @cases = (
	[ 'bert_local', 'ovra-damaged/bert-negative-eps', qr/ERROR:  Failed to create model: layer_norm_eps -1e-12 is not a finite number >= 0/ ],
	[ 't5_local', 'ovra-damaged/t5-negative-eps', qr/ERROR:  Failed to create model: layer_norm_epsilon -1e-06 is not a finite number >= 0/ ],
	[ 'llama_instruct_local', 'ovra-damaged/llama-negative-eps', qr/ERROR:  Failed to create model: rms_norm_eps -1e-05 is not a finite number >= 0/ ],
	[ 'bert_local', 'ovra-damaged/zero-dim-overflow', qr/ERROR:  Failed to create model: safetensors file .*: size of tensor t overflows/ ],
);
my $n = 0;
for my $case (@cases) {
	my ($provider, $repo, $error) = @$case;
	$n++;
	my ($ret, $stdout, $stderr) = $node->psql('postgres', qq{
		SET ROLE member;
		SELECT ovra.create_model('damaged_$n', '$provider', '{"model": "$repo", "revision": "main"}');
	});
	like($stderr, $error, "$repo: create_model fails with its error");
	unlike($stderr, qr/server closed the connection/, "$repo: the session lives on");
	is($node->safe_psql('postgres', "SELECT count(*) FROM ovra.models WHERE name = 'damaged_$n'"), '0',
		"$repo: no model is registered");
}

is($node->safe_psql('postgres', "SELECT pid FROM pg_stat_activity WHERE backend_type = 'checkpointer'"),
	$checkpointer, 'the checkpointer was not restarted');
unlike(slurp_file($node->logfile), qr/terminated by signal|was terminated/, 'no server process ended');

$node->stop;
$hub->kill_kill;
done_testing();
