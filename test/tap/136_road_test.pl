# One user's afternoon with ovra in one cluster set up as a user's own server is (the library in
# shared_preload_libraries, CREATE EXTENSION ovra CASCADE), the background workers on and every
# peer on loopback: models from the fixture hub, a GGUF file and a scripted chat service; a table of
# 10^4 rows and an S3 volume of PDFs and HTML files embedded into one knowledge base by Background
# pipelines while their worker is killed and terminated and the rows change; retrieval; a semantic
# knowledge base and an alias; an agent with a SQL, a native and an MCP tool; a dump restored into a
# second cluster; and the extension dropped and created again.
use strict;
use warnings FATAL => 'all';
use File::Basename qw(dirname);
use FakeService;
use IO::Socket::INET;
use IPC::Run qw(start pump timeout);
use JSON::PP;
use McpHost;
use OvraCluster;
use MotoServer;
use PostgreSQL::Test::Utils;
use Test::More;

my $peers = dirname($INC{'OvraCluster.pm'}) . '/../peers';
my $docs = PostgreSQL::Test::Utils::tempdir;
system('python3', "$peers/road_documents.py", $docs) == 0 or die 'the documents were not written';
my $cache = PostgreSQL::Test::Utils::tempdir;

# --- the peers ---------------------------------------------------------------------------------------
my ($hub_in, $hub_out, $hub_err) = ('', '', '');
my $hub = start [ $ENV{OVRA_FIXTURE_HUB}, "$ENV{OVRA_LOCAL_FIXTURES}/hub" ], \$hub_in, \$hub_out, \$hub_err, timeout(900);
pump $hub until $hub_out =~ /^(\d+)\n/;
my $hub_url = "http://127.0.0.1:$1";

my ($moto, $s3) = start_moto();
sub boto3 {
	my ($code) = @_;
	my ($out, $err);
	IPC::Run::run([ 'python3', '-c', "import boto3, glob, os\ns3 = boto3.client('s3', endpoint_url='$s3', region_name='us-east-1', "
		  . "aws_access_key_id='test', aws_secret_access_key='test')\n$code" ], '>', \$out, '2>', \$err) or die "boto3 failed: $err";
	return $out;
}
boto3(qq{s3.create_bucket(Bucket='road')
for d in ('pdf', 'html'):
    for p in sorted(glob.glob('$docs/' + d + '/*')):
        s3.upload_file(p, 'road', 'docs/' + d + '/' + os.path.basename(p))
s3.upload_file('$docs/damaged.pdf', 'road', 'docs/pdf/doc51.pdf')});

# The recording fake service: a bag-of-words embedding model for the catalogue, and the chat model,
# scripted turn by turn.
my %words = ('/v1/embeddings' => { width => 256, words => JSON::PP::true });
my ($fake, $fake_base, $fake_requests, $set_routes) = start_fake_service({%words});

# --- the cluster, as the README's Install section sets one up --------------------------------------------
my $worker_conf = "ovra.bgworker_idle_wait_ms = 200\nrestart_after_crash = on\nlog_min_messages = debug1\n"
  . "ovra.egress_allowlist = '127.0.0.1'\n";
my $node = PostgreSQL::Test::Cluster->new('road');
$node->init;
$node->append_conf('postgresql.conf', "shared_preload_libraries = 'dravo, ovra'\n$worker_conf");
{
	# The hub's files go to the default cache under TMPDIR.
	local $ENV{HF_ENDPOINT} = $hub_url;
	local $ENV{TMPDIR} = $cache;
	$node->start;
}
$node->safe_psql('postgres', 'CREATE EXTENSION ovra CASCADE');
my $db_oid = $node->safe_psql('postgres', q{SELECT oid FROM pg_database WHERE datname = 'postgres'});
sub sql { return $node->safe_psql('postgres', $_[0]) }
sub as_alice { return $node->safe_psql('postgres', $_[0], extra_params => [ '-U', 'alice' ]) }

