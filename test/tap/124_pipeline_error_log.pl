# The error-log functions and the metrics against other sessions, hostile sizes, a cancel and a
# crash: two sessions requeueing overlapping ids, a 10^5-row log read through its failed_at index,
# cleared in one DELETE and requeued whole, metrics over 10^5-row tables, a cancel in the middle of
# the summaries of 50 pipelines, and a requeue killed midway.
use strict;
use warnings FATAL => 'all';
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = preloaded_cluster('pipeline_error_log', conf => "restart_after_crash = on\n");
$node->safe_psql('postgres', q{
	CREATE TABLE docs (id int PRIMARY KEY, body text);
	INSERT INTO docs SELECT g, 'document ' || g FROM generate_series(1, 100000) g;
	SELECT name FROM ovra.create_pipeline('el', 'docs', 'ChunkText', 'id', 'body');
});
my $id = $node->safe_psql('postgres', q{SELECT id FROM ovra.pipeline_registry WHERE name = 'el'});
my $state = "public.ovra_pipeline_state_$id";

# Record-level rows 1..n, each of source 's' || (id % sources).
sub fill_log {
	my ($n, $sources) = @_;
	$node->safe_psql('postgres', qq{
		TRUNCATE pipeline_el_errors, $state;
		INSERT INTO pipeline_el_errors (id, source_id, pipeline_step, step_operation, error_message, error_category, failed_at)
		SELECT g, 's' || (g % $sources), 1, 'ChunkText', 'bad ' || g, 'RecordPermanent', now() - g * interval '1 ms'
		FROM generate_series(1, $n) g;
		ANALYZE pipeline_el_errors;
	});
}

# Two sessions, overlapping ids: the second waits on the first's row locks and then finds the
# shared ids gone, so each id is requeued once.
{
	fill_log(6, 1000);
	my $first = $node->background_psql('postgres');
	my $second = $node->background_psql('postgres', on_error_stop => 0);
	$first->query_safe('BEGIN');
	is($first->query_safe(q{SELECT string_agg(error_id || ':' || action, ' ') FROM ovra.requeue_pipeline_errors('el', '{1,2,3,4}')}),
		'1:requeued 2:requeued 3:requeued 4:requeued', 'the first session requeues its ids');
	my $pid = $second->query_safe('SELECT pg_backend_pid()');
	$second->query_until(qr/start/, qq{\\echo start\nSELECT string_agg(error_id || ':' || action, ' ') FROM ovra.requeue_pipeline_errors('el', '{3,4,5,6}');\n});
	ok($node->poll_query_until('postgres', "SELECT wait_event_type = 'Lock' FROM pg_stat_activity WHERE pid = $pid"),
		'the second waits for the first');
	$first->query_safe('COMMIT');
	like($second->query('SELECT 1'), qr/^3:not_found 4:not_found 5:requeued 6:requeued\n/m,
		'and then requeues only the ids the first left');
	$first->quit;
	$second->quit;
	is($node->safe_psql('postgres', "SELECT string_agg(source_id, ',' ORDER BY source_id) FROM $state"),
		's1,s2,s3,s4,s5,s6', 'one state event per requeued row');
	is($node->safe_psql('postgres', 'SELECT count(*) FROM pipeline_el_errors'), '0', 'and no row left');
}

# A 10^5-row log: a page of the newest rows comes from the failed_at index, not a sort of the log.
fill_log(100000, 50000);
{
	my ($ret, $out, $err) = $node->psql('postgres', q{
		LOAD 'auto_explain';
		SET auto_explain.log_min_duration = 0;
		SET auto_explain.log_nested_statements = on;
		SET auto_explain.log_level = notice;
		SET client_min_messages = notice;
		SELECT string_agg(id::text, ',') FROM ovra.get_error_logs('el', p_limit => 10);
	});
	is($out, '1,2,3,4,5,6,7,8,9,10', 'the ten newest rows of 10^5');
	like($err, qr/Index Scan Backward using ovra_eidx_${id}_failed_at on pipeline_el_errors/,
		'read backwards through the failed_at index');
}

# Metrics over 10^5-row source, state table, destination and log.
$node->safe_psql('postgres', qq{
	INSERT INTO $state (source_id) SELECT g::text FROM generate_series(1, 100000) g;
	INSERT INTO pipeline_el (source_id, part_ids, value) SELECT g::text, '{0}', 'x' FROM generate_series(1, 100000) g;
});
is($node->safe_psql('postgres', q{
	SELECT concat_ws(' ', count_events, count_source, count_destination, count_errors_record, count_errors_pipeline, status)
	FROM ovra.get_pipeline_metrics('el')}), '100000 100000 100000 100000 0 PartialErrors',
	'metrics over 10^5-row tables');

