# The auto-processing triggers under hostile sizes and interruptions: a 40 MB body through the
# Background trigger (its key alone is queued) and through Live into a recorder (the same bytes);
# the vector table of a KnowledgeBase step sized by its model (a 384-wide one of the fake service)
# and typed with pgvector's schema (moved out of the caller's search_path);
# a Background set-up over 10^6 rows cancelled by statement_timeout leaves nothing behind and the
# next one works; a writer killed with kill -9 mid-insert leaves the keys of committed rows only.
use strict;
use warnings FATAL => 'all';
use FakeService;
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = preloaded_cluster('trigger_hostile', conf => "restart_after_crash = on\n");
$node->safe_psql('postgres', q{
	CREATE FUNCTION pg_temp.add(p_id int, p_name text, p_table text) RETURNS void LANGUAGE sql AS $$
	  INSERT INTO ovra.pipeline_registry (id, name, batch_size, background_sync_interval, owner_role, source_type,
	      source_schema, source, source_key_column, source_data_column, destination_type, destination_schema,
	      destination, destination_key_column, destination_data_column)
	    OVERRIDING SYSTEM VALUE
	    VALUES (p_id, p_name, 100, '30 seconds', current_user, 'Table', 'public', p_table, 'id', 'body', 'Table',
	            'public', 'pipeline_' || p_name, 'source_id', 'value');
	  SELECT ovra_test.pipeline_create_state_table(p_id), ovra_test.pipeline_create_error_log_table(p_id);
	$$;
	CREATE TABLE public.big (id bigint, body text);
	CREATE TABLE public.pipeline_big (source_id text);
	CREATE TABLE public.live (id bigint, body text);
	CREATE TABLE public.pipeline_live (source_id text);
	CREATE TABLE public.many (id bigint, body text);
	CREATE TABLE public.pipeline_many (source_id text);
	CREATE TABLE public.crash (id bigint, body text);
	CREATE TABLE public.pipeline_crash (source_id text);
	SELECT pg_temp.add(1, 'big', 'big'), pg_temp.add(2, 'live', 'live'), pg_temp.add(3, 'many', 'many'),
	       pg_temp.add(4, 'crash', 'crash');
	SELECT ovra_test.pipeline_set_auto_processing_mode(1, 'Background'),
	       ovra_test.pipeline_set_auto_processing_mode(2, 'Live'),
	       ovra_test.pipeline_set_auto_processing_mode(4, 'Background');
	CREATE TABLE public.live_log (op text, new_key text, size int, digest text);
	CREATE OR REPLACE FUNCTION ovra.auto_pipeline_live_dispatch(trigger_operation TEXT, pipeline_id INT, old_key TEXT,
	    new_key TEXT, old_value TEXT, new_value TEXT)
	RETURNS void LANGUAGE sql AS $$
	  INSERT INTO public.live_log VALUES (trigger_operation, new_key, octet_length(new_value), md5(new_value))
	$$;
	INSERT INTO public.many SELECT g, 'row ' || g FROM generate_series(1, 1000000) g;
});

# 40 MB bodies.
$node->safe_psql('postgres', q{
	INSERT INTO public.big SELECT 1, repeat('abcdefgh', 5000000);
	INSERT INTO public.live SELECT 1, repeat('abcdefgh', 5000000);
});
is($node->safe_psql('postgres', 'SELECT string_agg(source_id, \',\') FROM public.ovra_pipeline_state_1'), '1',
	'Background queues the key of a 40 MB row, and only the key');
is( $node->safe_psql('postgres', q{
		SELECT op, new_key, size, digest = (SELECT md5(body) FROM public.live) FROM public.live_log}),
	'INSERT|1|40000000|t', 'Live hands the 40 MB value over whole');

# A cancelled set-up over 10^6 rows.
my ($rc, $stdout, $stderr) = $node->psql('postgres', q{
	SET statement_timeout = '100ms';
	SELECT ovra_test.pipeline_set_auto_processing_mode(3, 'Background');
});
like($stderr, qr/canceling statement due to statement timeout/, 'the set-up is cancelled');
is( $node->safe_psql('postgres', q{
		SELECT (SELECT count(*) FROM pg_trigger WHERE tgrelid = 'public.many'::regclass),
		       to_regprocedure('public.pipeline_background_handler_3()') IS NULL,
		       (SELECT count(*) FROM public.ovra_pipeline_state_3),
		       (SELECT auto_processing FROM ovra.pipeline_registry WHERE id = 3)}),
	'0|t|0|Disabled', 'no trigger, function, queued row or mode is left');