# --- 1. models, created by a member of ovra_users -------------------------------------------------------
my $gguf = "$ENV{OVRA_LOCAL_FIXTURES}/hub/ovra-gguf/bert-tiny/main/bert-tiny.gguf";
sql(q{
	CREATE ROLE alice LOGIN IN ROLE ovra_users;
	CREATE SCHEMA app AUTHORIZATION alice;
	-- A model file named by its path needs the right to read server files.
	GRANT pg_read_server_files TO alice;
	GRANT CREATE ON SCHEMA public TO alice;
});
as_alice(qq{
	SELECT ovra.create_model('road_bert', 'bert_local', '{"model": "ovra-fixtures/bert-tiny", "revision": "main"}');
	SELECT ovra.create_model('road_gguf', 'llamacpp_embeddings', '{"local_path": "$gguf", "n_ctx": 64}');
	SELECT ovra.create_model('road_words', 'embeddings', '{"url": "$fake_base/v1/embeddings", "model": "words"}');
	SELECT ovra.create_model('road_chat', 'completions', '{"model": "m", "url": "$fake_base/v1/chat/completions"}', validate => false);
});
is(as_alice(q{SELECT string_agg(name || ':' || provider, ' ' ORDER BY name) FROM ovra.list_models() WHERE name LIKE 'road%'}),
	'road_bert:bert_local road_chat:completions road_gguf:llamacpp_embeddings road_words:embeddings', 'alice registered the models');
is(as_alice(q{SELECT cardinality(ovra.encode_text('road_bert', 'the model loads')) || ' ' || cardinality(ovra.encode_text('road_gguf', 'the model loads'))}),
	'32 32', 'both encoders answer her, the hub model fetched through the fixture hub');

# --- 2. a table source and a volume source into one knowledge base, in Background mode ----------------------
my $chunking = '{"desired_length": 40}';
as_alice(qq{
	SET client_min_messages = warning;
	CREATE TABLE app.docs (id int PRIMARY KEY, body text);
	COMMENT ON TABLE app.docs IS 'documents written by the support team about the product';
	SELECT ovra.create_pipeline('docs', 'app.docs', 'ChunkText', 'id', 'body', auto_processing => 'Background',
		batch_size => 500, background_sync_interval => '1 second',
		step_1_options => '{"desired_length": 40, "intermediate_destination": {"enabled": true}}',
		step_2 => 'KnowledgeBase', step_2_options => ovra.knowledge_base_config('road_bert', 'Text'));
});
my $kb = 'app.pipeline_docs';
# A Live pipeline on the GGUF model: each memo embedded as it is written.
as_alice(q{
	CREATE TABLE app.memos (id int PRIMARY KEY, body text);
	SELECT ovra.create_pipeline('memos', 'app.memos', 'KnowledgeBase', 'id', 'body', auto_processing => 'Live',
		step_1_options => ovra.knowledge_base_config('road_gguf', 'Text'));
	INSERT INTO app.memos VALUES (1, 'the cache of the hub');
});
is(as_alice(q{SELECT count(*) FROM app.pipeline_memos WHERE source_id = '1'}), '1', 'a Live insert is embedded by the GGUF model');
sql(qq{
	SET client_min_messages = warning;
	CREATE EXTENSION dravo;
	CREATE SERVER s3road FOREIGN DATA WRAPPER dravo OPTIONS (url 's3://road/docs/', "s3.endpoint" '$s3',
		"s3.region" 'us-east-1', "s3.access-key-id" 'test', "s3.secret-access-key" 'test');
	SELECT ovra.create_volume('pdfs', 's3road', 'pdf', 'Pdf');
	SELECT ovra.create_volume('pages', 's3road', 'html', 'Text');
	SELECT ovra.create_pipeline('pdfs', 'pdfs', 'ParsePdf', auto_processing => 'Background', batch_size => 10,
		background_sync_interval => '1 second', destination => '$kb',
		step_2 => 'ChunkText', step_2_options => '{"desired_length": 40, "intermediate_destination": {"enabled": true}}',
		step_3 => 'KnowledgeBase', step_3_options => ovra.knowledge_base_config_from_kb('Text'));
	SELECT ovra.create_pipeline('pages', 'pages', 'ParseHtml', auto_processing => 'Background', batch_size => 10,
		background_sync_interval => '1 second', destination => '$kb',
		step_2 => 'ChunkText', step_2_options => '{"desired_length": 40, "intermediate_destination": {"enabled": true}}',
		step_3 => 'KnowledgeBase', step_3_options => ovra.knowledge_base_config_from_kb('Text'));
});
my %id = map { $_ => sql("SELECT id FROM ovra.pipeline_registry WHERE name = '$_'") } qw(docs pdfs pages);
my %worker = map { $_ => "ovra bgworker $_($id{$_}) db_oid($db_oid)" } keys %id;
is(sql(qq{SELECT string_agg(p.name, ',' ORDER BY p.name) FROM ovra.knowledge_base_pipeline l
	JOIN ovra.knowledge_base_registry k ON k.id = l.kb_id JOIN ovra.pipeline_registry p ON p.id = l.pipeline_id
	WHERE k.name = '$kb'}), 'docs,pages,pdfs', 'the three pipelines share one knowledge base');