# Requeueing 10^5 ids answers each once and queues one event per distinct source.
$node->safe_psql('postgres', "TRUNCATE $state");
is($node->safe_psql('postgres', q{
	SELECT count(*), count(*) FILTER (WHERE action = 'requeued'), count(DISTINCT error_id)
	FROM ovra.requeue_pipeline_errors('el', ARRAY(SELECT generate_series(1, 100000)::bigint))}),
	'100000|100000|100000', '10^5 ids requeued');
is($node->safe_psql('postgres', "SELECT count(*), count(DISTINCT source_id) FROM $state"), '50000|50000',
	'one event per distinct source');

# Clearing 10^5 ids is one DELETE.
fill_log(100000, 50000);
is($node->safe_psql('postgres', q{
	CREATE TABLE statements (op text);
	CREATE FUNCTION count_statement() RETURNS trigger LANGUAGE plpgsql AS $$
	BEGIN INSERT INTO public.statements VALUES (TG_OP); RETURN NULL; END $$;
	CREATE TRIGGER count_statements AFTER DELETE ON pipeline_el_errors FOR EACH STATEMENT EXECUTE FUNCTION count_statement();
	SELECT ovra.clear_error_logs('el', ARRAY(SELECT generate_series(1, 100000)::bigint));
	SELECT count(*) FROM statements;
	SELECT count(*) FROM pipeline_el_errors;
	DROP TRIGGER count_statements ON pipeline_el_errors;
}), "100000\n1\n0", '10^5 ids cleared by one DELETE');

# 50 pipelines whose logs take a while to read: a cancel midway ends the summaries, even though
# each pipeline's read runs in an exception block that skips its errors.
$node->safe_psql('postgres', q{
	CREATE SCHEMA slow;
	INSERT INTO ovra.pipeline_registry (name, batch_size, background_sync_interval, owner_role, source_type,
	                                    source_schema, source, source_key_column, source_data_column,
	                                    destination_type, destination_schema, destination, destination_key_column,
	                                    destination_data_column)
	SELECT 'slow' || g, 10, '30 seconds', current_user, 'Table', 'slow', 'docs', 'id', 'body',
	       'Table', 'slow', 'out', 'source_id', 'value' FROM generate_series(1, 50) g;
	DO $$
	BEGIN
	  FOR g IN 1 .. 50 LOOP
	    EXECUTE format($v$CREATE VIEW slow.pipeline_slow%s_errors AS
	      SELECT 1::smallint AS pipeline_step, 'ChunkText'::ovra.PipelineStepOperation AS step_operation,
	             'RecordTemporary'::ovra.ErrorBlocking AS error_category, now() AS failed_at
	      FROM pg_sleep(0.05)$v$, g);
	  END LOOP;
	END $$;
});
{
	my $session = cancel_midway($node, 'SELECT count(*) FROM ovra.get_all_error_summaries()',
		'%get_all_error_summaries%');
	$session->query('SELECT 1');
	like($session->{stderr}, qr/canceling statement due to user request/, 'a cancel ends the summaries of 50 pipelines');
	$session->quit;
	is($node->safe_psql('postgres', 'SELECT count(*) FROM ovra.get_all_error_summaries()'), '50',
		'which otherwise answer for every pipeline');
}

# SIGKILL while a requeue waits to queue its events, its log rows already deleted: after recovery
# the log and the state table are as they were.
fill_log(10, 3);
{
	my $holder = $node->background_psql('postgres');
	$holder->query_safe('BEGIN');
	$holder->query_safe("LOCK TABLE $state IN SHARE MODE");
	my $session = $node->background_psql('postgres', on_error_stop => 0);
	my $pid = $session->query_safe('SELECT pg_backend_pid()');
	$session->query_until(qr/start/, "\\echo start\nSELECT count(*) FROM ovra.requeue_pipeline_errors('el', '{1,2,3,4,5}');\n");
	$node->poll_query_until('postgres', "SELECT wait_event_type = 'Lock' FROM pg_stat_activity WHERE pid = $pid")
	  or die 'the requeue never waits';
	expect_kill($pid);
	kill 'KILL', $pid;
	eval { $session->quit };
	eval { $holder->quit };
	$node->poll_query_until('postgres', 'SELECT true') or die 'no recovery';
	is($node->safe_psql('postgres', "SELECT (SELECT count(*) FROM pipeline_el_errors), (SELECT count(*) FROM $state)"),
		'10|0', 'a requeue killed midway changed nothing');
}

$node->stop;
done_testing();
