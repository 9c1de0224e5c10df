# The cluster most TAP tests start from: ovra preloaded, the server running and, unless told
# otherwise, the test build's extension ovra_test (with ovra) created in database postgres.
package OvraCluster;
use strict;
use warnings FATAL => 'all';
use Exporter 'import';
use PostgreSQL::Test::Cluster;

our @EXPORT = qw(preloaded_cluster);

# preloaded_cluster(NAME, extension => 'ovra_test' | 'ovra' | undef, conf => 'more settings')
sub preloaded_cluster {
	my ($name, %opts) = @_;
	my $node = PostgreSQL::Test::Cluster->new($name);
	$node->init;
	$node->append_conf('postgresql.conf', "shared_preload_libraries = 'dravo, ovra'\n" . ($opts{conf} // ''));
	$node->start;
	my $extension = exists $opts{extension} ? $opts{extension} : 'ovra_test';
	$node->safe_psql('postgres', "CREATE EXTENSION $extension CASCADE") if defined $extension;
	return $node;
}

1;