# --- 3. the worker killed and terminated while the rows change ------------------------------------------------
my $docs_pid = waiting_worker_pid($node, $worker{docs});
is(sql("SELECT usename FROM pg_stat_activity WHERE pid = $docs_pid"), 'alice', "the table's worker runs as alice");
as_alice(qq{\\copy app.docs FROM '$docs/rows.tsv'});
$node->poll_query_until('postgres', "SELECT count(DISTINCT source_id) > 1000 FROM $kb WHERE pipeline_id = $id{docs}")
  or die 'the worker never started on the rows';
my $busy = waiting_worker_pid($node, $worker{docs});
my $killed = $busy;
expect_kill($killed);
my $log = -s $node->logfile;
kill 'KILL', $busy;
$node->wait_for_log(qr/all server processes terminated; reinitializing/, $log);
pass('a worker killed by SIGKILL takes the server through its crash restart');

# The rows change while the new worker drains what is left.
$busy = waiting_worker_pid($node, $worker{docs});
as_alice(q{
	UPDATE app.docs SET body = body || ' revision answer' WHERE id % 17 = 0;
	DELETE FROM app.docs WHERE id % 23 = 0;
	INSERT INTO app.docs SELECT 10000 + i, 'postgres extension tool call ' || i FROM generate_series(1, 300) i;
});
$log = -s $node->logfile;
sql("SELECT pg_terminate_backend($busy)");
$node->wait_for_log(qr/background worker "\Q$worker{docs}\E" \(PID $busy\) exited with exit code 0/, $log);
as_alice(q{
	UPDATE app.docs SET body = body || ' query prompt answer' WHERE id BETWEEN 5000 AND 5100;
	DELETE FROM app.docs WHERE id BETWEEN 9000 AND 9050;
});
# A terminated worker stays away until a new dispatcher starts it: the dispatcher starts a pipeline's
# worker once. Terminated too, the dispatcher is started again by the root, and its worker with it.
my $dispatcher = waiting_worker_pid($node, "ovra dispatcher db_oid($db_oid)");
sql("SELECT pg_terminate_backend($dispatcher)");
my $again = waiting_worker_pid($node, $worker{docs});
isnt($again, $busy, 'a new dispatcher starts the terminated worker again');

# The damaged PDF is reported; replaced, and its error requeued, it is embedded.
$node->poll_query_until('postgres', q{SELECT count(*) = 1 FROM public.pipeline_pdfs_errors})
  or die 'the damaged PDF was never reported';
is(sql(q{SELECT source_id || ' ' || step_operation || ' ' || error_category FROM ovra.get_error_logs('pdfs')}),
	'doc51.pdf ParsePdf RecordPermanent', 'the damaged PDF is one record error of ParsePdf');
