# The root worker and the per-database workers it keeps running: which databases get a dispatcher,
# which a metrics collector, how duplicates settle, what a dropped extension, a replication node
# off its write lead, a cancel and a termination do to them.
use strict;
use warnings FATAL => 'all';
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = preloaded_cluster('tree', conf => qq{
ovra.bgworker_idle_wait_ms = 200
log_min_messages = debug2
max_worker_processes = 40
});

sub oid_of
{
	my ($db) = @_;
	return $node->safe_psql('postgres', "SELECT oid FROM pg_database WHERE datname = '$db'");
}
sub dispatcher { return 'ovra dispatcher db_oid(' . oid_of(shift) . ')' }
sub collector { return 'ovra metrics collector db_oid(' . oid_of(shift) . ')' }

sub create_database
{
	my ($db, $with_ovra, $options) = @_;
	$node->safe_psql('postgres', qq{CREATE DATABASE "$db" $options});
	$node->safe_psql($db, 'CREATE EXTENSION ovra CASCADE') if $with_ovra;
}

sub count_workers
{
	my ($name) = @_;
	return $node->safe_psql('postgres', "SELECT count(*) FROM pg_stat_activity WHERE backend_type = '$name'");
}

# Waits for the root's next passes: once `passes` of them began after now and ended, every
# decision they made is in the log. The root's step for database postgres comes once per pass.
sub after_passes
{
	my ($passes) = @_;
	my $step = qr/worker "ovra dispatcher db_oid\(\d+\)" db_name\(postgres\)/;
	my $offset = -s $node->logfile;
	my $start = $offset;
	$offset = $node->wait_for_log($step, $offset) for 1 .. $passes + 2;
	return $start;
}

# --- the root -------------------------------------------------------------------------------------
ok($node->poll_query_until('postgres', q{
	SELECT usesysid, datname, wait_event_type FROM pg_stat_activity WHERE backend_type = 'ovra root bgworker'},
		'10|postgres|Extension'),
	'the root waits, connected to postgres as the bootstrap superuser');
ok($node->log_contains(qr/DEBUG:  ovra bgworker: starting "ovra root bgworker"/), 'the root logged its start');

# --- which databases get a dispatcher ------------------------------------------------------------
create_database('with_ovra', 1, '');
create_database('plain', 0, '');
create_database('tmpl', 1, 'IS_TEMPLATE true');
create_database('closed', 0, 'TEMPLATE tmpl ALLOW_CONNECTIONS false');

waiting_worker_pid($node, dispatcher($_)) for 'postgres', 'with_ovra';
pass('a dispatcher waits in each connectable database with ovra');

my $plain = dispatcher('plain');
ok($node->wait_for_log(qr/ovra bgworker: "\Q$plain\E" db_name\(plain\) ovra extension is not installed, aborting/),
	'the dispatcher of a database without ovra ends on its first check');
ok($node->log_contains(qr/ovra bgworker: starting "\Q$plain\E".*\n(?:.*\n)*.*ovra bgworker: shutting down "\Q$plain\E"/),
	'after its starting line, with the shutting-down line');

after_passes(1);
for my $db ('closed', 'tmpl', 'template0', 'template1')
{
	my $name = dispatcher($db);
	unlike(slurp_file($node->logfile), qr/\Q$name\E/, "no dispatcher for $db");
}

# A new database, and one that starts accepting connections, are served from the next pass.
create_database('fresh', 1, '');
waiting_worker_pid($node, dispatcher('fresh'));
pass('a database created now gets its dispatcher');
$node->safe_psql('postgres', 'ALTER DATABASE closed ALLOW_CONNECTIONS true');
waiting_worker_pid($node, dispatcher('closed'));
pass('a database that now accepts connections gets its dispatcher');

# A waiting dispatcher is seen, and nothing more is registered for it.
my $offset = after_passes(1);
my $fresh = dispatcher('fresh');
ok($node->log_contains(qr/ovra bgworker: worker "\Q$fresh\E" db_name\(fresh\) is already connected, skipping/, $offset),
	'a waiting dispatcher is skipped');
is(count_workers($fresh), '1', 'one dispatcher per database');

