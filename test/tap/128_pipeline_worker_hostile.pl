# The pipeline worker under hostile conditions: a backlog of 10^5 rows drains in exactly
# ceil(rows / batch) batches, a 40 MB row holds nothing up, an owner without SELECT on its source
# warns at every pass while other pipelines run; a model that answers after 20 s is stopped midway
# by pg_terminate_backend, by pg_cancel_backend and by DROP DATABASE WITH (FORCE); a worker killed
# with SIGKILL loses nothing and duplicates nothing. And llama-server as the model of a Background
# pipeline: the stored vectors are its answers.
use strict;
use warnings FATAL => 'all';
use FakeService;
use OvraCluster;
use PostgreSQL::Test::Utils;
use TinyLlamaServer;
use Test::More;
use JSON::PP;
use HTTP::Tiny;

my ($fake, $base, $requests, $set_routes) = start_fake_service({ '/v1/embeddings' => { width => 4, delay_ms => 20000 } });
my $node = preloaded_cluster('pipeline_worker_hostile',
	conf => "ovra.bgworker_idle_wait_ms = 200\nlog_min_messages = debug1\nrestart_after_crash = on\n");
my $db_oid = $node->safe_psql('postgres', q{SELECT oid FROM pg_database WHERE datname = 'postgres'});
my $KB = q{'{"model": "dummy", "data_format": "Text"}'};

sub pipeline
{
	my ($node, $db, $name, %o) = @_;
	my $options = $o{options} // $KB;
	my $batch = $o{batch} // 100;
	$node->safe_psql($db, qq{
		CREATE TABLE $name (id int PRIMARY KEY, body text);
		SELECT ovra.create_pipeline('$name', '$name', 'KnowledgeBase', 'id', 'body', auto_processing => 'Background',
			batch_size => $batch, background_sync_interval => '1 second', step_1_options => $options);
	});
	my $id = $node->safe_psql($db, "SELECT id FROM ovra.pipeline_registry WHERE name = '$name'");
	my $oid = $node->safe_psql($db, "SELECT oid FROM pg_database WHERE datname = '$db'");
	return ($id, "ovra bgworker $name($id) db_oid($oid)");
}
sub count_of { my ($table) = @_; return $node->safe_psql('postgres', "SELECT count(*) FROM $table"); }

# --- 10^5 queued rows at batch size 1000 -----------------------------------------------------------
my ($big, $big_name) = pipeline($node, 'postgres', 'big', batch => 1000);
my $big_pid = waiting_worker_pid($node, $big_name);
my $log = -s $node->logfile;
$node->safe_psql('postgres', q{INSERT INTO big SELECT i, 'row ' || i FROM generate_series(1, 100000) i});
$node->poll_query_until('postgres', "SELECT count(*) = 100000 FROM public.pipeline_big") or die 'the backlog never drained';
$node->poll_query_until('postgres', "SELECT count(*) = 0 FROM public.ovra_pipeline_state_$big") or die 'the queue never emptied';
# Counted over every process of the worker's name: a worker the server or a new dispatcher starts
# again goes on with the same queue.
my @batches = slurp_file($node->logfile, $log) =~ /DEBUG:  ovra bgworker: "\Q$big_name\E" db_name\(postgres\) batch iteration finished/g;
is(scalar @batches, 100, '10^5 rows drain in 100 batches of 1000');

# --- a 40 MB row holds nothing up ---------------------------------------------------------------------
$node->safe_psql('postgres', q{INSERT INTO big SELECT 200000, repeat('forty megabytes ', 2621440)});
$node->safe_psql('postgres', q{INSERT INTO big SELECT i, 'after ' || i FROM generate_series(200001, 200010) i});
$node->poll_query_until('postgres', "SELECT count(*) = 0 FROM public.ovra_pipeline_state_$big") or die 'the 40 MB row stalled the queue';
is($node->safe_psql('postgres', q{SELECT count(*) FROM public.pipeline_big WHERE source_id::int >= 200000}), '11',
	'the 40 MB row and the rows after it are embedded');

