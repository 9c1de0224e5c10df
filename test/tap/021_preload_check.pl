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

my @cases = (
	[ "ovra", 1 ],
	[ "plpgsql , ovra", 1 ],
	[ " ovra", 1 ],
	[ "plpgsql", 0 ],
	[ '$libdir/ovra', 0 ],
	[ "", 0 ],
);
for my $case (@cases)
{
	my ($setting, $passes) = @$case;
	$node->append_conf('postgresql.conf', "shared_preload_libraries = '$setting'");
	$node->restart;
	my ($rc, $out, $err) = $node->psql('postgres', 'SELECT ovra.check_ovra_is_preloaded()');
	if ($passes)
	{
		is($rc, 0, "passes with '$setting'");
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
