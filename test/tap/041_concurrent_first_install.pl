# Two first installs at once, in two databases of one cluster: both create the shared role
# ovra_users, and the one that loses the race must still install.
use strict;
use warnings FATAL => 'all';
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = preloaded_cluster('main', extension => undef);
$node->safe_psql('postgres', 'CREATE DATABASE first_db; CREATE DATABASE second_db;');

# The first install holds its new role, uncommitted.
# (Installing vector as well says so in a NOTICE, which query_safe would take for a failure.)
my $first = $node->background_psql('first_db');
$first->query_safe('SET client_min_messages = warning');
$first->query_safe('BEGIN');
$first->query_safe('CREATE EXTENSION ovra CASCADE');

# The second reaches CREATE ROLE and waits for the first to end.
my $second = $node->background_psql('second_db', on_error_stop => 0);
$second->query_safe('SET client_min_messages = warning');
my $pid = $second->query_safe('SELECT pg_backend_pid()');
$second->query_until(qr/start/, "\\echo start\nCREATE EXTENSION ovra CASCADE;\n");
$node->poll_query_until('postgres',
	"SELECT wait_event_type = 'Lock' AND query LIKE 'CREATE EXTENSION%' FROM pg_stat_activity WHERE pid = $pid")
  or die 'the second install never waited for the first';

$first->query_safe('COMMIT');
$second->query('SELECT 1');
is($second->{stderr}, '', 'the second install ended without an error');
is($node->safe_psql('second_db', q{SELECT extversion FROM pg_extension WHERE extname = 'ovra'}),
	'1.0.0', 'and the extension is installed');

is($node->safe_psql('second_db', q{
	SELECT has_schema_privilege('ovra_users', 'ovra', 'USAGE')
	   AND has_table_privilege('ovra_users', 'ovra.volumes', 'SELECT')
	   AND has_function_privilege('ovra_users', 'ovra.decode_text(text, text, json)', 'EXECUTE')}),
	't', 'the role the first install made holds the second database\'s grants');
is($node->safe_psql('postgres', q{SELECT count(*) FROM pg_roles WHERE rolname = 'ovra_users'}),
	'1', 'one role ovra_users');

$first->quit;
$second->quit;
$node->stop;
done_testing();
