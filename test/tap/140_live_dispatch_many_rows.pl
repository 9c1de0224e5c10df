# Live dispatch of an INSERT ... SELECT of 10^5 rows: each row embedded once, in the writing
# statement.
use strict;
use warnings FATAL => 'all';
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = preloaded_cluster('live_dispatch_many_rows');
# Without a vector index: the dummy model gives every row the same vector, and an HNSW index over
# 10^5 equal vectors costs more than the dispatch itself.
$node->safe_psql('postgres', q{
	CREATE TABLE docs (id int PRIMARY KEY, body text);
	SET client_min_messages = warning;
	SELECT name FROM ovra.create_pipeline('kb', 'docs', 'KnowledgeBase', 'id', 'body',
	  step_1_options => '{"model": "dummy", "data_format": "Text", "vector_index": {"type": "disabled"}}',
	  auto_processing => 'Live');
});

# 10^5 rows in one statement: each embedded once.
$node->safe_psql('postgres', q{INSERT INTO docs SELECT g, 'row ' || g FROM generate_series(1, 100000) g});
is($node->safe_psql('postgres', q{SELECT count(*), count(DISTINCT source_id) FROM pipeline_kb}),
	'100000|100000', 'INSERT ... SELECT of 10^5 rows: one vector per row');

$node->stop;
done_testing();
