# Key retrieval against numpy and pgvector's own scans: 10^4 random 384-d vectors give numpy's exact
# ranking and distances for every distance operator; with an hnsw index over chunked sources the
# deduplicating search finds the sources an exact scan finds (and a scan stopped at
# hnsw.ef_search rows finds fewer); over 10^5 rows the statement is an hnsw scan under an
# Incremental Sort; hostile sizes and a role without rights on the vector table.
use strict;
use warnings FATAL => 'all';
use File::Basename qw(dirname);
use FakeService;
use JSON::PP;
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $peers = dirname($INC{'OvraCluster.pm'}) . '/../peers';
my $node = preloaded_cluster('kb_retrieval', conf => "maintenance_work_mem = '256MB'\n");
my $exact = PostgreSQL::Test::Utils::tempdir;
my $clustered = PostgreSQL::Test::Utils::tempdir;
my $answer = decode_json(`python3 $peers/kb_vectors.py exact $exact`);
system('python3', "$peers/kb_vectors.py", 'clustered', $clustered) == 0 or die 'the clustered vectors were not written';
my $body = sub { decode_json(slurp_file("$_[0]/query.json")) };
my $q16 = { object => 'list', data => [ { object => 'embedding', index => 0, embedding => [ map { $_ / 16 } 1 .. 16 ] } ] };
my ($fake, $base) = start_fake_service({
	'/exact/v1/embeddings' => { body => $body->($exact) },
	'/clustered/v1/embeddings' => { body => $body->($clustered) },
	'/small/v1/embeddings' => { body => $q16 } });

sub sql {
	my ($q) = @_;
	my ($ret, $out, $err) = $node->psql('postgres', $q, on_error_stop => 0);
	return ($out, $err);
}

# A knowledge base of one pipeline without a vector index, filled from a COPY file.
sub knowledge_base {
	my ($name, $model, $operator, $copy) = @_;
	$node->safe_psql('postgres', qq{
SET client_min_messages = warning;
SELECT ovra.create_pipeline('$name', 'public.src', 'KnowledgeBase', 'id', 'body',
  step_1_options => ovra.knowledge_base_config('$model', 'Text', '$operator', ovra.vector_index_disabled_config()));
});
	return unless $copy;
	$node->safe_psql('postgres', qq{
COPY public.pipeline_$name (pipeline_id, source_id, part_ids, value) FROM '$copy';
UPDATE public.pipeline_$name SET pipeline_id = (SELECT id FROM ovra.pipeline_registry WHERE name = '$name');
ANALYZE public.pipeline_$name;
});
}

$node->safe_psql('postgres', qq{
CREATE TABLE public.src (id int PRIMARY KEY, body text);
SELECT ovra.create_model('exact', 'embeddings', '{"url": "$base/exact/v1/embeddings", "model": "m"}');
SELECT ovra.create_model('clustered', 'embeddings', '{"url": "$base/clustered/v1/embeddings", "model": "m"}');
SELECT ovra.create_model('small', 'embeddings', '{"url": "$base/small/v1/embeddings", "model": "m"}');
});

# Exact ranking and distances, operator by operator.
my %table = (L2 => 'exact_l2', InnerProduct => 'exact_ip', Cosine => 'exact_cos', L1 => 'exact_l1');
for my $op (sort keys %table) {
	knowledge_base($table{$op}, 'exact', $op, "$exact/vectors.copy");
	my ($out, $err) = sql("SELECT key, distance FROM ovra.retrieve_key('public.pipeline_$table{$op}', 'q', 10, false)");
	is($err, '', "$op: no error");
	my @rows = map { [ split /\|/ ] } split /\n/, $out;
	is_deeply([ map { $_->[0] } @rows ], [ map { $_->[0] } @{ $answer->{$op} } ], "$op: numpy's ranking");
	my $worst = 0;
	for my $i (0 .. $#rows) {
		my $d = abs($rows[$i][1] - $answer->{$op}[$i][1]);
		$worst = $d if $d > $worst;
	}
	cmp_ok($worst, '<=', 1e-6, "$op: numpy's distances");
}

