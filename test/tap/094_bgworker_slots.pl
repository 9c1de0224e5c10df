# No free background-worker slot: the root's registration of a dispatcher is refused, it says so,
# still takes the collector's step for the same database, and registers the dispatcher once a slot
# is free again.
use strict;
use warnings FATAL => 'all';
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;

# Three slots: the root, the dispatcher of postgres, and a busy test worker.
my $node = preloaded_cluster('slots', conf => qq{
ovra.bgworker_idle_wait_ms = 200
log_min_messages = debug1
max_worker_processes = 3
max_logical_replication_workers = 0
});
my $postgres = $node->safe_psql('postgres', q{SELECT oid FROM pg_database WHERE datname = 'postgres'});
waiting_worker_pid($node, "ovra dispatcher db_oid($postgres)");
my $filler = $node->safe_psql('postgres',
	"SELECT ovra_test.register_worker('ovra test work db_oid($postgres)', 'ovra_test_model_work_worker', $postgres)");

$node->safe_psql('postgres', 'CREATE DATABASE starved');
$node->safe_psql('starved', 'CREATE EXTENSION ovra CASCADE');
$node->safe_psql('postgres', 'ALTER DATABASE starved SET ovra.enable_background_metrics_collector = on');
my $oid = $node->safe_psql('postgres', q{SELECT oid FROM pg_database WHERE datname = 'starved'});

my $refused = qr/WARNING:  ovra bgworker: dispatcher for db_oid\($oid\) db_name\(starved\) could not be initialized => unknown error creating bgworker for dispatcher\n(?:.*\n)*?.*initializing worker "ovra metrics collector db_oid\($oid\)" db_name\(starved\)\n.*WARNING:  ovra bgworker: metrics collector for db_oid\($oid\) db_name\(starved\) could not be initialized => unknown error creating bgworker for metrics collector/;
my $log = $node->wait_for_log($refused);
pass('both refusals are logged, the collector\'s after the dispatcher\'s');
$node->wait_for_log($refused, $log);
pass('and again at the next pass');

$node->safe_psql('postgres', "SELECT pg_terminate_backend($filler)");
waiting_worker_pid($node, "ovra dispatcher db_oid($oid)");
pass('once a slot is free, the dispatcher is registered');

$node->stop;
done_testing();
