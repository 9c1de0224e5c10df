# ovra.check_ovra_is_preloaded() against the forms shared_preload_libraries takes.
use strict;
use warnings FATAL => 'all';
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = PostgreSQL::Test::Cluster->new('main');
$node->init;
$node->start;
$node->safe_psql('postgres', 'CREATE EXTENSION ovra CASCADE');

# Each form the server accepts for the library, and lists that load something else. Whether the
# postmaster really initialised ovra is read from its log, so the check is held against the fact.
my $pkglibdir = $node->config_data('--pkglibdir');
my @cases = (
	[ "ovra", 1 ],
	[ "plpgsql , ovra", 1 ],
	[ " ovra\t", 1 ],
	[ '"ovra"', 1 ],
	[ '"plpgsql","ovra"', 1 ],
	[ 'ovra.so', 1 ],
	[ '$libdir/ovra', 1 ],
	[ '$libdir/ovra.so', 1 ],
	[ '$libdir//ovra/', 1 ],
	[ "$pkglibdir/ovra.so", 1 ],
	[ 'plpgsql, "$libdir/ovra"', 1 ],
	[ "plpgsql", 0 ],
	[ '"plpgsql"', 0 ],
	[ "ovra_test_torvane", 0 ],
	[ "", 0 ],
);
for my $case (@cases)
{
	my ($setting, $passes) = @$case;
	$node->append_conf('postgresql.conf', "shared_preload_libraries = '$setting'");
	my $offset = -s $node->logfile;
	$node->restart;
	is($node->log_contains('initializing OVRA extension', $offset) ? 1 : 0, $passes,
		"the server " . ($passes ? 'loads' : 'does not load') . " ovra with '$setting'");
	my ($rc, $out, $err) = $node->psql('postgres', 'SELECT ovra.check_ovra_is_preloaded()');
	if ($passes)
	{
		is($rc, 0, "passes with '$setting'") or diag($err);
	}
	else
	{
		like($err,
			qr/ERROR:  ovra is not configured to run background workers\. Add "ovra" to shared_preload_libraries in postgresql\.conf and restart the server/,
			"fails with '$setting'");
	}
}

# A role that may not read the setting learns nothing and gets no error.
$node->safe_psql('postgres', 'CREATE ROLE plain LOGIN IN ROLE ovra_users');
my ($rc, $out, $err) = $node->psql('postgres', 'SET ROLE plain; SELECT ovra.check_ovra_is_preloaded()');
is($rc, 0, 'silent for a role that may not read the setting');

$node->stop;
done_testing();
