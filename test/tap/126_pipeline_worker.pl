# The dispatcher and the pipeline worker of a Background pipeline, from SQL: the worker runs as the
# pipeline's owner (a role that cannot log in), embeds what is inserted as run_pipeline would,
# advances the run id in every pass, idles while the pipeline is not in Background mode, ends with
# its pipeline, ends by ERROR and is started again without its run state, and takes a new wait cap
# at a reload.
use strict;
use warnings FATAL => 'all';
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = preloaded_cluster('pipeline_worker',
	conf => "ovra.bgworker_idle_wait_ms = 200\nlog_min_messages = debug1\n");
my $db_oid = $node->safe_psql('postgres', q{SELECT oid FROM pg_database WHERE datname = 'postgres'});

# Everything of the pipeline belongs to alice, who cannot log in.
$node->safe_psql('postgres', q{
	CREATE ROLE alice NOLOGIN;
	GRANT ovra_users TO alice;
	CREATE SCHEMA app AUTHORIZATION alice;
	SET ROLE alice;
	CREATE TABLE app.docs (id int PRIMARY KEY, body text);
	CREATE TABLE app.docs_copy (id int PRIMARY KEY, body text);
	SELECT ovra.create_pipeline('docs', 'app.docs', 'KnowledgeBase', 'id', 'body',
		auto_processing => 'Background', batch_size => 100, background_sync_interval => '1 second',
		step_1_options => '{"model": "dummy", "data_format": "Text"}');
	SELECT ovra.create_pipeline('docs_copy', 'app.docs_copy', 'KnowledgeBase', 'id', 'body',
		auto_processing => 'Disabled', step_1_options => '{"model": "dummy", "data_format": "Text"}');
});
my $id = $node->safe_psql('postgres', q{SELECT id FROM ovra.pipeline_registry WHERE name = 'docs'});
my $name = "ovra bgworker docs($id) db_oid($db_oid)";
my $run_id = sub { $node->safe_psql('postgres', q{SELECT current_run_id FROM ovra.pipeline_runtime_state WHERE name = 'docs'}) };
my $queued = sub { $node->safe_psql('postgres', "SELECT count(*) FROM app.ovra_pipeline_state_$id") };

my $pid = waiting_worker_pid($node, $name);
is($node->safe_psql('postgres', "SELECT usename FROM pg_stat_activity WHERE pid = $pid"), 'alice',
	'the worker runs as the pipeline owner, who cannot log in');

# --- rows inserted are embedded as run_pipeline embeds them ------------------------------------
$node->safe_psql('postgres', q{
	INSERT INTO app.docs SELECT i, 'document number ' || i || repeat(' text', i % 7) FROM generate_series(1, 1000) i;
	INSERT INTO app.docs_copy SELECT * FROM app.docs;
});
$node->poll_query_until('postgres', q{SELECT count(*) = 1000 FROM app.pipeline_docs})
  or die 'the worker never embedded the rows';
$node->poll_query_until('postgres', "SELECT count(*) = 0 FROM app.ovra_pipeline_state_$id") or die 'the queue never emptied';
$node->safe_psql('postgres', q{SET ROLE alice; SELECT ovra.run_pipeline('docs_copy')});
is($node->safe_psql('postgres', q{
	SELECT count(*) FROM app.pipeline_docs w FULL JOIN app.pipeline_docs_copy m USING (source_id, part_ids)
	 WHERE w.value IS DISTINCT FROM m.value}), '0', 'each of the 1000 vectors equals run_pipeline\'s');

my $before = $run_id->();
$node->poll_query_until('postgres', "SELECT current_run_id >= $before + 3 FROM ovra.pipeline_runtime_state WHERE name = 'docs'")
  or die 'the run id does not advance';
pass('idle passes advance the run id too');
is(waiting_worker_pid($node, $name), $pid, 'by the same worker');

