# The pipeline catalogue at hostile sizes: 10^5 pipelines of ten steps each read through both
# listing views with plans that do not grow per pipeline, a cancel midway through the read, a step
# whose stored options hold a 40 MB string, and a backend killed while it inserts 10^5 pipelines.
use strict;
use warnings FATAL => 'all';
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = preloaded_cluster('sizes', conf => "restart_after_crash = on\n");
my $insert = q{
	INSERT INTO ovra.pipeline_registry (name, batch_size, background_sync_interval, owner_role, source_type,
	  source_schema, source, source_key_column, source_data_column, destination_type, destination_schema, destination,
	  destination_key_column, destination_data_column)
	SELECT '%s' || g, 100, '30 seconds', current_user, 'Table', 'public', 'docs', 'id', 'body', 'Table', 'public',
	  'pipeline_%s' || g, 'source_id', 'value'
	FROM generate_series(1, 100000) g};
$node->safe_psql('postgres', sprintf($insert, 'p', 'p') . q{;
	INSERT INTO ovra.pipeline_step (pipeline_id, step_order, operation, options)
	SELECT r.id, o, 'ParsePdf', '{}' FROM ovra.pipeline_registry r, generate_series(1, 10) o;
	ANALYZE ovra.pipeline_registry, ovra.pipeline_step;
});

# The steps are aggregated once per pipeline and joined to the registry, never looked up per row.
for my $view (qw(pipelines_v6 pipelines_v7)) {
	my $plan = $node->safe_psql('postgres', "EXPLAIN (COSTS OFF) SELECT * FROM ovra.$view");
	unlike($plan, qr/SubPlan|Nested Loop[^\n]*\n(?:[^\n]*\n)*?[^\n]*pipeline_step/, "$view: no per-pipeline step lookup");
	is($node->safe_psql('postgres', "SELECT count(*), sum(jsonb_array_length(steps)) FROM ovra.$view"),
		'100000|1000000', "$view: every pipeline with its ten steps");
}

my $session = cancel_midway($node, 'SELECT sum(jsonb_array_length(steps)) FROM ovra.pipelines_v6', '%pipelines_v6%');
my $after = $session->query('SELECT count(*) FROM ovra.pipelines_v7');
like($session->{stderr}, qr/canceling statement due to user request/, 'a read of the view is cancelled midway');
is($after, '100000', 'and the session reads the view again');
$session->quit;
$node->safe_psql('postgres', 'TRUNCATE ovra.pipeline_registry CASCADE');

# A 40 MB string inside stored options loads.
$node->safe_psql('postgres', sprintf($insert =~ s/100000/1/r, 'big', 'big') . q{;
	INSERT INTO ovra.pipeline_step (pipeline_id, step_order, operation, options)
	SELECT id, 1, 'KnowledgeBase', jsonb_build_object('model', repeat('m', 40000000), 'data_format', 'Text')
	FROM ovra.pipeline_registry;
});
is($node->safe_psql('postgres', q{
	SELECT length(ovra_test.pipeline_steps('big1') -> 0 -> 'options' ->> 'model'),
	       length(ovra_test.pipeline_first_and_last_steps('big1') -> 1 -> 'options' ->> 'model')}),
	'40000000|40000000', 'a step with a 40 MB option loads');
$node->safe_psql('postgres', 'TRUNCATE ovra.pipeline_registry CASCADE');

# A backend killed in the middle of inserting 10^5 pipelines leaves none behind.
my $writer = $node->background_psql('postgres', on_error_stop => 0);
my $pid = $writer->query_safe('SELECT pg_backend_pid()');
$writer->query_safe('BEGIN');
$writer->query_safe(sprintf($insert, 'k', 'k'));
$writer->query_until(qr/sleeping/, "\\echo sleeping\nSELECT pg_sleep(600);\n");
expect_kill($pid);
my $log = -s $node->logfile;
kill 'KILL', $pid;
$node->wait_for_log(qr/all server processes terminated; reinitializing/, $log);
eval { $writer->quit };
$node->poll_query_until('postgres', 'SELECT true') or die 'the server did not come back';
is($node->safe_psql('postgres', 'SELECT count(*) FROM ovra.pipeline_registry'), '0', 'no pipeline survives the kill');

$node->stop;
done_testing();