# Chunked sources behind an hnsw index: the pages of the deduplicating search go past
# hnsw.ef_search rows.
knowledge_base('chunked', 'clustered', 'L2', "$clustered/vectors.copy");
$node->safe_psql('postgres', q{
CREATE INDEX chunked_hnsw ON public.pipeline_chunked USING hnsw (value vector_l2_ops) WITH (m = 16, ef_construction = 128);
ANALYZE public.pipeline_chunked;
});
my $sources = "SELECT string_agg(key, ' ' ORDER BY key) FROM ovra.retrieve_key('public.pipeline_chunked', 'q', 10)";
my ($with_index) = sql($sources);
my ($without_index) = sql("SET enable_indexscan = off; $sources");
my @found = split / /, $with_index;
cmp_ok(scalar @found, '>', 1, 'the index scan finds several sources: ' . scalar @found);
is($with_index, $without_index, 'the same sources as an exact scan');
my ($chosen) = sql("SET hnsw.iterative_scan = relaxed_order; $sources");
is($chosen, $with_index, 'a session that chose an iterative scan keeps its choice');
# The same pages run by hand with the scan stopping at ef_search (40) rows: the third page is short.
my ($q) = sql(q{SELECT ovra.kb_query_encode('public.pipeline_chunked', 'q')::vector});
my ($stopped) = sql(qq{
SET hnsw.iterative_scan = off;
SELECT count(DISTINCT source_id) FROM (
  (SELECT source_id FROM public.pipeline_chunked ORDER BY value <-> '$q' LIMIT 10 OFFSET 0)
  UNION ALL (SELECT source_id FROM public.pipeline_chunked ORDER BY value <-> '$q' LIMIT 20 OFFSET 10)
  UNION ALL (SELECT source_id FROM public.pipeline_chunked ORDER BY value <-> '$q' LIMIT 40 OFFSET 30)) p;
});
cmp_ok($stopped, '<', scalar @found, "without the iterative scan fewer sources are found ($stopped)");

# 10^5 rows of 16 dimensions with an hnsw index: the statement runs as an index scan under an
# Incremental Sort (the ties' order), not as a sequential scan.
knowledge_base('big', 'small', 'Cosine');
$node->safe_psql('postgres', q{
INSERT INTO public.pipeline_big (pipeline_id, source_id, part_ids, value)
  SELECT (SELECT id FROM ovra.pipeline_registry WHERE name = 'big'), g::text, '{0}',
         (SELECT array_agg(random())::vector(16) FROM generate_series(1, 16) WHERE g > 0)
  FROM generate_series(1, 100000) g;
CREATE INDEX big_hnsw ON public.pipeline_big USING hnsw (value vector_cosine_ops) WITH (m = 16, ef_construction = 64);
ANALYZE public.pipeline_big;
});
my ($rows, $plan) = sql(q{
LOAD 'auto_explain';
SET auto_explain.log_min_duration = 0;
SET auto_explain.log_nested_statements = on;
SET auto_explain.log_level = notice;
SELECT count(*) FROM ovra.retrieve_key('public.pipeline_big', 'q', 10);
});
is($rows, '10', 'ten sources of 10^5');
like($plan, qr/Incremental Sort.*Index Scan using big_hnsw on pipeline_big/s, 'an hnsw index scan under an Incremental Sort');
unlike($plan, qr/Seq Scan on pipeline_big/, 'no sequential scan');

# Hostile sizes: topk 200,000,000 reads what the table holds, with and without deduplication.
my ($huge, $huge_err) = sql(q{
SET enable_indexscan = off;
SELECT count(*) FROM ovra.retrieve_key('public.pipeline_big', 'q', 200000000, false);
SELECT count(*) FROM ovra.retrieve_key('public.pipeline_big', 'q', 200000000);
SELECT count(*) FROM ovra.retrieve_key('public.pipeline_big', 'q', 2147483647);
});
is($huge, "100000\n100000\n100000", 'topk far beyond the table returns every row');
is($huge_err, '', 'and no error');

# A role without SELECT on the vector table gets the server's own error.
$node->safe_psql('postgres', 'CREATE ROLE kb_reader; GRANT ovra_users TO kb_reader;');
my (undef, $denied) = sql(q{SET ROLE kb_reader; SELECT * FROM ovra.retrieve_key('public.pipeline_exact_l2', 'q')});
like($denied, qr/ERROR:  permission denied for table pipeline_exact_l2/, 'a role without rights is refused by the server');

$fake->kill_kill;
$node->stop;
done_testing();
