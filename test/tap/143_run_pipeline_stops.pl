# run_pipeline stopped over 10^5 rows: a cancel in the middle of a pass, the probe's own error for a
# role that may not read the source, and a kill -9 in the middle of a pass; after each nothing of
# the pass is left.
use strict;
use warnings FATAL => 'all';
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;
use Time::HiRes qw(time);

my $node = preloaded_cluster('run_pipeline_stops', conf => "restart_after_crash = on\n");
$node->safe_psql('postgres', q{
	CREATE TABLE docs (id int PRIMARY KEY, body text);
	INSERT INTO docs SELECT g, 'text number ' || g FROM generate_series(1, 100000) g;
	SET client_min_messages = warning;
	SELECT name FROM ovra.create_pipeline('kb', 'docs', 'KnowledgeBase', 'id', 'body',
	  step_1_options => '{"model": "dummy", "data_format": "Text"}', batch_size => 1000);
});
my $state = $node->safe_psql('postgres', q{SELECT 'ovra_pipeline_state_' || id FROM ovra.pipeline_registry WHERE name = 'kb'});
# A first pass empties the queue; the passes below find every row without its output.
$node->safe_psql('postgres', q{SET client_min_messages = warning; SELECT ovra.run_pipeline('kb')});
is($node->safe_psql('postgres', "SELECT (SELECT count(*) FROM pipeline_kb), (SELECT count(*) FROM $state)"),
	'100000|0', 'a first pass embeds every row of 10^5');

# A cancel in the middle of a pass: it ends at once, and the pass leaves nothing.
$node->safe_psql('postgres', 'TRUNCATE pipeline_kb');
my ($session, $session_pid) = active_midway($node, q{SELECT ovra.run_pipeline('kb')}, '%run_pipeline%');
sleep 2;
my $t0 = time;
$node->safe_psql('postgres', "SELECT pg_cancel_backend($session_pid)");
$session->query('SELECT 1');
diag(sprintf('the cancelled pass ended %.2f s after the cancel', time - $t0));
like($session->{stderr}, qr/canceling statement due to user request/, 'the pass is cancelled');
$session->quit;
is($node->safe_psql('postgres', "SELECT (SELECT count(*) FROM pipeline_kb), (SELECT count(*) FROM $state)"),
	'0|0', 'a cancelled pass leaves no output and the queue as it was');

# A role without SELECT on the source: the probe's own error.
$node->safe_psql('postgres', 'CREATE ROLE stranger LOGIN IN ROLE ovra_users');
my ($ret, $out, $err) = $node->psql('postgres', q{SELECT ovra.run_pipeline('kb')}, extra_params => [ '-U', 'stranger' ]);
like($err, qr/ERROR:  permission denied for table docs/, "a role that may not read the source gets the server's error");

# kill -9 in the middle of a pass: the server restarts, and nothing of the pass is left.
kill_midway($node, q{SELECT ovra.run_pipeline('kb')}, '%run_pipeline%');
is($node->safe_psql('postgres', "SELECT (SELECT count(*) FROM pipeline_kb), (SELECT count(*) FROM $state)"),
	'0|0', 'a killed pass leaves no output and the queue as it was');

$node->stop;
done_testing();
