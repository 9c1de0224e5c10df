# A cluster with ovra preloaded: its postmaster runs a single thread, and the extension installs.
use strict;
use warnings FATAL => 'all';
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = preloaded_cluster('main', extension => undef);

sub postmaster_threads
{
	my ($pid) = slurp_file($node->data_dir . '/postmaster.pid') =~ /^(\d+)/;
	my ($threads) = slurp_file("/proc/$pid/status") =~ /^Threads:\s+(\d+)/m;
	return $threads;
}

# Connections make the postmaster fork; a thread started at load would be visible by then.
$node->safe_psql('postgres', 'SELECT 1');
my $threads = postmaster_threads();
is($threads, 1, 'postmaster has exactly one thread');

$node->safe_psql('postgres', 'CREATE EXTENSION ovra CASCADE');
is($node->safe_psql('postgres', "SELECT string_agg(extname, ',' ORDER BY extname) FROM pg_extension"),
	'ovra,plpgsql,vector', 'ovra and vector installed');

# A restart keeps it that way.
$node->restart;
$node->safe_psql('postgres', 'SELECT 1');
is(postmaster_threads(), 1, 'postmaster has one thread after a restart');

$node->stop;
done_testing();
