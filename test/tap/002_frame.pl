# The extension frame in running clusters: what a preloaded load logs and registers, a load in a
# backend, upgrade and single-user mode, the shared allow-list setting, thread names of the CPU
# pool, and the crypto provider beside the server's own md5().
use strict;
use warnings FATAL => 'all';
use OvraCluster;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use IPC::Run;
use Test::More;

sub count_in_log
{
	my ($node, $pattern) = @_;
	my @hits = slurp_file($node->logfile) =~ /$pattern/g;
	return scalar @hits;
}

sub postmaster_threads
{
	my ($node) = @_;
	my ($pid) = slurp_file($node->data_dir . '/postmaster.pid') =~ /^(\d+)/;
	my ($threads) = slurp_file("/proc/$pid/status") =~ /^Threads:\s+(\d+)/m;
	return $threads;
}

my $root_count = q{SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'ovra root bgworker'};

# --- preloaded -------------------------------------------------------------------------------------
my $node = preloaded_cluster('preloaded', conf => qq{
log_min_messages = debug1
torvane.egress_allowlist = 'conf.example'
});

ok($node->poll_query_until('postgres', $root_count, '1'), 'root worker listed in pg_stat_activity');
is($node->safe_psql('postgres',
		q{SELECT wait_event_type FROM pg_stat_activity WHERE backend_type = 'ovra root bgworker'}),
	'Extension', 'root worker waits on its latch');
for (1 .. 3) { $node->safe_psql('postgres', 'SELECT 1') }
is(count_in_log($node, qr/LOG:  initializing OVRA extension/), 1, 'initialised once, in the postmaster');
ok($node->log_contains('ovra bgworker init complete'), 'root worker registered');
ok($node->log_contains('LOG:  successfully installed crypto provider'), 'crypto provider installed');
is(count_in_log($node, qr/configured local model thread limit/), 0, 'the postmaster only stores the budgets');
is(postmaster_threads($node), 1, 'postmaster has one thread');
is($node->safe_psql('postgres', q{SELECT md5('a')}), '0cc175b9c0f1b6a831c399e269772661', 'md5() still works');

# The shared setting given as a placeholder in the configuration is defined here and keeps its value.
is($node->safe_psql('postgres', 'SHOW torvane.egress_allowlist'), 'conf.example', 'placeholder value kept');
like($node->safe_psql('postgres', q{SELECT short_desc FROM pg_settings WHERE name = 'torvane.egress_allowlist'}),
	qr/^Shared Torvane extension egress allowlist/, 'defined by ovra');
is($node->safe_psql('postgres', q{SELECT ovra_test.egress_check('https://other.example/')}),
	'egress to host "other.example" is not permitted by torvane.egress_allowlist', 'configured list installed');

# A budget of 3 in a backend: its pool threads are ovra-worker-0..2, and the change is logged.
my $session = $node->background_psql('postgres');
my $pid = $session->query_safe('SELECT pg_backend_pid()');
$session->query_safe('SET ovra.max_threads = 3');
is($session->query_safe('SELECT ovra_test.pool_size()'), '3', 'pool of three');
my @names = sort map { my $n = slurp_file($_); chomp $n; $n } glob("/proc/$pid/task/*/comm");
is_deeply(\@names, [ 'ovra-worker-0', 'ovra-worker-1', 'ovra-worker-2', 'postgres' ],
	'backend threads: the main one and the pool');
$session->quit;
ok($node->log_contains('LOG:  OVRA: configured local model thread limit to 3 threads'), 'budget logged');

# The root worker stops cleanly on SIGTERM.
$node->safe_psql('postgres',
	q{SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE backend_type = 'ovra root bgworker'});
ok($node->poll_query_until('postgres', $root_count, '0'), 'root worker stopped on SIGTERM');

# Upgrade mode: the library loads but registers no worker.
$node->stop;
my $log_offset = -s $node->logfile;
command_ok([ 'pg_ctl', '-D', $node->data_dir, '-l', $node->logfile, '-o', '-b', '-w', 'start' ],
	'start in upgrade mode');