$node->safe_psql('postgres', q{SELECT ovra_test.pipeline_set_auto_processing_mode(3, 'Background')});
is( $node->safe_psql('postgres', q{
		SELECT count(*), count(DISTINCT source_id) FROM public.ovra_pipeline_state_3}),
	'1000000|1000000', 'the next set-up queues every row once');

# A writer killed in the middle of its transaction.
$node->safe_psql('postgres', 'INSERT INTO public.crash SELECT g, \'kept\' FROM generate_series(1, 100) g');
my $writer = $node->background_psql('postgres', on_error_stop => 0);
my $pid = $writer->query_safe('SELECT pg_backend_pid()');
$writer->query_safe('BEGIN');
$writer->query_safe('INSERT INTO public.crash SELECT g, \'lost\' FROM generate_series(101, 200) g');
$writer->query_until(qr/sleeping/, "\\echo sleeping\nSELECT pg_sleep(600);\n");
expect_kill($pid);
my $log = -s $node->logfile;
kill 'KILL', $pid;
$node->wait_for_log(qr/all server processes terminated; reinitializing/, $log);
eval { $writer->quit };
$node->poll_query_until('postgres', 'SELECT true') or die 'the server did not come back';
is( $node->safe_psql('postgres', q{
		SELECT count(*), min(source_id::int), max(source_id::int) FROM public.ovra_pipeline_state_4}),
	'100|1|100', 'the queue holds the committed keys only');

# The vector table of a KnowledgeBase step, its knowledge base registered and linked by hand.
my ($fake, $base) = start_fake_service({ '/v1/embeddings' => { width => 384 } });
$node->safe_psql('postgres', qq{
	CREATE SCHEMA pgv;
	ALTER EXTENSION vector SET SCHEMA pgv;
	CREATE SERVER IF NOT EXISTS embeddings FOREIGN DATA WRAPPER ovra_model_registry;
	CREATE FOREIGN TABLE public.emb384 () SERVER embeddings OPTIONS (config '{"url": "$base/v1/embeddings", "model": "fake"}');
	CREATE TABLE public.kb_docs (id bigint, body text);
	INSERT INTO ovra.pipeline_registry (id, name, batch_size, background_sync_interval, owner_role, source_type,
	    source_schema, source, source_key_column, source_data_column, destination_type, destination_schema,
	    destination, destination_key_column, destination_data_column)
	  OVERRIDING SYSTEM VALUE
	  VALUES (5, 'kb', 100, '30 seconds', current_user, 'Table', 'public', 'kb_docs', 'id', 'body', 'Table',
	          'public', 'pipeline_kb', 'source_id', 'value');
	INSERT INTO ovra.pipeline_step (pipeline_id, step_order, operation, options)
	  VALUES (5, 1, 'KnowledgeBase', '{"model": "emb384", "data_format": "Text"}');
	INSERT INTO ovra.knowledge_base_registry (vector_schema, vector_table, model_name, distance_operator, vector_index)
	  VALUES ('public', 'pipeline_kb', 'emb384', 'Cosine', '{"type": "hnsw", "m": 16, "ef_construction": 64}');
	INSERT INTO ovra.knowledge_base_pipeline SELECT id, 5 FROM ovra.knowledge_base_registry;
});
$node->safe_psql('postgres', 'SELECT ovra_test.pipeline_create_destination_table(5, 1)');
is( $node->safe_psql('postgres', q{
		SELECT string_agg(attname || ' ' || format_type(atttypid, atttypmod), ', ' ORDER BY attnum)
		FROM pg_attribute WHERE attrelid = 'public.pipeline_kb'::regclass AND attnum > 0}),
	'id bigint, pipeline_id integer, source_id text, part_ids bigint[], value pgv.vector(384)',
	'the vector table is as wide as the model');
like($node->safe_psql('postgres', q{SELECT indexdef FROM pg_indexes WHERE indexname = 'vdx_pipeline_kb'}),
	qr/USING hnsw \(value pgv\.vector_cosine_ops\)/, 'with its vector index');
($rc, $stdout, $stderr) = $node->psql('postgres', 'SELECT ovra_test.pipeline_create_destination_table(5, 1)');
like($stderr, qr/The destination table 'public.pipeline_kb' already exists/, 'an existing vector table is refused');
$fake->kill_kill;

$node->stop;
done_testing();
