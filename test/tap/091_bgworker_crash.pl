# After a crash the tree comes back: a root killed with SIGKILL takes the server through its crash
# restart, and a postmaster killed with SIGKILL leaves workers that end on their own; either way
# the root and the dispatchers run again.
use strict;
use warnings FATAL => 'all';
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = preloaded_cluster('crash',
	conf => "ovra.bgworker_idle_wait_ms = 200\nlog_min_messages = debug1\nrestart_after_crash = on\n");
$node->safe_psql('postgres', 'CREATE DATABASE other');
$node->safe_psql('other', 'CREATE EXTENSION ovra CASCADE');
my @dispatchers = map { "ovra dispatcher db_oid($_)" }
  split /\n/, $node->safe_psql('postgres', q{SELECT oid FROM pg_database WHERE datname IN ('postgres', 'other')});

# The pids of the root and the dispatchers once all of them wait.
sub tree
{
	return map { waiting_worker_pid($node, $_) } 'ovra root bgworker', @dispatchers;
}

my @before = tree();

# --- the root killed: the server restarts every process, the root among them -----------------
expect_kill($before[0]);
my $log = -s $node->logfile;
kill 'KILL', $before[0];
$node->wait_for_log(qr/all server processes terminated; reinitializing/, $log);
my @after = tree();
ok(!grep({ my $p = $_; grep { $_ == $p } @before } @after), 'after the crash restart: a new root and new dispatchers');

# --- the postmaster killed: its workers end, and a new start brings the tree back ----------------
@before = @after;
$node->kill9;
for my $pid (@before)
{
	my $deadline = time() + $PostgreSQL::Test::Utils::timeout_default;
	select(undef, undef, undef, 0.1) while kill(0, $pid) && time() < $deadline;
	ok(!kill(0, $pid), "worker $pid ended with its postmaster");
}
# The server's other processes may still be leaving the old shared memory.
my $deadline = time() + $PostgreSQL::Test::Utils::timeout_default;
select(undef, undef, undef, 0.2) until $node->start(fail_ok => 1) || time() > $deadline;
@after = tree();
is(scalar(@after), 1 + @dispatchers, 'after a new start: the root and the dispatchers run again');

$node->stop;
done_testing();
