# Live dispatch under a hostile size and a crash: a 40 MB text in one INSERT, and a kill -9 in the
# middle of a multi-row INSERT, which leaves neither source rows nor outputs.
use strict;
use warnings FATAL => 'all';
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = preloaded_cluster('live_dispatch_hostile', conf => "restart_after_crash = on\n");
$node->safe_psql('postgres', q{
	CREATE TABLE big (id int PRIMARY KEY, body text);
	CREATE TABLE docs (id int PRIMARY KEY, body text);
	SET client_min_messages = warning;
	SELECT name FROM ovra.create_pipeline('chunks', 'big', 'ChunkText', 'id', 'body',
	  step_1_options => '{"desired_length": 1000000}', auto_processing => 'Live');
	SELECT name FROM ovra.create_pipeline('kb', 'docs', 'KnowledgeBase', 'id', 'body',
	  step_1_options => '{"model": "dummy", "data_format": "Text"}', auto_processing => 'Live');
});

# 40 MB of words in one row: cut into chunks of about 1 MB, all of the text kept.
$node->safe_psql('postgres', q{INSERT INTO big SELECT 1, repeat('abcdefg ', 5000000)});
is($node->safe_psql('postgres', q{
	SELECT count(*) BETWEEN 30 AND 50, sum(length(replace(value, ' ', ''))) FROM pipeline_chunks WHERE source_id = '1'}),
	't|35000000', 'a 40 MB text is chunked whole inside its INSERT');

# kill -9 in the middle of a multi-row INSERT: after the restart neither rows nor vectors of it.
my $victim = $node->background_psql('postgres', on_error_stop => 0);
my $pid = $victim->query_safe('SELECT pg_backend_pid()');
$victim->query_until(qr/start/,
	"\\echo start\nINSERT INTO docs SELECT g, 'late ' || g FROM generate_series(200001, 400000) g;\n");
$node->poll_query_until('postgres',
	"SELECT count(*) > 0 FROM pg_stat_activity WHERE pid = $pid AND query LIKE 'INSERT INTO docs%' AND state = 'active'")
  or die 'the INSERT never started';
sleep 1;
expect_kill($pid);
my $log = -s $node->logfile;
kill 'KILL', $pid;
$node->wait_for_log(qr/all server processes terminated; reinitializing/, $log);
eval { $victim->quit };
$node->poll_query_until('postgres', 'SELECT true') or die 'the server did not come back';
is($node->safe_psql('postgres', q{
	SELECT (SELECT count(*) FROM docs WHERE id > 200000), (SELECT count(*) FROM pipeline_kb WHERE source_id::int > 200000)}),
	'0|0', 'a killed multi-row INSERT leaves neither rows nor outputs');

$node->stop;
done_testing();
