# run_pipeline under hostile sizes: 10^4 and then 10^5 rows running the same statements per batch
# (as pg_stat_statements counts them).
use strict;
use warnings FATAL => 'all';
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;

# Without a vector index: the dummy model gives every row the same vector, and an HNSW index over
# 10^5 equal vectors costs more than the passes themselves. The passes of 143 keep the index.
my $node = preloaded_cluster('run_pipeline_hostile',
	conf => "shared_preload_libraries = 'dravo, ovra, pg_stat_statements'\npg_stat_statements.track = all\n");
$node->safe_psql('postgres', q{
	CREATE EXTENSION pg_stat_statements;
	CREATE TABLE docs (id int PRIMARY KEY, body text);
	INSERT INTO docs SELECT g, 'text number ' || g FROM generate_series(1, 10000) g;
	SET client_min_messages = warning;
	SELECT name FROM ovra.create_pipeline('kb', 'docs', 'KnowledgeBase', 'id', 'body',
	  step_1_options => '{"model": "dummy", "data_format": "Text", "vector_index": {"type": "disabled"}}',
	  batch_size => 1000);
});
my $state = $node->safe_psql('postgres', q{SELECT 'ovra_pipeline_state_' || id FROM ovra.pipeline_registry WHERE name = 'kb'});

# The statements a pass ran below the top level, with their calls.
sub pass_statements {
	$node->safe_psql('postgres', 'SELECT pg_stat_statements_reset()');
	$node->safe_psql('postgres', q{SET client_min_messages = warning; SELECT ovra.run_pipeline('kb')});
	my %calls = map { my ($calls, $query) = split /\|/, $_, 2; ($query => $calls) } split /\n/, $node->safe_psql('postgres', q{
		SELECT calls, regexp_replace(query, '\s+', ' ', 'g') FROM pg_stat_statements
		WHERE NOT toplevel AND query NOT LIKE '%pg_stat_statements%' AND query !~* '^(SET|RESET)'});
	return \%calls;
}
my $small = pass_statements();
$node->safe_psql('postgres', q{INSERT INTO docs SELECT g, 'text number ' || g FROM generate_series(10001, 100000) g});
my $large = pass_statements();
is($node->safe_psql('postgres', 'SELECT count(*) FROM pipeline_kb'), 100000, 'every row of 10^5 has its vector');
is(join("\n", sort keys %$large), join("\n", sort keys %$small), 'the large pass runs the same statements as the small one');
# Ten times the rows: a statement per batch or per row runs ten times as often (one more or less for
# the batch that finds nothing); a statement per pass as often as before.
my @odd = grep {
	my ($s, $l) = ($small->{$_}, $large->{$_});
	!($l == $s || abs($l - 10 * $s) <= 10)
} keys %$small;
is("@odd", '', 'each statement runs as often per batch in both passes');
diag("$small->{$_} / $large->{$_}: $_") for sort keys %$small;
cmp_ok(scalar(keys %$small), '<=', 40, 'a handful of statements in all');

$node->stop;
done_testing();
