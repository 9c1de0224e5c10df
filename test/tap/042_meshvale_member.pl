# On a replication node, members of ovra_users reach the product's summaries through the product's
# roles that the install grants them, as pipeline owners and their triggers do: the SQL checks and
# the library's. (A cluster of its own: the product's roles are shared by every database.)
use strict;
use warnings FATAL => 'all';
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = preloaded_cluster('main', extension => undef);
$node->safe_psql('postgres', q{
	CREATE EXTENSION brivo;
	INSERT INTO brivo.node VALUES ('n1', 'g1', 7);
	INSERT INTO brivo.routing VALUES ('g1', 'n1');
	SET client_min_messages = warning;
	CREATE EXTENSION ovra_test CASCADE;
	CREATE ROLE member IN ROLE ovra_users;
	CREATE ROLE outsider;
	GRANT USAGE ON SCHEMA ovra_test TO member;
});

# Each in a new session: the library keeps its first answers for the life of the process.
my @checks = (
	[ 'ovra_internal.is_meshvale_write_lead()', 't' ],
	[ 'ovra_internal.get_stat_table_suffix()', '_7' ],
	[ 'ovra_internal.get_meshvale_node_group()', '7' ],
	[ 'ovra_test.is_meshvale_write_lead()', 't' ],
	[ 'ovra_test.meshvale_suffix()', '_7' ],
	[ 'ovra_test.get_meshvale_node_group()', '7' ],
);
for my $check (@checks)
{
	my ($call, $want) = @$check;
	my ($out, $err);
	$node->psql('postgres', "SET ROLE member; SELECT $call", stdout => \$out, stderr => \$err);
	is($out, $want, "a member calls $call") or diag($err);
}

# The summaries stay closed to everyone else.
my ($out, $err);
$node->psql('postgres', 'SET ROLE outsider; SELECT count(*) FROM brivo.local_node_summary',
	stdout => \$out, stderr => \$err);
like($err, qr/permission denied for schema brivo/, 'a role outside the product\'s roles reads no summary');

$node->stop;
done_testing();