# --- an owner without SELECT on its source ----------------------------------------------------------
$node->safe_psql('postgres', q{
	CREATE ROLE dave NOLOGIN;
	GRANT ovra_users TO dave;
	CREATE SCHEMA dave AUTHORIZATION dave;
	SET ROLE dave;
	CREATE TABLE dave.notes (id int PRIMARY KEY, body text);
	SELECT ovra.create_pipeline('notes', 'dave.notes', 'KnowledgeBase', 'id', 'body', auto_processing => 'Background',
		background_sync_interval => '1 second', step_1_options => '{"model": "dummy", "data_format": "Text"}');
	INSERT INTO dave.notes VALUES (1, 'a note');
});
my $notes = $node->safe_psql('postgres', q{SELECT id FROM ovra.pipeline_registry WHERE name = 'notes'});
my $notes_name = "ovra bgworker notes($notes) db_oid($db_oid)";
$node->poll_query_until('postgres', q{SELECT count(*) = 1 FROM dave.pipeline_notes}) or die 'dave\'s pipeline never ran';
my $notes_pid = waiting_worker_pid($node, $notes_name);
$log = -s $node->logfile;
$node->safe_psql('postgres', q{ALTER TABLE dave.notes OWNER TO CURRENT_USER; REVOKE ALL ON dave.notes FROM dave;
	INSERT INTO dave.notes VALUES (2, 'unreadable')});
my $denied = qr/\[$notes_pid\] WARNING:  ovra bgworker: "\Q$notes_name\E" db_name\(postgres\) error processing batch => permission denied for table notes/;
$node->wait_for_log($denied, $log);
$node->wait_for_log($denied, -s $node->logfile);
pass('an owner without SELECT on the source: a WARNING at every pass');
is(waiting_worker_pid($node, $notes_name), $notes_pid, 'from the same worker');
$node->safe_psql('postgres', q{INSERT INTO big VALUES (300000, 'still running')});
$node->poll_query_until('postgres', "SELECT count(*) = 0 FROM public.ovra_pipeline_state_$big") or die 'another pipeline stalled';
pass('while other pipelines run');
$node->safe_psql('postgres', q{DELETE FROM ovra.pipeline_registry WHERE name = 'big'});

# --- a model that answers after 20 s ---------------------------------------------------------------
$node->safe_psql('postgres', qq{SELECT ovra.create_model('slow', 'embeddings', '{"url": "$base/v1/embeddings", "model": "m"}', validate => false)});
my $SLOW = q{'{"model": "slow", "data_format": "Text"}'};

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
my ($t, $t_name) = pipeline($node, 'postgres', 'term', options => $SLOW);
my $t_pid = waiting_worker_pid($node, $t_name);
busy('postgres', 'term');
$log = -s $node->logfile;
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
my ($c, $c_name) = pipeline($node, 'postgres', 'canc', options => $SLOW);
my $c_pid = waiting_worker_pid($node, $c_name);
busy('postgres', 'canc');
$log = -s $node->logfile;
$node->safe_psql('postgres', "SELECT pg_cancel_backend($c_pid)");
$node->wait_for_log(qr/background worker "\Q$c_name\E" \(PID $c_pid\) exited with exit code 1/, $log);
like(slurp_file($node->logfile, $log), qr/\[$c_pid\] ERROR:  canceling statement due to user request/, 'a cancel ends the worker by ERROR');
is(count_of('public.pipeline_canc'), '0', 'nothing of the batch committed');
$set_routes->({ '/v1/embeddings' => { width => 4 } });
$node->poll_query_until('postgres', q{SELECT count(*) = 1 FROM public.pipeline_canc}) or die 'never processed after the restart';
isnt(waiting_worker_pid($node, $c_name), $c_pid, 'the restarted worker processes the row');
$set_routes->({ '/v1/embeddings' => { width => 4, delay_ms => 20000 } });

# Its database dropped mid-batch.
$node->safe_psql('postgres', 'CREATE DATABASE busy');
$node->safe_psql('busy', 'CREATE EXTENSION ovra CASCADE');
$node->safe_psql('busy', qq{SELECT ovra.create_model('slow', 'embeddings', '{"url": "$base/v1/embeddings", "model": "m"}', validate => false)});
my ($d, $d_name) = pipeline($node, 'busy', 'dropped', options => $SLOW);
waiting_worker_pid($node, $d_name);
busy('busy', 'dropped');
my ($ret, $out, $err) = $node->psql('postgres', 'DROP DATABASE busy');
like($err, qr/database "busy" is being accessed by other users/, 'a plain DROP DATABASE refuses mid-batch');
($ret, $out, $err) = $node->psql('postgres', 'DROP DATABASE busy WITH (FORCE)');
is($ret, 0, 'DROP DATABASE WITH (FORCE) goes through mid-batch') or diag($err);
$set_routes->({ '/v1/embeddings' => { width => 4 } });