boto3(qq{s3.upload_file('$docs/pdf/doc01.pdf', 'road', 'docs/pdf/doc51.pdf')});
sql(q{SELECT ovra.requeue_pipeline_errors('pdfs', array_agg(id)) FROM ovra.get_error_logs('pdfs')});

# Drained: every queue empty, every listed file processed.
$node->poll_query_until('postgres', qq{SELECT
	(SELECT count(*) FROM app.ovra_pipeline_state_$id{docs}) = 0
	AND (SELECT count(DISTINCT source_id) FROM $kb WHERE pipeline_id = $id{docs}) = (SELECT count(*) FROM app.docs)
	AND (SELECT count(DISTINCT source_id) FROM $kb WHERE pipeline_id = $id{pdfs}) = 51
	AND (SELECT count(DISTINCT source_id) FROM $kb WHERE pipeline_id = $id{pages}) = 20
	AND NOT EXISTS (SELECT 1 FROM public.pipeline_pdfs_errors)})
  or die 'the pipelines never caught up';

# Key by key and part by part, the vectors are those of ovra.chunk_text's chunks of the current rows.
my $want = qq{SELECT d.id::text AS source_id, c.part_id, c.chunk FROM app.docs d, ovra.chunk_text(d.body, '$chunking') c};
is(sql(qq{
	SELECT count(*) FROM ($want) w FULL JOIN (SELECT * FROM $kb WHERE pipeline_id = $id{docs}) k
	  ON k.source_id = w.source_id AND k.part_ids = ARRAY[w.part_id, 0]
	 WHERE k.source_id IS NULL OR w.source_id IS NULL}), '0', 'one vector for each chunk of each current row, no more');
is(sql(qq{SELECT count(*) FROM (SELECT source_id, part_ids FROM $kb GROUP BY pipeline_id, source_id, part_ids HAVING count(*) > 1) d}),
	'0', 'none twice');
my $apart = sql(qq{
	WITH sample AS (SELECT w.*, k.value FROM ($want) w JOIN $kb k ON k.pipeline_id = $id{docs}
	                  AND k.source_id = w.source_id AND k.part_ids = ARRAY[w.part_id, 0]
	                WHERE w.source_id::int % 97 = 0 OR w.source_id::int BETWEEN 5000 AND 5100 OR w.source_id::int > 10000)
	SELECT count(*) || ' ' || (max((SELECT max(abs(a - b)) FROM unnest(ovra.encode_text('road_bert', chunk), value::real[]) x(a, b))) < 1e-5)
	  FROM sample});
like($apart, qr/^\d+ true$/, "and each is the model's vector of its chunk ($apart)");
my $deleted = q{source_id::int <= 10000 AND (source_id::int % 23 = 0 OR source_id::int BETWEEN 9000 AND 9050)};
is(sql(qq{SELECT count(*) FROM $kb WHERE pipeline_id = $id{docs} AND $deleted}) . '/'
	  . sql(qq{SELECT count(*) FROM app.pipeline_docs_step_1 WHERE $deleted}),
	'0/0', 'deleted rows leave no vector and no chunk');
is(sql(q{SELECT count(*) FROM app.pipeline_docs_errors}) . '/' . sql(q{SELECT count(*) FROM public.pipeline_pages_errors}), '0/0',
	'the error logs of the other pipelines are empty');
my @reported = grep { !/source_id=doc51\.pdf, step=1, op=ParsePdf/ } (slurp_file($node->logfile) =~ /^.*ovra pipeline error:.*$/mg);
is(join("\n", @reported), '', 'and the server log reports no pipeline error but the damaged PDF');

