# A cancel or a statement timeout in the middle of a GGUF probe, from SQL as a member of ovra_users:
# the probe's sandbox process is killed at once, the statement ends with the cancel's own error, no
# verdict is kept for the file (a cancel says nothing of it), and the server goes on. The file is
# the tiny llama model with 40,000 more tensors, which llama.cpp's loader takes many seconds to walk.
use strict;
use warnings FATAL => 'all';
use IPC::Run qw(start pump timeout);
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;
use Time::HiRes qw(time);

my $fixtures = "$ENV{OVRA_TEST_OUT}/tap/110_gguf_probe_cancel/fixtures";
system('python3', $ENV{OVRA_HOSTILE_FIXTURES}, $fixtures) == 0 or die 'the hostile fixtures could not be written';
my $tmp = PostgreSQL::Test::Utils::tempdir;
chmod 0777, $tmp;

my ($in, $out, $err) = ('', '', '');
my $hub = start [ $ENV{OVRA_FIXTURE_HUB}, "$fixtures/hub" ], \$in, \$out, \$err, timeout(60);
pump $hub until $out =~ /^(\d+)\n/;
my $port = $1;

my $node = preloaded_cluster('gguf_probe_cancel', extension => 'ovra', conf => "ovra.egress_allowlist = '127.0.0.1'\n");
$node->stop;
{
	local $ENV{HF_ENDPOINT} = "http://127.0.0.1:$port";
	local $ENV{TMPDIR} = $tmp;
	$node->start;
}
$node->safe_psql('postgres', 'CREATE ROLE member IN ROLE ovra_users; GRANT CREATE ON SCHEMA public TO member');
my $checkpointer = $node->safe_psql('postgres', "SELECT pid FROM pg_stat_activity WHERE backend_type = 'checkpointer'");

# The processes the backend started, by their parent.
sub children_of {
	my ($pid) = @_;
	my @kids;
	opendir(my $d, '/proc') or die $!;
	for my $p (grep { /^\d+$/ } readdir($d)) {
		open(my $f, '<', "/proc/$p/stat") or next;
		my $stat = <$f>;
		push @kids, $p if $stat && $stat =~ /^\d+ \(.*\) \S (\d+) / && $1 == $pid;
	}
	return @kids;
}

my $gguf = q('{"model": "ovra-hostile/many-tensors", "model_file": "many-tensors.gguf", "revision": "main"}');
# name, what the session sets first, how the statement is ended (undef: by its own timeout), its error
my @cases = (
	[ 'a cancel', 'SET statement_timeout = 0', 'cancel', qr/canceling statement due to user request/ ],
	[ 'a statement timeout', "SET statement_timeout = '3s'", undef, qr/canceling statement due to statement timeout/ ],
);
for my $case (@cases) {
	my ($name, $setup, $how, $error) = @$case;
	my $s = $node->background_psql('postgres', on_error_stop => 0);
	my $pid = $s->query_safe('SELECT pg_backend_pid()');
	$s->query_safe('SET ROLE member');
	$s->query_safe($setup);
	$s->query_until(qr/start/, "\\echo start\nSELECT ovra.create_model('many', 'llamacpp_embeddings', $gguf);\n");
	# The download comes first: wait for the probe's process.
	my @probe;
	for (1 .. 600) {
		last if @probe = children_of($pid);
		select(undef, undef, undef, 0.05);
	}
	ok(scalar @probe, "$name: the probe runs in a process of its own");
	my $asked = time;
	$node->safe_psql('postgres', "SELECT pg_cancel_backend($pid)") if defined $how;
	$s->query('SELECT 1');
	my $took = time - $asked;
	like($s->{stderr}, $error, "$name: ends the statement with its own error");
	unlike($s->{stderr}, qr/probe was canceled|failed to load/, "$name: and not with a failure of the file");
	is(scalar(children_of($pid)), 0, "$name: the probe's process is gone");
	ok(!kill(0, $_), "$name: and reaped") for @probe;
	# A generous bound, far below the probe's own time: the kill does not wait for the probe to end.
	cmp_ok($took, '<', 5, "$name: the statement ended soon after its end was asked for");
	$s->quit;
}
is(scalar(() = glob("$tmp/.cache/huggingface/hub/*/snapshots/main/many-tensors.gguf.ovra-probe")), 0,
	'no verdict was kept for the file');

is($node->safe_psql('postgres', "SELECT pid FROM pg_stat_activity WHERE backend_type = 'checkpointer'"),
	$checkpointer, 'the checkpointer was not restarted');
unlike(slurp_file($node->logfile), qr/terminated by signal|was terminated/, 'no server process ended');

$node->stop;
$hub->kill_kill;
done_testing();
