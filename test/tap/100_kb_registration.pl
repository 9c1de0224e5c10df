# Registration of pipelines' knowledge bases with OpenAI-style models on the recording fake service
# (384 and 768 dimensions): created and joined, model and dimension mismatches, from_kb; and two
# sessions registering at one new destination at once.
use strict;
use warnings FATAL => 'all';
use FakeService;
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;

my ($fake, $base) = start_fake_service({
	'/a384/v1/embeddings' => { width => 384 },
	'/b384/v1/embeddings' => { width => 384 },
	'/c768/v1/embeddings' => { width => 768 },
});
my $node = preloaded_cluster('kb_registration');
$node->safe_psql('postgres', qq{
	CREATE SERVER IF NOT EXISTS embeddings FOREIGN DATA WRAPPER ovra_model_registry;
	CREATE FOREIGN TABLE a384 () SERVER embeddings OPTIONS (config '{"url": "$base/a384/v1/embeddings", "model": "a"}');
	CREATE FOREIGN TABLE b384 () SERVER embeddings OPTIONS (config '{"url": "$base/b384/v1/embeddings", "model": "b"}');
	CREATE FOREIGN TABLE c768 () SERVER embeddings OPTIONS (config '{"url": "$base/c768/v1/embeddings", "model": "c"}');
	CREATE TABLE public.src (id int PRIMARY KEY, body text);
	CREATE FUNCTION public.add_pipeline(p_name text, p_destination text) RETURNS int LANGUAGE sql AS \$\$
	  INSERT INTO ovra.pipeline_registry (name, batch_size, background_sync_interval, owner_role, source_type,
	    source_schema, source, source_key_column, source_data_column, destination_type, destination_schema,
	    destination, destination_key_column, destination_data_column)
	  VALUES (p_name, 100, '30 seconds', current_user, 'Table', 'public', 'src', 'id', 'body', 'Table', 'public',
	    p_destination, 'source_id', 'value') RETURNING id
	\$\$;
	CREATE FUNCTION public.vector_table(p_table text, p_width int) RETURNS void LANGUAGE plpgsql AS \$\$
	BEGIN
	  EXECUTE format('CREATE TABLE public.%I (id BIGSERIAL UNIQUE NOT NULL, pipeline_id INT NOT NULL,
	    source_id TEXT NOT NULL, part_ids BIGINT[], value vector(%s), PRIMARY KEY (pipeline_id, source_id, part_ids))',
	    p_table, p_width);
	END \$\$;
});

# A script on a new connection, on past its errors: what it printed and its messages.
sub run {
	my ($sql) = @_;
	my ($ret, $stdout, $stderr) = $node->psql('postgres', $sql, on_error_stop => 0);
	return ($stdout, $stderr);
}
sub register {
	my ($pipeline, $options) = @_;
	return run("SELECT ovra_test.register_knowledge_base('$pipeline', $options)");
}
sub links {
	my ($table) = @_;
	return $node->safe_psql('postgres', qq{
		SELECT string_agg(p.name, ',' ORDER BY p.name) FROM ovra.knowledge_base_pipeline l
		JOIN ovra.pipeline_registry p ON p.id = l.pipeline_id
		JOIN ovra.knowledge_base_registry r ON r.id = l.kb_id WHERE r.name = 'public.$table'});
}

$node->safe_psql('postgres', "SELECT add_pipeline('p' || g, 'kb') FROM generate_series(1, 6) g");
my ($out, $err) = register('p1', q{ovra.knowledge_base_config('a384', 'Text')});
is($out, 't', 'the first pipeline registers a knowledge base');
like($err, qr/INFO:  Created knowledge base "public.kb" for pipeline "p1"/, 'and says so');
$node->safe_psql('postgres', "SELECT vector_table('kb', 384)");