# --- 4. retrieval and the views ------------------------------------------------------------------------------
my $chunk = sql(qq{SELECT value FROM app.pipeline_docs_step_1 WHERE source_id = '5050' ORDER BY part_ids LIMIT 1});
is(sql(qq{SELECT key || ' ' || (distance < 1e-4) || ' ' || pipeline_name || ' ' || (value = (SELECT body FROM app.docs WHERE id = 5050))
	FROM ovra.retrieve_text('$kb', \$q\$$chunk\$q\$)}), '5050 true docs true', "retrieve_text finds a table row by its chunk's own text");
my $pdf_text = sql(q{SELECT value FROM public.pipeline_pdfs_step_2 WHERE source_id = 'doc07.pdf' ORDER BY part_ids LIMIT 1});
is(sql(qq{SELECT key || ' ' || (distance < 1e-4) || ' ' || pipeline_name FROM ovra.retrieve_key('$kb', \$q\$$pdf_text\$q\$)}),
	'doc07.pdf true pdfs', 'retrieve_key finds a PDF by its chunk\'s own text');
my $html_text = sql(q{SELECT value FROM public.pipeline_pages_step_2 WHERE source_id = 'page05.html' ORDER BY part_ids LIMIT 1});
is(sql(qq{SELECT key || ' ' || (distance < 1e-4) FROM ovra.retrieve_key('$kb', \$q\$$html_text\$q\$)}),
	'page05.html true', 'and an HTML file');
$node->poll_query_until('postgres', q{SELECT bool_and("Status" = 'UpToDate') FROM ovra.pipeline_metrics WHERE pipeline IN ('docs', 'pdfs', 'pages')})
  or diag(sql(q{SELECT * FROM ovra.pipeline_metrics}));
is(sql(q{SELECT string_agg(pipeline || ':' || "Status", ' ' ORDER BY pipeline) FROM ovra.pipeline_metrics WHERE pipeline IN ('docs', 'pdfs', 'pages')}),
	'docs:UpToDate pages:UpToDate pdfs:UpToDate', 'pipeline_metrics says UpToDate');
is(sql(qq{SELECT pipelines || ' ' || status FROM ovra.knowledge_base_metrics WHERE name = '$kb'}), '3 UpToDate',
	'and so does the knowledge base');

# --- 5. a semantic knowledge base over the schema, and an alias -------------------------------------------
# Semantic knowledge bases and aliases keep their rows in tables that members get no rights on: the
# superuser keeps them.
sql(q{
	SELECT ovra.create_semantic_kb('road_skb', 'road_words', ARRAY['app']);
	CREATE TABLE app.notes (n text);
	CREATE FUNCTION app.note(t text) RETURNS int LANGUAGE sql AS $$ INSERT INTO app.notes VALUES (t) RETURNING 1 $$;
	SELECT ovra.create_semantic_alias('docs_with_word', 'how many documents contain a given word',
		'SELECT count(*) AS n FROM app.docs WHERE body LIKE ''%'' || ${word} || ''%''',
		ovra.alias_params(ovra.alias_param('word', 'string', 'the word to look for')), 'road_words');
	SELECT ovra.create_semantic_alias('note_word', 'write a note', 'SELECT app.note(${word}) AS n',
		ovra.alias_params(ovra.alias_param('word', 'string', 'the note')), 'road_words');
});
is(sql(q{SELECT schema_name || '.' || relation_name FROM ovra.get_entity_definitions('road_skb',
	'which table holds the documents the support team wrote about our product') LIMIT 1}),
	'app.docs', 'the semantic knowledge base finds the source table by a description of it');
is(sql(q{SELECT name FROM ovra.search_semantic_aliases('road_words', 'how many documents contain the word revision') LIMIT 1}),
	'docs_with_word', 'the question finds its alias');
is(sql(q{SELECT result->>'n' FROM ovra.execute_semantic_alias('docs_with_word', '{"word": "revision answer"}')}),
	sql(q{SELECT count(*) FROM app.docs WHERE body LIKE '%revision answer%'}), 'which answers it with the bound word');
my ($rc, $out, $err) = $node->psql('postgres', q{SELECT * FROM ovra.execute_semantic_alias('note_word', '{"word": "x"}')});
like($err, qr/cannot execute INSERT in a read-only transaction/, 'an alias runs read-only');
is(sql(q{SELECT count(*) FROM app.notes}), '0', 'and wrote nothing');

