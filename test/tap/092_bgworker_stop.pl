# A stop reaches running work: a worker busy with model-layer work (here a task on the CPU pool that
# runs for minutes unless the pool stops it) ends it and exits when it is terminated, when the
# server shuts down fast, and when its database is dropped WITH (FORCE). A plain DROP DATABASE
# refuses while workers are connected.
use strict;
use warnings FATAL => 'all';
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = preloaded_cluster('stop', conf => "ovra.bgworker_idle_wait_ms = 200\nlog_min_messages = debug1\n");

sub oid_of
{
	my ($db) = @_;
	return $node->safe_psql('postgres', "SELECT oid FROM pg_database WHERE datname = '$db'");
}

# Starts the busy worker in `db` and returns its pid and name once its work has begun.
sub start_work
{
	my ($db) = @_;
	my $name = 'ovra test work db_oid(' . oid_of($db) . ')';
	my $log = -s $node->logfile;
	my $pid = $node->safe_psql('postgres',
		"SELECT ovra_test.register_worker('$name', 'ovra_test_model_work_worker', ${\ oid_of($db)})");
	$node->wait_for_log(qr/\[$pid\] LOG:  ovra test: "\Q$name\E" db_name\($db\) is working/, $log);
	return ($pid, $name, $log);
}

sub work_stopped
{
	my ($pid, $name, $db, $log) = @_;
	return $node->log_contains(qr/\[$pid\] LOG:  ovra test: "\Q$name\E" db_name\($db\) work stopped/, $log);
}

# --- terminated --------------------------------------------------------------------------------
{
	my ($pid, $name, $log) = start_work('postgres');
	$node->safe_psql('postgres', "SELECT pg_terminate_backend($pid)");
	$node->wait_for_log(qr/background worker "\Q$name\E" \(PID $pid\) exited with exit code 0/, $log);
	ok(work_stopped($pid, $name, 'postgres', $log), 'a terminated worker stops its work and exits normally');
}

# --- its database dropped --------------------------------------------------------------------------
{
	$node->safe_psql('postgres', 'CREATE DATABASE busy');
	$node->safe_psql('busy', 'CREATE EXTENSION ovra CASCADE');
	waiting_worker_pid($node, 'ovra dispatcher db_oid(' . oid_of('busy') . ')');
	my ($ret, $out, $err) = $node->psql('postgres', 'DROP DATABASE busy');
	like($err, qr/database "busy" is being accessed by other users/, 'a plain drop refuses while the dispatcher is connected');

	my ($pid, $name, $log) = start_work('busy');
	($ret, $out, $err) = $node->psql('postgres', 'DROP DATABASE busy WITH (FORCE)');
	is($ret, 0, 'DROP DATABASE WITH (FORCE) goes through while the worker is busy') or diag($err);
	ok(work_stopped($pid, $name, 'busy', $log), 'the worker stopped its work');
}

# --- fast shutdown -----------------------------------------------------------------------------------
{
	my ($pid, $name, $log) = start_work('postgres');
	$node->stop('fast');
	ok(work_stopped($pid, $name, 'postgres', $log), 'fast shutdown stops the work of a busy worker');
}

done_testing();