my @cases = (
	[ 'p2', q{ovra.knowledge_base_config('a384', 'Text')}, qr/INFO:  Attached pipeline "p2" to existing knowledge base "public.kb"/, 'the same model joins' ],
	[ 'p3', q{ovra.knowledge_base_config('b384', 'Text')}, qr/ERROR:  Invalid parameters: Model mismatch: existing KB uses 'a384' but pipeline specifies 'b384'/, 'another model of the same width is refused' ],
	[ 'p3', q{ovra.knowledge_base_config('c768', 'Text')}, qr/ERROR:  Invalid parameters: Model mismatch: existing KB uses 'a384' but pipeline specifies 'c768'/, 'and one of another width by its name first' ],
	[ 'p3', q{ovra.knowledge_base_config('a384', 'Text', 'Cosine')}, qr/ERROR:  Invalid parameters: Distance operator mismatch: existing KB uses 'L2' but pipeline specifies 'Cosine'/, 'L2 before Cosine' ],
	[ 'p3', q{ovra.knowledge_base_config('a384', 'Text', vector_index => '{"m": 16.0, "type": "hnsw", "ef_construction": 64}')}, qr/ERROR:  Invalid parameters: Vector index mismatch: existing KB has '\{"ef_construction":64,"m":16,"type":"hnsw"\}' but pipeline specifies '\{"ef_construction":64,"m":16.0,"type":"hnsw"\}'/, '16.0 is not 16' ],
	[ 'p4', q{ovra.knowledge_base_config('a384', 'Text', vector_index => '{"m": 16, "type": "hnsw", "ef_construction": 64}')}, qr/INFO:  Attached pipeline "p4"/, 'the default index in another order joins' ],
	[ 'p5', q{ovra.knowledge_base_config_from_kb('Text')}, qr/INFO:  Attached pipeline "p5"/, 'from_kb joins with the knowledge base\'s model' ],
);
for my $c (@cases) {
	my ($pipeline, $options, $expect, $name) = @$c;
	($out, $err) = register($pipeline, $options);
	like($err, $expect, $name);
}
is(links('kb'), 'p1,p2,p4,p5', 'the pipelines that joined are linked, the refused ones not');
is($node->safe_psql('postgres', q{SELECT model_name || ' ' || distance_operator || ' ' || vector_index FROM ovra.knowledge_base_registry WHERE name = 'public.kb'}),
	'a384 L2 {"m": 16, "type": "hnsw", "ef_construction": 64}', 'the registry row keeps the first pipeline\'s settings');

# A column whose width is not the model's: its width, the model and the model's width.
$node->safe_psql('postgres', q{
	SELECT add_pipeline('w1', 'kb_w'), add_pipeline('w2', 'kb_w');
	SELECT ovra_test.register_knowledge_base('w1', ovra.knowledge_base_config('a384', 'Text'));
	SELECT vector_table('kb_w', 768);
});
($out, $err) = register('w2', q{ovra.knowledge_base_config('a384', 'Text')});
like($err, qr/ERROR:  Invalid parameters: Embedding dimension mismatch: existing KB vector column has 768 dimensions but model 'a384' produces 384/,
	'768 against 384');
($out, $err) = register('w2', q{ovra.knowledge_base_config_from_kb('Text')});
like($err, qr/Embedding dimension mismatch: existing KB vector column has 768 dimensions/, 'from_kb still checks the width');

# Two sessions at one new destination. The first holds its registration uncommitted; the second
# waits for it and then joins (same model) or is refused (another model).
sub race {
	my ($table, $first_model, $second_model) = @_;
	$node->safe_psql('postgres', "SELECT add_pipeline('${table}_1', '$table'), add_pipeline('${table}_2', '$table')");
	my $first = $node->background_psql('postgres');
	$first->query_safe('BEGIN');
	# query, not query_safe: the INFO line of the new knowledge base comes on standard error.
	is($first->query("SELECT ovra_test.register_knowledge_base('${table}_1', ovra.knowledge_base_config('$first_model', 'Text'))"),
		't', "$table: the first creator registers");
	$first->{stderr} = '';
	$first->query_safe("SELECT vector_table('$table', 384)");
	my $second = $node->background_psql('postgres', on_error_stop => 0);
	my $pid = $second->query_safe('SELECT pg_backend_pid()');
	$second->query_until(qr/start/, "\\echo start\nSELECT ovra_test.register_knowledge_base('${table}_2', ovra.knowledge_base_config('$second_model', 'Text'));\n");
	$node->poll_query_until('postgres',
		"SELECT wait_event_type = 'Lock' AND wait_event = 'advisory' FROM pg_stat_activity WHERE pid = $pid")
	  or die 'the second registration never waited for the first';
	$first->query_safe('COMMIT');
	my $result = $second->query('SELECT 1');
	my $stderr = $second->{stderr};
	$first->quit;
	$second->quit;
	return $stderr;
}

my $stderr = race('kb_same', 'a384', 'a384');
like($stderr, qr/Attached pipeline "kb_same_2" to existing knowledge base "public.kb_same"/, 'the waiting creator joins');
unlike($stderr, qr/ERROR/, 'without an error');
is($node->safe_psql('postgres', q{SELECT count(*) FROM ovra.knowledge_base_registry WHERE name = 'public.kb_same'}), '1', 'one registry row');
is(links('kb_same'), 'kb_same_1,kb_same_2', 'and two links');

$stderr = race('kb_other', 'a384', 'b384');
like($stderr, qr/ERROR:  Invalid parameters: Model mismatch: existing KB uses 'a384' but pipeline specifies 'b384'/,
	'another model is refused once the first creator has committed');
is(links('kb_other'), 'kb_other_1', 'and only the first pipeline is linked');

$fake->kill_kill;
$node->stop;
done_testing();