# --- 6. an agent with a SQL tool, a native tool and an MCP tool ------------------------------------------
my $everything_js = "$MCP_NPM/\@modelcontextprotocol/server-everything/dist/index.js";
my ($everything, $everything_url) = start_mcp_relay('node', $everything_js, 'stdio');
sql(qq{SELECT ovra.import_mcp_tools('everything', '$everything_url/mcp', tool_filter => ARRAY['echo'])});
sub reply { my ($content) = @_; return { body => { choices => [ { index => 0, message => { role => 'assistant', content => $content } } ] } }; }
sub calls { return reply(encode_json({ tool_calls => [@_] })); }
$set_routes->({ %words, '/v1/chat/completions' => { sequence => [
	calls({ name => 'count_docs', arguments => { word => 'revision answer' } }),
	calls({ name => 'echo', arguments => { message => 'hello from the road' } }),
	calls({ name => 'run_sql_query', arguments => { query => 'DELETE FROM app.docs' } }),
	calls({ name => 'run_sql_query', arguments => { query => 'SELECT count(*) AS n FROM app.docs' } }),
	reply('Counted.') ] } });
as_alice(q{
	SELECT ovra.create_sql_tool('count_docs', 'Counts the documents that contain a word.',
		'SELECT count(*) AS n FROM app.docs WHERE body LIKE ''%'' || ${word} || ''%''',
		ovra.tool_params(ovra.tool_param('word', 'string', 'the word')), read_only => true);
	SELECT ovra.create_agent('librarian', 'Answer questions about the documents.', 'road_chat',
		tools => ARRAY['count_docs', 'run_sql_query', 'echo'], max_iterations => 8);
});
my $conversation = '00000000-0000-0000-0000-0000000000a6';
is(as_alice(qq{SELECT message || ' ' || (error IS NULL) FROM ovra.agent_converse('librarian', 'How many documents were revised?', '$conversation')}),
	'Counted. true', 'the agent answers in five steps');
my $total = sql(q{SELECT count(*) FROM app.docs});
my $revised = sql(q{SELECT count(*) FROM app.docs WHERE body LIKE '%revision answer%'});
my @log = split /\n/, as_alice(qq{
	SELECT c.request_payload->>'tool_name' || ' ' || coalesce(r.response_payload->>'error', r.response_payload::text)
	FROM ovra_internal.action_log c
	JOIN LATERAL (SELECT * FROM ovra_internal.action_log r WHERE r.sequence_id = c.sequence_id
	              AND r.action_type = 'tool_response' AND r.created_at >= c.created_at ORDER BY r.created_at LIMIT 1) r ON true
	WHERE c.conversation_id = '$conversation' AND c.action_type = 'tool_call' ORDER BY c.created_at});
