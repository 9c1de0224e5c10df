# The worker forms of the replication-cluster checks: each in a transaction of its own, in a
# background worker.
use strict;
use warnings FATAL => 'all';
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = preloaded_cluster('main');
my $offset = -s $node->logfile;
$node->safe_psql('postgres', 'SELECT ovra_test.run_meshvale_worker()');
ok($node->log_contains('meshvale worker: present=false write_lead=false', $offset),
	'without the product the worker sees no cluster');

$node->safe_psql('postgres', q{
	CREATE EXTENSION brivo;
	INSERT INTO brivo.node VALUES ('n1', 'g1', 7);
	INSERT INTO brivo.routing VALUES ('g1', 'n1');
});
$offset = -s $node->logfile;
$node->safe_psql('postgres', 'SELECT ovra_test.run_meshvale_worker()');
ok($node->log_contains('meshvale worker: present=true write_lead=true', $offset),
	'a write lead sees itself as one');

$node->safe_psql('postgres', q{UPDATE brivo.routing SET write_lead = 'n2'});
$offset = -s $node->logfile;
$node->safe_psql('postgres', 'SELECT ovra_test.run_meshvale_worker()');
ok($node->log_contains('meshvale worker: present=true write_lead=false', $offset),
	'another write lead is seen');

$node->stop;
done_testing();