# --- disabled, then back -----------------------------------------------------------------------
my $log = -s $node->logfile;
$node->safe_psql('postgres', q{SET ROLE alice; SELECT ovra.update_pipeline('docs', auto_processing => 'Disabled')});
$node->wait_for_log(qr/\[$pid\] DEBUG:  ovra bgworker: "\Q$name\E" db_name\(postgres\) background processing disabled on this pipeline; idling\.\.\./, $log);
$node->safe_psql('postgres', q{INSERT INTO app.docs SELECT i, 'late ' || i FROM generate_series(1001, 1100) i});
$node->wait_for_log(qr/\[$pid\] DEBUG:  ovra bgworker: "\Q$name\E" db_name\(postgres\) background processing disabled/, -s $node->logfile);
is($node->safe_psql('postgres', q{SELECT count(*) FROM app.pipeline_docs}), '1000', 'a disabled pipeline\'s rows wait');
# Back in Background mode, the rows written meanwhile are queued and processed.
$node->safe_psql('postgres', q{SET ROLE alice; SELECT ovra.update_pipeline('docs', auto_processing => 'Background')});
$node->poll_query_until('postgres', q{SELECT count(*) = 1100 FROM app.pipeline_docs}) or die 'never processed after re-enabling';
is(waiting_worker_pid($node, $name), $pid, 'the idling worker processes again once back in Background mode');
my $text = slurp_file($node->logfile, $log);
unlike($text, qr/is starting worker for pipeline id $id\b/, 'and the dispatcher registers no second worker');

# --- a new wait cap at a reload ------------------------------------------------------------------
# The pipeline's interval of two days, uncapped, keeps the next pass far away; the reload that caps
# the wait again wakes the worker, and the pass after it drains the new row.
$node->safe_psql('postgres', q{SET ROLE alice; SELECT ovra.update_pipeline('docs', background_sync_interval => '2 days')});
$log = -s $node->logfile;
$node->safe_psql('postgres', q{ALTER SYSTEM SET ovra.bgworker_idle_wait_ms = 0; SELECT pg_reload_conf()});
$node->wait_for_log(qr/\[$pid\] DEBUG:  ovra bgworker: "\Q$name\E" db_name\(postgres\) full pipeline iteration finished/, $log);
$node->safe_psql('postgres', q{INSERT INTO app.docs VALUES (5000, 'waits for the next pass')});
sleep 3;
is($queued->(), '1', 'without a cap the row waits out the two-day interval');
$node->safe_psql('postgres', q{ALTER SYSTEM SET ovra.bgworker_idle_wait_ms = 200; SELECT pg_reload_conf()});
$node->poll_query_until('postgres', "SELECT count(*) = 0 FROM app.ovra_pipeline_state_$id") or die 'the reload did not shorten the wait';
pass('a reload with a new cap shortens the wait under way');
$node->safe_psql('postgres', q{SET ROLE alice; SELECT ovra.update_pipeline('docs', background_sync_interval => '1 second')});

# --- its run state deleted: an ERROR, and the server's restart 23 s later ------------------------
$log = -s $node->logfile;
$node->safe_psql('postgres', q{DELETE FROM ovra.pipeline_runtime_state WHERE name = 'docs'});
$node->wait_for_log(qr/background worker "\Q$name\E" \(PID $pid\) exited with exit code 1/, $log);
$text = slurp_file($node->logfile, $log);
like($text, qr/\[$pid\] ERROR:  No pipeline_runtime_state entry found for "docs"/, 'finalize without run state ends the worker by ERROR');
my $ended = time;
$node->safe_psql('postgres', q{SELECT ovra_internal.add_pipeline_runtime_state('docs')});
my $restarted = waiting_worker_pid($node, $name);
my $after = time - $ended;
isnt($restarted, $pid, 'the worker runs again');
# The server starts it again 23 s after its ERROR, unless a dispatcher that never launched it (one
# the root started while the first was busy) starts it sooner, as its pass may.
ok($after >= 20 || slurp_file($node->logfile, $log) =~ /registering background worker "ovra dispatcher db_oid\(\d+\)"/,
	"about 23 s later ($after s), or sooner by a new dispatcher");

# --- deleted: the worker ends normally ------------------------------------------------------------
$log = -s $node->logfile;
$node->safe_psql('postgres', q{SET ROLE alice; SELECT ovra.delete_pipeline('docs')});
$node->wait_for_log(qr/DEBUG:  ovra bgworker: "\Q$name\E" db_name\(postgres\) unable to get pipeline id $id from registry; exiting => Pipeline with ID $id not found/, $log);
$node->poll_query_until('postgres', "SELECT count(*) = 0 FROM pg_stat_activity WHERE backend_type = '$name'")
  or die 'the worker did not end';
unlike(slurp_file($node->logfile, $log), qr/background worker "\Q$name\E" \(PID \d+\) exited with exit code 1/,
	'a deleted pipeline ends its worker normally');

$node->stop;
done_testing();