is(scalar @log, 4, 'the action log shows each of the four calls');
like($log[0] // '', qr/^count_docs .*\bn\W+$revised\b/, 'the SQL tool counted the revised rows');
like($log[1] // '', qr/^echo .*Echo: hello from the road/, 'the MCP tool echoed');
like($log[2] // '', qr/^run_sql_query .*only accepts read-only statements.*DELETE/, 'the native tool refused the DELETE');
like($log[3] // '', qr/^run_sql_query .*\b$total\b/, 'and the turn went on to its next call');
my @asked = grep { $_->{path} eq '/v1/chat/completions' } $fake_requests->();
is(scalar @asked, 5, 'one model request per step');
$everything->kill_kill;

# --- 7. the database dumped and restored into a second cluster -------------------------------------------
my $dumps = PostgreSQL::Test::Utils::tempdir;
my ($dump, $globals) = ("$dumps/road.sql", "$dumps/globals.sql");
$node->command_ok([ 'pg_dump', '-f', $dump, '-d', $node->connstr('postgres') ], 'pg_dump dumps the database');
$node->command_ok([ 'pg_dumpall', '--globals-only', '-f', $globals, '-d', $node->connstr('postgres') ], 'and pg_dumpall its roles');
my $copy = PostgreSQL::Test::Cluster->new('restored');
$copy->init;
$copy->append_conf('postgresql.conf', "shared_preload_libraries = 'dravo, ovra'\n$worker_conf");
{
	local $ENV{HF_ENDPOINT} = $hub_url;
	local $ENV{TMPDIR} = PostgreSQL::Test::Utils::tempdir;
	$copy->start;
}
# The roles first (ovra_users and alice among them), then the database; the bootstrap superuser,
# which the globals name too, is there already.
$copy->psql('postgres', undef, on_error_stop => 0, extra_params => [ '-f', $globals ]);
# In one transaction: the workers of the restored pipelines see them only whole, and cannot build
# a knowledge base's index before the dump does.
my ($restore_rc, $restore_out, $restore_err) =
  $copy->psql('postgres', undef, extra_params => [ '--single-transaction', '-v', 'ON_ERROR_STOP=1', '-f', $dump ]);
is($restore_rc, 0, 'the dump restores into a fresh cluster') or diag($restore_err);
sub copy_sql { return $copy->safe_psql('postgres', $_[0]) }
is(copy_sql(q{SELECT string_agg(name || ':' || auto_processing, ' ' ORDER BY name) FROM ovra.pipeline_registry}),
	'docs:Background memos:Live pages:Background pdfs:Background', 'the pipelines are there');
is(copy_sql(qq{SELECT count(*) FROM $kb}), sql(qq{SELECT count(*) FROM $kb}), 'with every vector');
is(copy_sql(qq{SELECT key FROM ovra.retrieve_text('$kb', \$q\$$chunk\$q\$)}), '5050', 'retrieve_text answers there');
$copy->safe_psql('postgres', q{INSERT INTO app.memos VALUES (2, 'token layer weight graph')}, extra_params => [ '-U', 'alice' ]);
is(copy_sql(q{SELECT count(*) FROM app.pipeline_memos WHERE source_id = '2'}), '1', 'a Live insert is embedded there');
$copy->safe_psql('postgres', q{INSERT INTO app.docs VALUES (20001, 'the restored document table')}, extra_params => [ '-U', 'alice' ]);
$copy->poll_query_until('postgres', qq{SELECT count(*) > 0 FROM $kb WHERE source_id = '20001'})
  or die 'the restored Background pipeline never embedded the new row';
pass('and the Background worker embeds a new row there');
$copy->safe_psql('postgres', q{
	CREATE TABLE app.more (id int PRIMARY KEY, body text);
	SELECT ovra.create_pipeline('more', 'app.more', 'KnowledgeBase', 'id', 'body', auto_processing => 'Live',
		step_1_options => ovra.knowledge_base_config_from_kb('Text'), destination => 'app.pipeline_docs');
	INSERT INTO app.more VALUES (1, 'cache hub token');
}, extra_params => [ '-U', 'alice' ]);
cmp_ok(copy_sql(q{SELECT id FROM ovra.pipeline_registry WHERE name = 'more'}), '>', $id{pages}, 'a new pipeline there takes a new id');
is(copy_sql(qq{SELECT count(*) FROM $kb WHERE source_id = '1' AND pipeline_id = (SELECT id FROM ovra.pipeline_registry WHERE name = 'more')}),
	'1', 'and joins the restored knowledge base');
$set_routes->({ %words, '/v1/chat/completions' => reply('Restored.') });
is($copy->safe_psql('postgres', q{SELECT message FROM ovra.agent_converse('librarian', 'Are you there?')}, extra_params => [ '-U', 'alice' ]),
	'Restored.', 'the agent answers there');
is(copy_sql(q{SELECT count(*) FROM ovra.get_entity_definitions('road_skb', 'documents of the support team') WHERE relation_name = 'docs'}),
	'1', 'and the semantic knowledge base');
$copy->stop;

# --- 8. the extension dropped and created again -----------------------------------------------------------
my $before_drop = -s $node->logfile;
sql(q{DROP EXTENSION ovra CASCADE});
$node->poll_query_until('postgres', q{SELECT count(*) = 0 FROM pg_stat_activity WHERE backend_type LIKE 'ovra bgworker %'})
  or die 'pipeline workers outlived the extension';
pass('no pipeline worker outlives the extension');
sql(q{CREATE EXTENSION ovra CASCADE});
my $left = q{SELECT
	(SELECT count(*) FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace
	  WHERE n.nspname NOT IN ('pg_catalog', 'information_schema', 'ovra', 'ovra_internal', 'dravo', 'public')
	    AND p.proname LIKE 'pipeline%') || ' ' ||
	(SELECT count(*) FROM pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid JOIN pg_namespace n ON n.oid = c.relnamespace
	  WHERE NOT t.tgisinternal AND n.nspname NOT IN ('ovra', 'ovra_internal')) || ' ' ||
	(SELECT count(*) FROM pg_event_trigger e WHERE NOT EXISTS (SELECT 1 FROM pg_depend d
	  WHERE d.classid = 'pg_event_trigger'::regclass AND d.objid = e.oid AND d.deptype = 'e'))};
is(sql($left), '0 0 0', 'no trigger, trigger function or event trigger of the old install is left');
is(sql(q{SELECT count(*) FROM ovra.pipeline_registry}) . ' ' . sql(q{SELECT count(*) FROM pg_roles WHERE rolname = 'ovra_users'}),
	'0 1', 'the new install starts empty, and the role ovra_users stays');
# The source tables take writes again, and the new install's pipelines run. The old install's
# tables (its vectors, queues and error logs) are the user's data and stay: the first new pipeline
# in their schema takes the id of an old one and names the leftover queue that is in its way.
as_alice(q{
	INSERT INTO app.docs VALUES (30001, 'after the new install');
	CREATE TABLE app.again (id int PRIMARY KEY, body text);
});
sql(q{GRANT CREATE ON DATABASE postgres TO alice});
my $again_sql = q{SELECT ovra.create_pipeline('again', 'app.again', 'KnowledgeBase', 'id', 'body', auto_processing => 'Background',
	background_sync_interval => '1 second', step_1_options => '{"model": "dummy", "data_format": "Text"}')};
($rc, $out, $err) = $node->psql("postgres", $again_sql, extra_params => [ '-U', 'alice' ]);
like($err, qr/The state table 'app\.ovra_pipeline_state_1' already exists\. If this is a leftover from a previous installation, you can drop it with: DROP TABLE app\.ovra_pipeline_state_1;/,
	'a leftover queue of the old install is named, with the statement that removes it');
# In a schema of its own the new install's pipeline meets none of them.
as_alice(q{
	CREATE SCHEMA fresh;
	CREATE TABLE fresh.again (id int PRIMARY KEY, body text);
	SELECT ovra.create_pipeline('again', 'fresh.again', 'KnowledgeBase', 'id', 'body', auto_processing => 'Background',
		background_sync_interval => '1 second', step_1_options => '{"model": "dummy", "data_format": "Text"}');
	INSERT INTO fresh.again VALUES (1, 'a new pipeline');
});
$node->poll_query_until('postgres', q{SELECT count(*) = 1 FROM fresh.pipeline_again}) or die 'the new install never ran its pipeline';
pass('a Background pipeline of the new install runs');
my $whole = slurp_file($node->logfile);
my @crashes = grep { !/\(PID $killed\)/ } ($whole =~ /^.*(?:terminated by signal|was terminated|PANIC:).*$/mg);
is(join("\n", @crashes), '', 'the server log of the whole run holds no crash line but the SIGKILL the test sent');

$node->stop;
$hub->kill_kill;
$fake->kill_kill;
stop_moto($moto);
done_testing();
