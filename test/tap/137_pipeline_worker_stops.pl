# The pipeline worker stopped while a model that answers after 20 s has its batch: by
# pg_terminate_backend, by pg_cancel_backend and by DROP DATABASE WITH (FORCE).
use strict;
use warnings FATAL => 'all';
use FakeService;
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;

# The service answers at once while the pipelines are made (making one asks the model for its
# width) and holds its answers back 20 s while their workers call it.
my $fast = { '/v1/embeddings' => { width => 4 } };
my $slow = { '/v1/embeddings' => { width => 4, delay_ms => 20000 } };
my ($fake, $base, $requests, $set_routes) = start_fake_service($fast);
my $node = preloaded_cluster('pipeline_worker_stops',
	conf => "ovra.bgworker_idle_wait_ms = 200\nlog_min_messages = debug1\nrestart_after_crash = on\n");
sub count_of { my ($table) = @_; return $node->safe_psql('postgres', "SELECT count(*) FROM $table"); }
sub slow_pipeline
{
	my ($db, $name) = @_;
	$set_routes->($fast);
	my @made = background_pipeline($node, $db, $name, options => q{'{"model": "slow", "data_format": "Text"}'});
	$set_routes->($slow);
	return @made;
}

$node->safe_psql('postgres', qq{SELECT ovra.create_model('slow', 'embeddings', '{"url": "$base/v1/embeddings", "model": "m"}', validate => false)});

# Inserts a row into `table` and returns once the fake has the worker's request.
sub busy
{
	my ($db, $table) = @_;
	$requests->();
	$node->safe_psql($db, "INSERT INTO $table VALUES ((SELECT coalesce(max(id), 0) + 1 FROM $table), 'slow text')");
	for (1 .. 600) { return if $requests->(); select(undef, undef, undef, 0.1); }
	die 'the worker never called the model';
}

# Terminated: it ends within about a second, normally, and nothing of the batch is kept.
my ($t, $t_name) = slow_pipeline('postgres', 'term');
my $t_pid = waiting_worker_pid($node, $t_name);
busy('postgres', 'term');
my $log = -s $node->logfile;
my $started = time;
$node->safe_psql('postgres', "SELECT pg_terminate_backend($t_pid)");
$node->wait_for_log(qr/background worker "\Q$t_name\E" \(PID $t_pid\) exited with exit code 0/, $log);
my $took = time - $started;
ok($took <= 5, "a terminated busy worker ends at once ($took s), normally");
is(count_of('public.pipeline_term'), '0', 'with no vector of the batch');
# The stop cut the model call short; the batch is rolled back whole, not kept with that failure as
# its error: the row stays queued, and the error log empty.
is(count_of("public.ovra_pipeline_state_$t") . '/' . count_of('public.pipeline_term_errors'), '1/0',
	'the row stays queued and no error is logged');
like(slurp_file($node->logfile, $log), qr/\[$t_pid\] WARNING:  .*a stop was requested while the batch ran; its writes are rolled back/,
	'the worker says why the batch was rolled back');
unlike(slurp_file($node->logfile, $log), qr/\[$t_pid\] WARNING:  ovra pipeline error/,
	'and warns of no pipeline error for the call the stop cut short');

# Cancelled: it ends by ERROR, nothing of the batch is kept, and after the server's restart the row
# is processed.
my ($c, $c_name) = slow_pipeline('postgres', 'canc');
my $c_pid = waiting_worker_pid($node, $c_name);
busy('postgres', 'canc');
$log = -s $node->logfile;
$node->safe_psql('postgres', "SELECT pg_cancel_backend($c_pid)");
$node->wait_for_log(qr/background worker "\Q$c_name\E" \(PID $c_pid\) exited with exit code 1/, $log);
like(slurp_file($node->logfile, $log), qr/\[$c_pid\] ERROR:  canceling statement due to user request/, 'a cancel ends the worker by ERROR');
is(count_of('public.pipeline_canc'), '0', 'nothing of the batch committed');
$set_routes->($fast);
$node->poll_query_until('postgres', q{SELECT count(*) = 1 FROM public.pipeline_canc}) or die 'never processed after the restart';
isnt(waiting_worker_pid($node, $c_name), $c_pid, 'the restarted worker processes the row');

# Its database dropped mid-batch.
$node->safe_psql('postgres', 'CREATE DATABASE busy');
$node->safe_psql('busy', 'CREATE EXTENSION ovra CASCADE');
$node->safe_psql('busy', qq{SELECT ovra.create_model('slow', 'embeddings', '{"url": "$base/v1/embeddings", "model": "m"}', validate => false)});
my ($d, $d_name) = slow_pipeline('busy', 'dropped');
waiting_worker_pid($node, $d_name);
busy('busy', 'dropped');
my ($ret, $out, $err) = $node->psql('postgres', 'DROP DATABASE busy');
like($err, qr/database "busy" is being accessed by other users/, 'a plain DROP DATABASE refuses mid-batch');
($ret, $out, $err) = $node->psql('postgres', 'DROP DATABASE busy WITH (FORCE)');
is($ret, 0, 'DROP DATABASE WITH (FORCE) goes through mid-batch') or diag($err);
$set_routes->($fast);

$node->stop;
$fake->kill_kill;
done_testing();