# --- SIGKILL of a busy worker --------------------------------------------------------------------------
my ($k, $k_name) = pipeline($node, 'postgres', 'killed', batch => 50);
my $k_pid = waiting_worker_pid($node, $k_name);
$node->safe_psql('postgres', q{INSERT INTO killed SELECT i, 'row ' || i FROM generate_series(1, 20000) i});
$node->poll_query_until('postgres', q{SELECT count(*) > 0 FROM public.pipeline_killed}) or die 'never started';
expect_kill($k_pid);
$log = -s $node->logfile;
kill 'KILL', $k_pid;
$node->wait_for_log(qr/all server processes terminated; reinitializing/, $log);
$node->poll_query_until('postgres', "SELECT count(*) = 0 FROM public.ovra_pipeline_state_$k") or die 'the queue never emptied after the crash';
is($node->safe_psql('postgres', q{SELECT count(*), count(DISTINCT source_id) FROM public.pipeline_killed}), '20000|20000',
	'after recovery each source row has exactly one vector row');

# --- the postmaster killed: after a new start the backlog drains ---------------------------------
$node->safe_psql('postgres', q{INSERT INTO killed SELECT i, 'row ' || i FROM generate_series(20001, 40000) i});
my @processes = split /\n/, $node->safe_psql('postgres', 'SELECT pid FROM pg_stat_activity WHERE pid <> pg_backend_pid()');
$node->kill9;
# Its processes end on their own once they notice; the next start needs them gone.
for my $pid (@processes)
{
	my $deadline = time() + $PostgreSQL::Test::Utils::timeout_default;
	select(undef, undef, undef, 0.1) while kill(0, $pid) && time() < $deadline;
}
my $deadline = time() + $PostgreSQL::Test::Utils::timeout_default;
select(undef, undef, undef, 0.2) until $node->start(fail_ok => 1) || time() > $deadline;
$node->poll_query_until('postgres', q{SELECT count(*) = 40000 FROM public.pipeline_killed}) or die 'the backlog never drained';
pass('after the postmaster was killed and started again the backlog drains');

# --- llama-server as a Background pipeline's model ----------------------------------------------------
my ($server, $llama) = tiny_llama_server('--embeddings', '--pooling', 'mean', '-c', '2048', '-np', '2', '-t', '2');
# Not named like a preset of schema ovra, which the pipelines' model path reaches first.
$node->safe_psql('postgres', qq{SELECT ovra.create_model('tiny_served', 'embeddings', '{"url": "$llama/v1/embeddings", "model": "tiny"}')});
my ($l, $l_name) = pipeline($node, 'postgres', 'lsrc', options => q{'{"model": "tiny_served", "data_format": "Text"}'});
my @texts = ('the server is to load the model', 'a query', 'hi there', 'tensor graph in the hub cache');
$node->safe_psql('postgres', 'INSERT INTO lsrc VALUES ' . join(', ', map { "($_, '$texts[$_ - 1]')" } 1 .. @texts));
$node->poll_query_until('postgres', 'SELECT count(*) = ' . scalar(@texts) . ' FROM public.pipeline_lsrc') or die 'llama never embedded';
my $http = HTTP::Tiny->new(timeout => 60);
my $worst = 0;
for my $i (1 .. @texts)
{
	my $answer = $http->post("$llama/v1/embeddings",
		{ headers => { 'content-type' => 'application/json' }, content => encode_json({ input => $texts[$i - 1], model => 'tiny' }) });
	my $want = decode_json($answer->{content})->{data}[0]{embedding};
	my @got = split /,/, $node->safe_psql('postgres', "SELECT trim(both '[]' FROM value::text) FROM public.pipeline_lsrc WHERE source_id = '$i'");
	for my $j (0 .. $#$want) { my $d = abs($got[$j] - $want->[$j]); $worst = $d if $d > $worst; }
}
cmp_ok($worst, '<=', 1e-5, "the stored vectors are llama-server's answers (largest difference $worst)");
$server->kill_kill;

$node->stop;
$fake->kill_kill;
done_testing();