$node->safe_psql('postgres', 'SELECT 1');
ok($node->log_contains('ovra bgworker_load called during PG upgrade, aborting bgworker startup', $log_offset),
	'upgrade line logged');
ok($node->log_contains('successfully installed crypto provider', $log_offset), 'initialisation went on');
is($node->safe_psql('postgres', $root_count), '0', 'no root worker in upgrade mode');
command_ok([ 'pg_ctl', '-D', $node->data_dir, '-m', 'fast', '-w', 'stop' ], 'stop upgrade mode');

# Single-user mode: the library loads into the one backend, which registers no worker.
my ($single_out, $single_err) = ('', '');
IPC::Run::run([ 'postgres', '--single', '-D', $node->data_dir, 'postgres' ],
	'<', \"SELECT 1;\n", '>', \$single_out, '2>', \$single_err);
like($single_err, qr/ovra bgworker_load called outside of postmaster process, aborting bgworker startup/,
	'single-user mode: no registration');

# --- loaded in a backend ---------------------------------------------------------------------------
my $plain = PostgreSQL::Test::Cluster->new('plain');
$plain->init;
$plain->append_conf('postgresql.conf', "log_min_messages = debug1\n");
$plain->start;
is(count_in_log($plain, qr/initializing OVRA extension/), 0, 'nothing loaded at start');
$plain->safe_psql('postgres', q{LOAD 'ovra'});
ok($plain->log_contains('LOG:  initializing OVRA extension'), 'initialised in the backend');
ok($plain->log_contains('ovra bgworker_load called outside of postmaster process, aborting bgworker startup'),
	'no registration outside the postmaster');
ok($plain->log_contains('LOG:  OVRA: configured local model thread limit to \d+ threads'), 'CPU budget applied');
ok($plain->log_contains('LOG:  OVRA: configured IO thread limit to 0'), 'I/O budget applied');
is($plain->safe_psql('postgres', $root_count), '0', 'no root worker');
# Loaded by a statement whose memory is gone at its end: the descriptions are still whole.
is($plain->safe_psql('postgres', q{LOAD 'ovra';
		SELECT string_agg(right(extra_desc, 50), ' | ' ORDER BY name) FROM pg_settings
		 WHERE name IN ('ovra.max_threads', 'ovra.max_io_threads')}),
	'propagates to all backends and background workers. | propagates to all backends and background workers.',
	'long descriptions outlive the loading statement');
$plain->stop;

# --- the shared setting defined first by a sibling extension ---------------------------------------
my $sibling = PostgreSQL::Test::Cluster->new('sibling');
$sibling->init;
$sibling->append_conf('postgresql.conf', qq{
shared_preload_libraries = 'ovra_test_torvane, ovra'
torvane.egress_allowlist = 'sibling.example'
});
$sibling->start;
$sibling->safe_psql('postgres', 'CREATE EXTENSION ovra_test CASCADE');
is($sibling->safe_psql('postgres', 'SHOW torvane.egress_allowlist'), 'sibling.example', 'value kept');
is($sibling->safe_psql('postgres', q{SELECT short_desc FROM pg_settings WHERE name = 'torvane.egress_allowlist'}),
	'Defined by the sibling extension.', 'left to the sibling');
is($sibling->safe_psql('postgres',
		q{SELECT ovra_test.egress_check('https://sibling.example/') IS NULL,
		         ovra_test.egress_check('https://other.example/')}),
	't|egress to host "other.example" is not permitted by torvane.egress_allowlist',
	'read by name without its assign hook');
is($sibling->safe_psql('postgres',
		q{SET torvane.egress_allowlist = 'changed.example'; SELECT ovra_test.refresh_egress();
		  SELECT ovra_test.egress_check('https://changed.example/') IS NULL}),
	"\nt", 'a change is seen at the next refresh');
$sibling->stop;

done_testing();
