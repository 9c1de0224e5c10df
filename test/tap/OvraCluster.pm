# The cluster most TAP tests start from: ovra preloaded, the server running and, unless told
# otherwise, the test build's extension ovra_test (with ovra) created in database postgres.
package OvraCluster;
use strict;
use warnings FATAL => 'all';
use Exporter 'import';
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Time::HiRes ();

our @EXPORT = qw(preloaded_cluster active_midway cancel_midway kill_midway expect_kill waiting_worker_pid background_pipeline alone_and_in_a_batch);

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

# active_midway(NODE, STATEMENT, LIKE, SETUP...) -> (session, pid): runs SETUP statements and then
# STATEMENT in a session of its own, and returns once the session is active on a query LIKE the
# pattern.
sub active_midway {
	my ($node, $statement, $like, @setup) = @_;
	my $session = $node->background_psql('postgres', on_error_stop => 0);
	my $pid = $session->query_safe('SELECT pg_backend_pid()');
	$session->query_safe($_) for @setup;
	$session->query_until(qr/start/, "\\echo start\n$statement;\n");
	$node->poll_query_until('postgres',
		"SELECT state = 'active' AND query LIKE '$like' FROM pg_stat_activity WHERE pid = $pid")
	  or die "never active: $statement";
	return ($session, $pid);
}

# cancel_midway(NODE, STATEMENT, LIKE, SETUP...) -> the background session: STATEMENT as
# active_midway runs it, cancelled once active. Read the session's stderr and use it on.
sub cancel_midway {
	my ($node, @args) = @_;
	my ($session, $pid) = active_midway($node, @args);
	$node->safe_psql('postgres', "SELECT pg_cancel_backend($pid)");
	return $session;
}

# kill_midway(NODE, STATEMENT, LIKE): STATEMENT as active_midway runs it, its backend killed with
# SIGKILL after a second of work; returns once the server has restarted.
sub kill_midway {
	my ($node, $statement, $like) = @_;
	my ($victim, $pid) = active_midway($node, $statement, $like);
	sleep 1;
	expect_kill($pid);
	my $log = -s $node->logfile;
	kill 'KILL', $pid;
	$node->wait_for_log(qr/all server processes terminated; reinitializing/, $log);
	eval { $victim->quit };
	$node->poll_query_until('postgres', 'SELECT true') or die 'the server did not come back';
}

# expect_kill(PID): the test kills PID on purpose, so the runner's crash scan leaves the log lines
# that name it alone.
sub expect_kill
{
	my ($pid) = @_;
	append_to_file("$PostgreSQL::Test::Utils::log_path/expected-kills", "$pid\n");
}

# waiting_worker_pid(NODE, NAME) -> the pid of the background worker of that name once it waits in
# its loop (its wait event type is then Extension); dies if none does in time.
sub waiting_worker_pid
{
	my ($node, $name) = @_;
	# One query both finds the worker waiting and reads its pid: a worker seen waiting by one query
	# may be awake by the next.
	my $query = "SELECT pid FROM pg_stat_activity WHERE backend_type = '$name' AND wait_event_type = 'Extension' ORDER BY pid LIMIT 1";
	for (1 .. 10 * $PostgreSQL::Test::Utils::timeout_default) {
		# psql, not safe_psql: the server may still be restarting after a crash.
		my ($ret, $pid) = $node->psql('postgres', $query);
		return $pid if $ret == 0 && $pid ne '';
		Time::HiRes::usleep(100_000);
	}
	die "no waiting worker \"$name\"";
}

# background_pipeline(NODE, DB, NAME, options => STEP_1_OPTIONS, batch => SIZE) -> (id, worker name):
# makes table NAME (id int PRIMARY KEY, body text) and a Background KnowledgeBase pipeline of that
# name over it, passing every second; by default over the dummy model, 100 rows a batch.
sub background_pipeline
{
	my ($node, $db, $name, %o) = @_;
	my $options = $o{options} // q{'{"model": "dummy", "data_format": "Text"}'};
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

# Texts of mixed lengths, the longest among them: a word, twenty-three words (of the fixtures'
# vocabulary, within the positions of every fixture model), two words.
our @MIXED_LENGTHS = ('hi',
	'the server is to load the model and the weight of the tensor graph in the hub cache to embed the query text',
	'a query');

# alone_and_in_a_batch(NODE, MODEL) -> (count, same widths, largest difference): each text of
# @MIXED_LENGTHS encoded alone (encode_text) against its row of one encode_text_batch over all of
# them. A text's vector must not depend on the other texts of its call.
sub alone_and_in_a_batch {
	my ($node, $model) = @_;
	my @texts = @MIXED_LENGTHS;
	my $array = 'ARRAY[' . join(', ', map { "\$t\$$_\$t\$" } @texts) . ']';
	my $row = $node->safe_psql('postgres', qq{
WITH texts AS (SELECT t, i FROM unnest($array) WITH ORDINALITY u(t, i)),
     batch AS (SELECT v, i FROM ovra.encode_text_batch('$model', $array) WITH ORDINALITY b(v, i)),
     pairs AS (SELECT ovra.encode_text('$model', t) AS alone, v AS together FROM texts JOIN batch USING (i))
SELECT count(*), bool_and(cardinality(alone) = cardinality(together) AND cardinality(alone) > 0),
       max((SELECT max(abs(a - b)) FROM unnest(alone, together) x(a, b)))
  FROM pairs});
	return split /\|/, $row;
}

1;
