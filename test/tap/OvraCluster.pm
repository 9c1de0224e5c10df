# The cluster most TAP tests start from: ovra preloaded, the server running and, unless told
# otherwise, the test build's extension ovra_test (with ovra) created in database postgres.
package OvraCluster;
use strict;
use warnings FATAL => 'all';
use Exporter 'import';
use PostgreSQL::Test::Cluster;

our @EXPORT = qw(preloaded_cluster cancel_midway);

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

# cancel_midway(NODE, STATEMENT, LIKE, SETUP...) -> the background session: runs SETUP statements
# and then STATEMENT in a session of its own, waits until the session is active on a query LIKE the
# pattern, and cancels it. Read the session's stderr and use it on.
sub cancel_midway {
	my ($node, $statement, $like, @setup) = @_;
	my $session = $node->background_psql('postgres', on_error_stop => 0);
	my $pid = $session->query_safe('SELECT pg_backend_pid()');
	$session->query_safe($_) for @setup;
	$session->query_until(qr/start/, "\\echo start\n$statement;\n");
	$node->poll_query_until('postgres',
		"SELECT state = 'active' AND query LIKE '$like' FROM pg_stat_activity WHERE pid = $pid")
	  or die "never active: $statement";
	$node->safe_psql('postgres', "SELECT pg_cancel_backend($pid)");
	return $session;
}

1;
