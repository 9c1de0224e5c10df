# The 40 MB run of the executor's hostile tests: pipeline 'big' over h.docs (ChunkText of about 400
# bytes, then KnowledgeBase with the dummy model), about 10^5 chunks in sub-batches.
package BigText;
use strict;
use warnings FATAL => 'all';
use Exporter 'import';
use Test::More ();
use Time::HiRes ();

our @EXPORT = qw(big_text_pipeline big_run big_counts third_of_a_run);

# The SQL that makes h.docs and pipeline 'big'; `index => 0` leaves the knowledge base without a
# vector index.
sub big_text_pipeline {
	my (%opts) = @_;
	my $index = (exists $opts{index} && !$opts{index}) ? ', "vector_index": {"type": "disabled"}' : '';
	return qq{
	SET client_min_messages = warning;
	CREATE SCHEMA h;
	CREATE TABLE h.docs (id int PRIMARY KEY, body text);
	SELECT ovra.create_pipeline('big', 'h.docs', 'ChunkText', 'id', 'body', batch_size => 500,
	  step_1_options => '{"desired_length": 400, "intermediate_destination": {"enabled": true}}',
	  step_2 => 'KnowledgeBase', step_2_options => '{"model": "dummy", "data_format": "Text"$index}');};
}

# One run of REPEAT repetitions of 25 bytes as item SOURCE (1,638,400 of them make 40 MB).
sub big_run {
	my ($source, $repeat) = @_;
	return "SELECT ovra_test.pipeline_execute('big', 'text',
	  jsonb_build_array(jsonb_build_object('source_id', '$source', 'value', repeat('lorem ipsum dolor sit ame ', $repeat))))";
}

# Vectors, chunks and error rows of the pipeline, as one row.
sub big_counts {
	return q{SELECT (SELECT count(*) FROM h.pipeline_big), (SELECT count(*) FROM h.pipeline_big_step_1),
	(SELECT count(*) FROM h.pipeline_big_errors)};
}

# Runs a third of the 40 MB text as item 'r' and returns the seconds it took: about a third of a
# whole run's, so a whole run stopped after that long is stopped midway.
sub third_of_a_run {
	my ($node) = @_;
	my $t0 = Time::HiRes::time();
	Test::More::is($node->safe_psql('postgres', big_run('r', 546133)), 't', 'a run of a third of the 40 MB text');
	return Time::HiRes::time() - $t0;
}

1;
