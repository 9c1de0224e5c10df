# A knowledge base's ivfflat index rebuilt over 10^5 rows of 384 dimensions: a statement timeout
# midway and a backend killed midway both leave the old index valid and the registry row as it was.
use strict;
use warnings FATAL => 'all';
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = preloaded_cluster('vector_index', conf => "restart_after_crash = on\nmaintenance_work_mem = '256MB'\n");
$node->safe_psql('postgres', q{
	CREATE TABLE public.src (id int PRIMARY KEY, body text);
	INSERT INTO ovra.pipeline_registry (name, batch_size, background_sync_interval, owner_role, source_type,
	  source_schema, source, source_key_column, source_data_column, destination_type, destination_schema,
	  destination, destination_key_column, destination_data_column)
	VALUES ('big', 100, '30 seconds', current_user, 'Table', 'public', 'src', 'id', 'body', 'Table', 'public',
	  'kb', 'source_id', 'value');
	CREATE TABLE public.kb (id BIGSERIAL UNIQUE NOT NULL, pipeline_id INT NOT NULL, source_id TEXT NOT NULL,
	  part_ids BIGINT[], value vector(384), PRIMARY KEY (pipeline_id, source_id, part_ids));
	INSERT INTO ovra.knowledge_base_registry (vector_schema, vector_table, model_name, vector_index)
	  VALUES ('public', 'kb', 'dummy', '{"type": "ivfflat", "lists": 200}');
	INSERT INTO ovra.knowledge_base_pipeline SELECT r.id, p.id FROM ovra.knowledge_base_registry r, ovra.pipeline_registry p;
	INSERT INTO public.kb (pipeline_id, source_id, part_ids, value)
	  SELECT 1, g::text, '{0}', (SELECT array_agg(random())::vector(384) FROM generate_series(1, 384) WHERE g > 0)
	  FROM generate_series(1, 100000) g;
});
my $ensure = q{SELECT ovra_test.ensure_vector_index(1, 'public', 'kb', 'value', 'L2')};
$node->safe_psql('postgres', $ensure);
my $state = q{SELECT c.oid || ' ' || i.indisvalid || ' ' || (SELECT vector_index FROM ovra.knowledge_base_registry)
	FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid WHERE c.relname = 'vdx_kb'};
my $before = $node->safe_psql('postgres', $state);
like($before, qr/^\d+ true \{"type": "ivfflat", "lists": 200\}$/, 'the first call builds the index');

# A statement timeout while the index is built again.
my ($ret, $stdout, $stderr) = $node->psql('postgres', "SET statement_timeout = '300ms'; $ensure", on_error_stop => 0);
like($stderr, qr/canceling statement due to statement timeout/, 'the rebuild is cancelled by the timeout');
is($node->safe_psql('postgres', $state), $before, 'the old index stays, valid, and the registry row unchanged');

# A backend killed while it builds: recovery brings back the index as it was.
my $session = $node->background_psql('postgres', on_error_stop => 0);
my $pid = $session->query_safe('SELECT pg_backend_pid()');
$session->query_until(qr/start/, "\\echo start\n$ensure;\n");
$node->poll_query_until('postgres', "SELECT count(*) = 1 FROM pg_stat_progress_create_index WHERE pid = $pid")
  or die 'the rebuild never started';
expect_kill($pid);
my $log = -s $node->logfile;
kill 'KILL', $pid;
$node->wait_for_log(qr/all server processes terminated; reinitializing/, $log);
$node->poll_query_until('postgres', 'SELECT true') or die 'the server did not come back';
eval { $session->quit };
is($node->safe_psql('postgres', $state), $before, 'after the crash the old index is there, valid, and the row as it was');
is($node->safe_psql('postgres', q{SET enable_seqscan = off; EXPLAIN (COSTS OFF) SELECT id FROM public.kb ORDER BY value <-> (SELECT value FROM public.kb LIMIT 1) LIMIT 1}) =~ /vdx_kb/ ? 1 : 0,
	1, 'and queries use it');

# Called again, it builds the index anew.
$node->safe_psql('postgres', $ensure);
my $after = $node->safe_psql('postgres', $state);
isnt((split / /, $after)[0], (split / /, $before)[0], 'a completed call rebuilds the index');
like($after, qr/^\d+ true /, 'valid');

$node->stop;
done_testing();
