# The road of a table source with a real peer: docs chunked and embedded by llama-server in
# embeddings mode on the tiny GGUF model. run_pipeline writes every chunk's vector, equal to what the
# server's own /embedding endpoint gives for that chunk; Live writes an INSERT's vectors inside its
# transaction; two sessions running the same pipeline take turns and write each output once.
use strict;
use warnings FATAL => 'all';
use HTTP::Tiny;
use JSON::PP;
use OvraCluster;
use TinyLlamaServer;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = preloaded_cluster('run_pipeline_llama', conf => "ovra.egress_allowlist = '127.0.0.1'\n");
my ($server, $base) = tiny_llama_server('--embeddings', '--pooling', 'mean', '-c', '2048', '-np', '2', '-t', '2');
my $http = HTTP::Tiny->new(timeout => 60);

# The server's own answer for one text, normalised as its OpenAI-style endpoint normalises.
sub reference_vector {
	my ($text) = @_;
	my $answer = $http->post("$base/embedding", { content => encode_json({ content => $text }),
		headers => { 'Content-Type' => 'application/json' } });
	die "POST /embedding: $answer->{status} $answer->{content}" unless $answer->{success};
	my $e = decode_json($answer->{content});
	$e = $e->[0] if ref $e eq 'ARRAY';
	$e = $e->{embedding};
	$e = $e->[0] if ref $e->[0] eq 'ARRAY';
	return $e;
}

my $options = '{"desired_length": 40}';
$node->safe_psql('postgres', qq{
	SELECT ovra.create_model('e', 'embeddings', '{"url": "$base/v1/embeddings", "model": "tiny"}');
	CREATE TABLE docs (id int PRIMARY KEY, body text);
	INSERT INTO docs SELECT g, 'document ' || g || ': ' || repeat('word' || g || ' ', 1 + g % 17) FROM generate_series(1, 30) g;
	SET client_min_messages = warning;
	SELECT name FROM ovra.create_pipeline('kb', 'docs', 'ChunkText', 'id', 'body',
	  step_1_options => '$options', step_2 => 'KnowledgeBase',
	  step_2_options => ovra.knowledge_base_config('e', 'Text', 'Cosine'), batch_size => 7);
});

my ($ret, $out, $err) = $node->psql('postgres', q{SELECT ovra.run_pipeline('kb')}, on_error_stop => 0);
is($ret, 0, 'run_pipeline succeeds') or diag($err);
my @found = $err =~ /INFO:  Pipeline kb found (\d+) rows/g;
is("@found", '7 7 7 7 2', 'in batches of 7 rows, then one that finds nothing left');

# The chunks as chunk_text cuts them, beside the vector stored under (key, [chunk, 0]).
my @rows = split /\n/, $node->safe_psql('postgres', qq{
	SELECT c.chunk, array_to_string(k.value::real[], ' ')
	FROM docs d CROSS JOIN LATERAL ovra.chunk_text(d.body, '$options') c
	LEFT JOIN pipeline_kb k ON k.source_id = d.id::text AND k.part_ids = ARRAY[c.part_id, 0]::bigint[]
	ORDER BY d.id, c.part_id});
is($node->safe_psql('postgres', 'SELECT count(*) FROM pipeline_kb'), scalar @rows,
	'one vector per chunk, and no other');
my ($worst, $missing) = (0, 0);
for my $row (@rows) {
	my ($chunk, $vector) = split /\|/, $row, 2;
	if (!defined $vector || $vector eq '') { $missing++; next; }
	my @got = split / /, $vector;
	my $want = reference_vector($chunk);
	$missing++ if @got != @$want;
	for my $k (0 .. $#$want) { my $d = abs(($got[$k] // 0) - $want->[$k]); $worst = $d if $d > $worst; }
}
is($missing, 0, 'every chunk of chunk_text has its vector');
cmp_ok($worst, '<=', 1e-5, "every vector equals the server's /embedding of its chunk");
like($node->safe_psql('postgres', q{SELECT indexdef FROM pg_indexes WHERE indexname = 'vdx_pipeline_kb'}),
	qr/USING hnsw/, 'finalize leaves the vector index in place');

# Live: an INSERT's vectors exist inside its transaction and go with its rollback.
$node->safe_psql('postgres', q{SELECT ovra.update_pipeline('kb', auto_processing => 'Live')});
is($node->safe_psql('postgres', q{
	BEGIN;
	INSERT INTO docs VALUES (1000, 'a live row that is long enough for two chunks of text');
	SELECT count(*) > 0 FROM pipeline_kb WHERE source_id = '1000';
	ROLLBACK;
	SELECT count(*) FROM pipeline_kb WHERE source_id = '1000';}), "t\n0", 'Live vectors exist in the transaction, and not after ROLLBACK');
$node->safe_psql('postgres', q{SELECT ovra.update_pipeline('kb', auto_processing => 'Disabled')});

# Two sessions: the second waits for the first's pass, then runs its own; each output exists once.
$node->safe_psql('postgres', q{TRUNCATE pipeline_kb; INSERT INTO docs SELECT g, 'late ' || g FROM generate_series(31, 40) g});
my $first = $node->background_psql('postgres');
$first->query_safe('BEGIN');
$first->query(q{SELECT ovra.run_pipeline('kb')});
my $second = $node->background_psql('postgres', on_error_stop => 0);
my $second_pid = $second->query_safe('SELECT pg_backend_pid()');
$second->query_until(qr/start/, "\\echo start\nSELECT ovra.run_pipeline('kb');\n\\echo done\n");
ok($node->poll_query_until('postgres',
	"SELECT wait_event_type = 'Lock' AND wait_event = 'advisory' FROM pg_stat_activity WHERE pid = $second_pid"),
	'the second run waits for the first one');
$first->query('COMMIT');
$second->query_until(qr/done/, '');
$first->quit;
$second->quit;
is($node->safe_psql('postgres', q{
	SELECT count(*) = count(DISTINCT (source_id, part_ids)), count(DISTINCT source_id) FROM pipeline_kb}),
	't|40', 'each output exists once, for every row');

$server->kill_kill;
$node->stop;
done_testing();