# Passes that follow each other faster than a new dispatcher connects register it once: one that
# has not reached its wait yet is still the root's own. Each signal from
# pg_log_backend_memory_contexts sets the root's latch, so its passes come milliseconds apart.
$offset = -s $node->logfile;
create_database('burst', 0, 'TEMPLATE tmpl');
$node->safe_psql('postgres', q{DO $$ BEGIN FOR i IN 1 .. 60 LOOP
	PERFORM pg_log_backend_memory_contexts(pid) FROM pg_stat_activity WHERE backend_type = 'ovra root bgworker';
	PERFORM pg_sleep(0.003); END LOOP; END $$});
my $burst = dispatcher('burst');
waiting_worker_pid($node, $burst);
my @registered = slurp_file($node->logfile, $offset) =~ /registering background worker "\Q$burst\E"/g;
is(scalar(@registered), 1, 'passes a few milliseconds apart register the new dispatcher once');

# --- metrics collectors: the per-database value decides, then the instance's (off here) ----------
for my $case ([ 'c_on', 'on' ], [ 'c_yes', 'yes' ], [ 'c_1', '1' ], [ 'c_true', 'TRUE' ])
{
	my ($db, $value) = @$case;
	create_database($db, 1, '');
	$node->safe_psql('postgres', "ALTER DATABASE $db SET ovra.enable_background_metrics_collector = '$value'");
}
create_database('c_off', 1, '');
$node->safe_psql('postgres', "ALTER DATABASE c_off SET ovra.enable_background_metrics_collector = off");
create_database('c_role', 1, '');
$node->safe_psql('postgres', "ALTER ROLE postgres IN DATABASE c_role SET ovra.enable_background_metrics_collector = on");

for my $db ('c_on', 'c_yes', 'c_1', 'c_true')
{
	waiting_worker_pid($node, collector($db));
	pass("a per-database value spelled as in $db starts the collector");
}
$offset = after_passes(1);
for my $db ('c_off', 'c_role', 'with_ovra')
{
	my $oid = oid_of($db);
	is(count_workers(collector($db)), '0', "no collector in $db");
	ok($node->log_contains(
			qr/ovra bgworker: metrics collector not starting for db_name\($db\): ovra.enable_background_metrics_collector is off/,
			$offset),
		"$db: the not-starting line");
}
ok($node->log_contains(
		qr/ovra bgworker: failed to read per-database override for ovra.enable_background_metrics_collector \(db_oid\(${\ oid_of('c_role')}\)\) => no per-database value/,
		$offset),
	'a value set for a role within the database counts for nothing');
is(count_workers(dispatcher('c_off')), '1', 'the dispatcher starts whatever the collector does');

# --- duplicates: the one with the higher pid ends, the other stays ---------------------------------
{
	my $name = dispatcher('with_ovra');
	my $first = waiting_worker_pid($node, $name);
	my $log = -s $node->logfile;
	my $second = $node->safe_psql('postgres',
		"SELECT ovra_test.register_worker('$name', 'bgworker_dispatcher', ${\ oid_of('with_ovra')})");
	# Process ids wrap on a busy machine: the rule is about the higher one, not the later one.
	isnt($second, $first, 'a second dispatcher runs');
	my ($low, $high) = sort { $a <=> $b } ($first, $second);
	$node->wait_for_log(qr/background worker "\Q$name\E" \(PID $high\) exited with exit code 0/, $log);
	ok($node->log_contains(qr/\[$high\] DEBUG:  ovra bgworker: "\Q$name\E" db_name\(with_ovra\) worker is duplicated, aborting/,
			$log),
		'the one with the higher pid logs the duplicate line and exits normally');
	is($node->safe_psql('postgres', "SELECT pid FROM pg_stat_activity WHERE backend_type = '$name'"),
		$low, 'the other stays');
}

# --- a dropped extension ends the database's dispatcher and collector ------------------------------
{
	my ($d, $c) = (dispatcher('c_on'), collector('c_on'));
	waiting_worker_pid($node, $_) for $d, $c;
	my $log = -s $node->logfile;
	$node->safe_psql('c_on', 'DROP EXTENSION ovra CASCADE');
	for my $name ($d, $c)
	{
		$node->wait_for_log(qr/ovra bgworker: "\Q$name\E" db_name\(c_on\) ovra extension is not installed, aborting/, $log);
		$node->poll_query_until('postgres',
			"SELECT count(*) = 0 FROM pg_stat_activity WHERE backend_type = '$name' AND wait_event_type = 'Extension'")
		  or die "$name still waits";
		pass("$name ends when the extension is dropped");
	}
}

