# A cancel request ends pg_sleep_interruptible within one slice, and the session goes on.
use strict;
use warnings FATAL => 'all';
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;
use Time::HiRes qw(time);

my $node = preloaded_cluster('main');

my $session = $node->background_psql('postgres', on_error_stop => 0);
my $pid = $session->query_safe('SELECT pg_backend_pid()');

# 10 seconds of sleep, cancelled once the backend is seen sleeping in it.
$session->query_until(qr/start/, "\\echo start\nSELECT ovra_test.sleep_interruptible(10, 0);\n");
$node->poll_query_until('postgres',
	"SELECT query LIKE '%sleep_interruptible%' FROM pg_stat_activity WHERE pid = $pid")
  or die 'the sleeping query never showed up';
my $cancelled_at = time();
$node->safe_psql('postgres', "SELECT pg_cancel_backend($pid)");
my $result = $session->query('SELECT 1');
my $took = time() - $cancelled_at;
like($session->{stderr}, qr/canceling statement due to user request/, 'the sleep ended with the cancel error');
is($result, '1', 'the session is usable after the cancel');
$session->{stderr} = '';
# Not a timing assertion on the work itself: the sleep would otherwise last 10 s.
cmp_ok($took, '<', 5, 'the cancel ended the 10 s sleep early');

# A statement timeout ends it the same way.
$session->query_safe("SET statement_timeout = '150ms'");
$session->query('SELECT ovra_test.sleep_interruptible(10, 0)');
like($session->{stderr}, qr/canceling statement due to statement timeout/, 'a statement timeout ends the sleep');
$session->{stderr} = '';

# A sleep of zero returns at once.
$session->query_safe("RESET statement_timeout");
is($session->query_safe('SELECT ovra_test.sleep_interruptible(0, 0)'), '', 'a zero sleep returns');

$session->quit;
$node->stop;
done_testing();
