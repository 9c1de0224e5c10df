# ggml inside the server: the postmaster keeps one thread, every thread that graphs on the pool and
# on the backend thread leave behind blocks all signals, a cancel stops a graph midway, and ggml's
# own lines reach the server log only when llama.cpp's logs are enabled.
use strict;
use warnings FATAL => 'all';
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = preloaded_cluster('local');

sub postmaster_threads
{
	my ($n) = @_;
	my ($pid) = slurp_file($n->data_dir . '/postmaster.pid') =~ /^(\d+)/;
	my ($threads) = slurp_file("/proc/$pid/status") =~ /^Threads:\s+(\d+)/m;
	return $threads;
}

my $report = $node->safe_psql('postgres', q{
	SELECT ovra_test.ggml_graph(true, 3) = ovra_test.ggml_graph(false, 3);
	SELECT ovra_test.ggml_graph(false, 5) = ovra_test.ggml_graph(true, 5);
	SELECT r->'unblocked', (r->>'threads')::int > 1 FROM ovra_test.thread_signal_report() r;
});
is($report, "t\nt\n[]|t", 'graphs agree on both threads, and every other thread blocks all signals');
is(postmaster_threads($node), 1, 'the postmaster still has one thread');

# A graph far longer than the statement's limit ends with the server's own cancel, on either
# thread, and the session goes on.
for my $pool ('true', 'false')
{
	my ($ret, $out, $err) = $node->psql('postgres', qq{
		SET statement_timeout = '300ms';
		SELECT ovra_test.ggml_graph($pool, 100000);
	});
	like($err, qr/canceling statement due to statement timeout/, "a cancel stops the graph (pool: $pool)");
	is($node->safe_psql('postgres', 'SELECT ovra_test.ggml_graph(' . $pool . ', 1) IS NOT NULL'),
		't', "the next graph runs (pool: $pool)");
}

my $log = slurp_file($node->logfile);
# ggml's lines carry no log-line prefix of the server; statements naming ggml_graph do not count.
unlike($log, qr/^(?:load_backend|ggml)/m, 'with llama.cpp logs off, no ggml line in the server log');

# The same with the logs on shows ggml's loading line: the check above looks at the right place.
my $loud = preloaded_cluster('loud', conf => "ovra.enable_llamacpp_logs = on\n");
$loud->safe_psql('postgres', 'SELECT ovra_test.ggml_graph(false, 1)');
like(slurp_file($loud->logfile), qr/load_backend: loaded CPU backend/, 'with the logs on, ggml says what it loaded');

$node->stop;
$loud->stop;
done_testing();
