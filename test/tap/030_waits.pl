# Waits for the CPU pool and the I/O runtimes end when the server is about to end the statement or
# the session (a transaction timeout, a client that went away, the postmaster's death): the task is
# asked to stop, and the server ends things once it has returned. An interrupt that ends nothing (a
# barrier from DROP DATABASE elsewhere) leaves the work alone.
#
# Each wait writes how its task ended ("stopped", "released" or "finished") to a report file before
# the server's interrupt check runs, so the outcome survives the end of the session. A task nobody
# stops runs for $cap seconds.
use strict;
use warnings FATAL => 'all';
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $cap = 120;
my $dir = PostgreSQL::Test::Utils::tempdir;

my $node = preloaded_cluster('main');

# The outcome a wait wrote to `report`, once it is there.
sub outcome_of
{
	my ($report) = @_;
	my $deadline = time() + $PostgreSQL::Test::Utils::timeout_default;
	until (-e $report)
	{
		return 'no outcome' if time() > $deadline;
		select(undef, undef, undef, 0.05);
	}
	my $text = slurp_file($report);
	chomp $text;
	return $text;
}

sub wait_until_in_log
{
	my ($pattern) = @_;
	my $deadline = time() + $PostgreSQL::Test::Utils::timeout_default;
	until ($node->log_contains($pattern))
	{
		return 0 if time() > $deadline;
		select(undef, undef, undef, 0.05);
	}
	return 1;
}

# Starts `place`'s wait in a new session and returns the session and its backend's pid once the
# backend is in it.
sub start_wait
{
	my ($place, $release, $report, $setup) = @_;
	my $session = $node->background_psql('postgres');
	my $pid = $session->query_safe('SELECT pg_backend_pid()');
	$session->query_safe($setup) if $setup;
	$session->query_until(qr/start/,
		"\\echo start\nSELECT ovra_test.wait_on('$place', $cap, $release, $report);\n");
	$node->poll_query_until('postgres',
		"SELECT state = 'active' AND query LIKE '%wait_on%' FROM pg_stat_activity WHERE pid = $pid")
	  or die "the wait of $place never showed up";
	return ($session, $pid);
}

# --- a transaction timeout ends the session: the task first -----------------------------------
for my $place ('pool', 'runtime', 'pool_runtime')
{
	my $report = "$dir/timeout_$place";
	my ($ret, $out, $err) = $node->psql('postgres',
		"SET transaction_timeout = '1s'; SELECT ovra_test.wait_on('$place', $cap, NULL, '$report')");
	like($err, qr/terminating connection due to transaction timeout/, "$place: the transaction timeout ends the session");
	is(outcome_of($report), 'stopped', "$place: the task was asked to stop first");
}

# --- a client that went away ------------------------------------------------------------------
{
	my $report = "$dir/client_gone";
	my ($session, $pid) = start_wait('pool_runtime', 'NULL', "'$report'",
		"SET client_connection_check_interval = '100ms'");
	$session->{run}->kill_kill;    # the client goes without a word
	is(outcome_of($report), 'stopped', 'a lost client stops the wait');
	ok(wait_until_in_log(qr/FATAL:  connection to client lost/), 'and then ends its backend');
}

# --- a barrier: pending until the wait is over, and the wait goes on --------------------------
{
	$node->safe_psql('postgres', 'CREATE DATABASE doomed');
	my $release = "$dir/release";
	my $report = "$dir/barrier";
	my ($waiter, $pid) = start_wait('pool_runtime', "'$release'", "'$report'");
	my $dropper = $node->background_psql('postgres');
	my $dropper_pid = $dropper->query_safe('SELECT pg_backend_pid()');
	$dropper->query_until(qr/start/, "\\echo start\nDROP DATABASE doomed;\n");
	# The drop waits until every backend has absorbed its barrier; the waiter does so only after
	# its wait has ended.
	ok( $node->poll_query_until('postgres',
			"SELECT wait_event = 'ProcSignalBarrier' FROM pg_stat_activity WHERE pid = $dropper_pid"),
		'the drop waits for the waiter to absorb its barrier');
	append_to_file($release, 'go');
	is(outcome_of($report), 'released', 'the barrier left the task alone');
	$dropper->quit;
	is($node->safe_psql('postgres', q{SELECT count(*) FROM pg_database WHERE datname = 'doomed'}),
		'0', 'the drop went through after the wait');
	is($waiter->query_safe('SELECT 1'), "released\n1", 'the waiting session goes on');
	$waiter->quit;
}

# --- the postmaster's death: the wait stops, and the backend ends -------------------------------
{
	my $report = "$dir/orphaned";
	my ($session, $pid) = start_wait('pool_runtime', 'NULL', "'$report'");
	$node->kill9;
	is(outcome_of($report), 'stopped', "the postmaster's death stops the wait");
	ok(wait_until_in_log(qr/FATAL:  terminating connection due to unexpected postmaster exit/),
		'and then ends the backend');
	$session->{run}->kill_kill;
}

done_testing();
