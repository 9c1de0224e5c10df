# The executor under a hostile size: a 40 MB text through ChunkText and KnowledgeBase (about 10^5
# chunks in sub-batches) and again shrunk to half.
use strict;
use warnings FATAL => 'all';
use BigText;
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = preloaded_cluster('pipeline_executor_hostile');
# Without a vector index: the dummy model gives every chunk the same vector, and an HNSW index over
# 10^5 equal vectors costs more than the run itself. The runs of 141 and 142 keep the index.
$node->safe_psql('postgres', big_text_pipeline(index => 0));
my $counts = big_counts();

is($node->safe_psql('postgres', big_run('t', 1638400)), 't', 'a 40 MB text through ChunkText and KnowledgeBase');
my ($vectors, $chunks, $errors) = split /\|/, $node->safe_psql('postgres', $counts);
cmp_ok($vectors, '>=', 90000, "about 10^5 chunks embedded ($vectors)");
is($chunks, $vectors, 'one vector per chunk');
is($errors, '0', 'and no error row');
is($node->safe_psql('postgres', q{SELECT count(*) FROM h.pipeline_big v JOIN h.pipeline_big_step_1 c
	ON c.source_id = v.source_id AND v.part_ids = c.part_ids || 0::bigint}), $vectors, 'each vector beside its chunk');

# The same source shrunk to half: the parts past the half go, one statement over 10^5 written pairs.
is($node->safe_psql('postgres', big_run('t', 819200)), 't', 'the text shrunk to 20 MB');
my ($half, $half_chunks) = split /\|/, $node->safe_psql('postgres', $counts);
cmp_ok(abs($half * 2 - $vectors), '<=', 2, "half the vectors stay ($half)");
is($half_chunks, $half, 'and half the chunks');
is($node->safe_psql('postgres', 'SELECT max(part_ids[1]) + 1 FROM h.pipeline_big'), $half, 'the first parts, none past them');

$node->stop;
done_testing();
