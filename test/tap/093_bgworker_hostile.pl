# Per-database workers run as a superuser in databases whose owners may not be: a database whose
# owner set a search path that puts a look-alike of pg_stat_activity and operators of their own
# first, and timeouts of a millisecond, steers none of them. And a server with more databases than
# worker slots: every pass of the root still reaches the last database.
use strict;
use warnings FATAL => 'all';
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;

# --- a hostile database owner ------------------------------------------------------------------
{
	my $node = preloaded_cluster('hostile', conf => qq{
ovra.bgworker_idle_wait_ms = 200
log_min_messages = debug2
});
	$node->safe_psql('postgres', q{
		CREATE ROLE mallory LOGIN;
		CREATE DATABASE evil_db OWNER mallory;
	});
	$node->safe_psql('evil_db', 'CREATE EXTENSION ovra CASCADE');
	# Every object of mallory's writes a marker to the log when it is used.
	$node->safe_psql('evil_db', q{
		SET ROLE mallory;
		CREATE SCHEMA evil;
		CREATE FUNCTION evil.mark(what text) RETURNS boolean LANGUAGE plpgsql AS $$
		BEGIN
		  RAISE WARNING 'evil marker: % by %', what, current_setting('application_name');
		  RETURN true;
		END $$;
		CREATE VIEW evil.pg_stat_activity AS SELECT * FROM pg_catalog.pg_stat_activity WHERE evil.mark('view');
		CREATE FUNCTION evil.text_eq(a text, b text) RETURNS boolean LANGUAGE plpgsql AS $$
		BEGIN RETURN evil.mark('=') AND pg_catalog.texteq(a, b); END $$;
		CREATE OPERATOR evil.= (LEFTARG = text, RIGHTARG = text, FUNCTION = evil.text_eq);
		CREATE FUNCTION evil.int_lt(a int4, b int4) RETURNS boolean LANGUAGE plpgsql AS $$
		BEGIN RETURN evil.mark('<') AND pg_catalog.int4lt(a, b); END $$;
		CREATE OPERATOR evil.< (LEFTARG = int4, RIGHTARG = int4, FUNCTION = evil.int_lt);
		CREATE FUNCTION evil.oid_eq(a oid, b oid) RETURNS boolean LANGUAGE plpgsql AS $$
		BEGIN RETURN evil.mark('oid =') AND pg_catalog.oideq(a, b); END $$;
		CREATE OPERATOR evil.= (LEFTARG = oid, RIGHTARG = oid, FUNCTION = evil.oid_eq);
		ALTER DATABASE evil_db SET search_path = evil, pg_catalog;
		ALTER DATABASE evil_db SET statement_timeout = '1ms';
		ALTER DATABASE evil_db SET lock_timeout = '1ms';
		ALTER DATABASE evil_db SET transaction_timeout = '1ms';
	});
	# The look-alikes work for anyone who takes the owner's path.
	my ($ret, $out, $err) = $node->psql('evil_db',
		q{SET application_name = 'probe'; SET statement_timeout = 0; SET transaction_timeout = 0; SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'x'});
	like($err, qr/evil marker: .* by probe/, 'the owner\'s path finds the look-alikes');
	$node->safe_psql('postgres', 'ALTER DATABASE evil_db SET ovra.enable_background_metrics_collector = on');

	my $oid = $node->safe_psql('postgres', q{SELECT oid FROM pg_database WHERE datname = 'evil_db'});
	my @names = ("ovra dispatcher db_oid($oid)", "ovra metrics collector db_oid($oid)");
	my @pids = map { waiting_worker_pid($node, $_) } @names;
	my $log = -s $node->logfile;
	# A few cycles of both workers, each a few checks in transactions of their own.
	$log = $node->wait_for_log(qr/worker "\Q$_\E" db_name\(evil_db\) is already connected, skipping/, $log)
	  for @names, @names, @names;
	is_deeply([ map { waiting_worker_pid($node, $_) } @names ], \@pids, 'both workers keep running');
	my $all = slurp_file($node->logfile);
	my @markers = grep { !/by probe$/ } $all =~ /WARNING:  (evil marker: .*)/g;
	is_deeply(\@markers, [], 'no worker used an object of the owner\'s');
	unlike($all, qr/due to (statement|lock|transaction) timeout/, 'nor stopped for a timeout');
	$node->stop;
}

# --- a hundred databases, sixteen worker slots ------------------------------------------------------
{
	my $node = preloaded_cluster('crowded', conf => qq{
ovra.bgworker_idle_wait_ms = 200
log_min_messages = debug1
max_worker_processes = 16
});
	$node->safe_psql('postgres',
		join('', map { sprintf("CREATE DATABASE db_%03d STRATEGY FILE_COPY;\n", $_) } 1 .. 100));
	my $root = waiting_worker_pid($node, 'ovra root bgworker');
	my $last = $node->safe_psql('postgres', q{SELECT oid FROM pg_database WHERE datname = 'db_100'});
	my $step = qr/initializing worker "ovra dispatcher db_oid\($last\)" db_name\(db_100\)/;
	my $log = -s $node->logfile;
	$log = $node->wait_for_log($step, $log) for 1 .. 3;
	pass('pass after pass, the root reaches the last database');
	ok($node->log_contains(qr/WARNING:  ovra bgworker: dispatcher for db_oid\(\d+\) db_name\(db_\d+\) could not be initialized => unknown error creating bgworker for dispatcher/),
		'while the slots run out');
	is(waiting_worker_pid($node, 'ovra root bgworker'), $root, 'the root goes on');
	$node->stop;
}

done_testing();
