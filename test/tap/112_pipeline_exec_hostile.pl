# The error log and the writers under hostile sizes, a cancel and a crash: 10^5 item errors in one
# statement, a 40 MB text into a value table and a volume, a cancel and a kill -9 in the middle of a
# 10^5-vector write, and the envelope deletion reading only its own sources' rows of 10^6.
use strict;
use warnings FATAL => 'all';
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $root = PostgreSQL::Test::Utils::tempdir;
mkdir "$root/v" or die;
my $node = preloaded_cluster('pipeline_exec_hostile', conf => "dravo.allowed_local_fs_paths = '$root'\nrestart_after_crash = on\n");
$node->safe_psql('postgres', qq{
	CREATE EXTENSION dravo;
	CREATE SERVER disk FOREIGN DATA WRAPPER dravo OPTIONS (url 'file://$root/');
	SELECT ovra.create_volume('localvol', 'disk', 'v', 'Text');
	CREATE TABLE public.pipeline_docs_errors (
	  id BIGSERIAL PRIMARY KEY, source_id TEXT, part_ids BIGINT[], pipeline_step SMALLINT NOT NULL,
	  step_operation ovra.PipelineStepOperation NOT NULL, error_message TEXT NOT NULL,
	  error_category ovra.ErrorBlocking DEFAULT 'PipelinePermanent', failed_at TIMESTAMPTZ DEFAULT NOW(),
	  retry_count INTEGER DEFAULT 0, last_retry_at TIMESTAMPTZ);
	CREATE INDEX ovra_eidx_1_source_id ON public.pipeline_docs_errors (source_id);
	CREATE TABLE public.pipeline_docs (id BIGSERIAL UNIQUE NOT NULL, source_id TEXT, part_ids BIGINT[], value TEXT,
	  PRIMARY KEY (source_id, part_ids));
	CREATE TABLE public.kb (id BIGSERIAL UNIQUE NOT NULL, pipeline_id INT NOT NULL, source_id TEXT NOT NULL,
	  part_ids BIGINT[], value VECTOR(64), PRIMARY KEY (pipeline_id, source_id, part_ids));
});
my $docs = q{'{"name": "docs", "source": {"Table": {"schema": "public"}}}'};

# 10^5 item errors of one step: one statement, every row.
is($node->safe_psql('postgres', qq{
	SET ovra.pipeline_error_warnings = off;
	SELECT jsonb_array_length(ovra_test.log_step_errors($docs, 1::smallint, 'ChunkText',
	  (SELECT jsonb_agg(jsonb_build_object('source_id', 's' || i, 'part_ids', jsonb_build_array(i % 7), 'message', 'bad ' || i))
	   FROM generate_series(1, 100000) i)));
	SELECT count(*), count(DISTINCT failed_at), count(DISTINCT source_id) FROM public.pipeline_docs_errors;
}), "100000\n100000|1|100000", '10^5 item errors written by one call');

# A 40 MB text into a value table and into a volume.
$node->safe_psql('postgres', q{
	SELECT ovra_test.upsert_text('{"Table": {"schema": "public", "table": "pipeline_docs"}}', 'big', '{}', repeat('0123456789abcdef', 2621440));
	SELECT ovra_test.upsert_text('{"Volume": {"schema": "public", "volume": "localvol"}}', 'big', '{}', repeat('0123456789abcdef', 2621440));
});
is($node->safe_psql('postgres', q{SELECT octet_length(value), md5(value) = md5(repeat('0123456789abcdef', 2621440)) FROM public.pipeline_docs}),
	'41943040|t', 'a 40 MB text in the value table');
is(-s "$root/v/big", 41943041, 'a 40 MB text in the volume, with its line feed');

# The envelope deletion over 10^6 rows: 100 items read their own sources' rows through the index.
$node->safe_psql('postgres', q{
	INSERT INTO public.pipeline_docs_errors (source_id, part_ids, pipeline_step, step_operation, error_message)
	SELECT 'm' || i, ARRAY[i % 3]::bigint[], 2, 'ChunkText', 'x' FROM generate_series(1, 1000000) i;
	ANALYZE public.pipeline_docs_errors;
});
my $items = join(', ', map { qq({"source_id": "m$_", "part_ids": [@{[ $_ % 3 ]}]}) } 1 .. 100);
is($node->safe_psql('postgres', qq{
	BEGIN;
	SELECT ovra_test.delete_errors_for_envelope($docs, 2::smallint, '[$items]');
	SELECT seq_scan, seq_tup_read, idx_scan > 0, n_tup_del FROM pg_stat_xact_user_tables WHERE relname = 'pipeline_docs_errors';
	COMMIT;
}), "\n0|0|t|100", '100 items delete their 100 rows without a sequential scan');

# A cancel in the middle of a 10^5-vector write ends it with nothing written.
my $vector = '[' . join(',', (0.5) x 64) . ']';
my $write = qq{SELECT ovra_test.upsert_embeddings('{"Table": {"schema": "public", "table": "kb"}}', 1, 2::smallint,
	'[{"source_id": "v", "vector": $vector}]', 1, 100000)};
my $session = cancel_midway($node, $write, '%upsert_embeddings%');
$session->query('SELECT 1');
like($session->{stderr}, qr/canceling statement due to user request/, 'the write is cancelled');
$session->quit;
is($node->safe_psql('postgres', 'SELECT count(*) FROM public.kb'), '0', 'nothing of a cancelled write stays');

# kill -9 of the backend in the middle of the write: after the restart, no row.
$session = $node->background_psql('postgres', on_error_stop => 0);
my $pid = $session->query_safe('SELECT pg_backend_pid()');
$session->query_until(qr/start/, "\\echo start\n$write;\n");
$node->poll_query_until('postgres',
	"SELECT state = 'active' AND query LIKE '%upsert_embeddings%' FROM pg_stat_activity WHERE pid = $pid")
  or die 'the write never ran';
expect_kill($pid);
kill 'KILL', $pid;
eval { $session->quit };
$node->poll_query_until('postgres', 'SELECT true') or die 'no restart';
is($node->safe_psql('postgres', 'SELECT count(*) FROM public.kb'), '0', 'a write killed midway leaves no row after restart');
my $after = qq{SELECT ovra_test.upsert_embeddings('{"Table": {"schema": "public", "table": "kb"}}', 1, 2::smallint,
	'[{"source_id": "after", "vector": $vector}]', 1); SELECT count(*) FROM public.kb};
is($node->safe_psql('postgres', $after), "\n1", 'and the next write works');

done_testing();
