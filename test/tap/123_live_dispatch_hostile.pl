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
kill_midway($node, q{INSERT INTO docs SELECT g, 'late ' || g FROM generate_series(200001, 400000) g},
	'INSERT INTO docs%');
is($node->safe_psql('postgres', q{
	SELECT (SELECT count(*) FROM docs WHERE id > 200000), (SELECT count(*) FROM pipeline_kb WHERE source_id::int > 200000)}),
	'0|0', 'a killed multi-row INSERT leaves neither rows nor outputs');

$node->stop;
done_testing();
