# The pipeline worker killed: a busy worker killed with SIGKILL loses nothing and duplicates
# nothing, and after the postmaster is killed and started again the backlog drains.
use strict;
use warnings FATAL => 'all';
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = preloaded_cluster('pipeline_worker_kills',
	conf => "ovra.bgworker_idle_wait_ms = 200\nlog_min_messages = debug1\nrestart_after_crash = on\n");

# --- SIGKILL of a busy worker --------------------------------------------------------------------------
my ($k, $k_name) = background_pipeline($node, 'postgres', 'killed', batch => 50);
my $k_pid = waiting_worker_pid($node, $k_name);
$node->safe_psql('postgres', q{INSERT INTO killed SELECT i, 'row ' || i FROM generate_series(1, 20000) i});
$node->poll_query_until('postgres', q{SELECT count(*) > 0 FROM public.pipeline_killed}) or die 'never started';
expect_kill($k_pid);
my $log = -s $node->logfile;
kill 'KILL', $k_pid;
$node->wait_for_log(qr/all server processes terminated; reinitializing/, $log);
$node->poll_query_until('postgres', "SELECT count(*) = 0 FROM public.ovra_pipeline_state_$k") or die 'the queue never emptied after the crash';
is($node->safe_psql('postgres', q{SELECT count(*), count(DISTINCT source_id) FROM public.pipeline_killed}), '20000|20000',
	'after recovery each source row has exactly one vector row');

# --- the postmaster killed: after a new start the backlog drains ---------------------------------
$node->safe_psql('postgres', q{INSERT INTO killed SELECT i, 'row ' || i FROM generate_series(20001, 40000) i});
my @processes = split /\n/, $node->safe_psql('postgres', 'SELECT pid FROM pg_stat_activity WHERE pid <> pg_backend_pid()');
$node->kill9;
# Its processes end on their own once they notice; the next start needs them gone.
for my $pid (@processes)
{
	my $deadline = time() + $PostgreSQL::Test::Utils::timeout_default;
	select(undef, undef, undef, 0.1) while kill(0, $pid) && time() < $deadline;
}
my $deadline = time() + $PostgreSQL::Test::Utils::timeout_default;
select(undef, undef, undef, 0.2) until $node->start(fail_ok => 1) || time() > $deadline;
$node->poll_query_until('postgres', q{SELECT count(*) = 40000 FROM public.pipeline_killed}) or die 'the backlog never drained';
pass('after the postmaster was killed and started again the backlog drains');

$node->stop;
done_testing();