# --- a replication node off its write lead idles its collector, until it leads -------------------
{
	create_database('mesh', 1, '');
	$node->safe_psql('mesh', q{
		CREATE EXTENSION brivo;
		INSERT INTO brivo.node VALUES ('n1', 'g1', 7);
		INSERT INTO brivo.routing VALUES ('g1', 'n2');
	});
	$node->safe_psql('postgres', q{
		ALTER DATABASE mesh SET log_min_messages = debug3;
		ALTER DATABASE mesh SET ovra.enable_background_metrics_collector = on;
	});
	my $name = collector('mesh');
	my $idle = qr/ovra bgworker: "\Q$name\E" db_name\(mesh\) is on a MESHVALE node but not the write master, idling/;
	my $log = $node->wait_for_log($idle);
	$node->wait_for_log($idle, $log);
	pass('the collector idles, cycle after cycle');
	$node->safe_psql('mesh', q{UPDATE brivo.routing SET write_lead = 'n1'});
	# The idle lines stop within a cycle of the collector; two of the root's take longer.
	after_passes(2);
	$log = after_passes(2);
	ok(!$node->log_contains($idle, $log), 'it works again once the node leads');
	is(count_workers($name), '1', 'the same collector goes on');
}

# --- a cancel ends a dispatcher with an error; the root's next pass replaces it ------------------
{
	my $name = dispatcher('fresh');
	my $pid = waiting_worker_pid($node, $name);
	my $log = -s $node->logfile;
	$node->safe_psql('postgres', "SELECT pg_cancel_backend($pid)");
	$node->wait_for_log(qr/background worker "\Q$name\E" \(PID $pid\) exited with exit code 1/, $log);
	ok($node->log_contains(qr/\[$pid\] ERROR:  canceling statement due to user request/, $log),
		'a cancelled dispatcher ends with the cancel');
	$node->poll_query_until('postgres',
		"SELECT count(*) = 1 FROM pg_stat_activity WHERE backend_type = '$name' AND pid <> $pid AND wait_event_type = 'Extension'")
	  or die 'not replaced';
	pass('and the root starts a new one');
}

# --- a terminated root exits normally and is not started again ------------------------------------
{
	my $pid = waiting_worker_pid($node, 'ovra root bgworker');
	my $log = -s $node->logfile;
	$node->safe_psql('postgres', "SELECT pg_terminate_backend($pid)");
	$node->wait_for_log(qr/background worker "ovra root bgworker" \(PID $pid\) exited with exit code 0/, $log);
	ok($node->log_contains(qr/\[$pid\] DEBUG:  ovra bgworker: shutting down "ovra root bgworker"/, $log),
		'the terminated root logs its shutting-down line');
	ok($node->log_contains(qr/unregistering background worker "ovra root bgworker"/, $log),
		'and the server forgets it');
	is(count_workers('ovra root bgworker'), '0', 'no root');
}

# --- the instance's value on; a stored value that is no boolean -----------------------------------
# The value is stored while the setting is a placeholder (the library not loaded), which is how a
# value the setting would refuse gets there.
create_database('c_junk', 1, '');
$node->stop;
$node->adjust_conf('postgresql.conf', 'shared_preload_libraries', "'dravo'");
$node->start;
$node->safe_psql('postgres', "ALTER DATABASE c_junk SET ovra.enable_background_metrics_collector = 'maybe'");
$node->stop;
$node->adjust_conf('postgresql.conf', 'shared_preload_libraries', "'dravo, ovra'");
$node->append_conf('postgresql.conf', "ovra.enable_background_metrics_collector = on\n");
$node->start;
{
	my $junk = oid_of('c_junk');
	my $warning = qr/WARNING:  ovra bgworker: ignoring per-database value "maybe" of ovra.enable_background_metrics_collector for db_oid\($junk\): not a boolean/;
	my $root = waiting_worker_pid($node, 'ovra root bgworker');
	my $log = $node->wait_for_log($warning);
	$node->wait_for_log($warning, $log);
	create_database('after_junk', 1, '');
	waiting_worker_pid($node, dispatcher('after_junk'));
	is(waiting_worker_pid($node, 'ovra root bgworker'), $root, 'the WARNING, pass after pass, and the root goes on');
	waiting_worker_pid($node, collector($_)) for 'c_junk', 'with_ovra', 'after_junk';
	pass('with the instance setting on, databases without a usable value get a collector');
	after_passes(1);
	is(count_workers(collector('c_off')), '0', 'a database whose value is off gets none');
}

$node->stop;
done_testing();
