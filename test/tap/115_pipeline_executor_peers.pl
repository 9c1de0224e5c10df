# The step tasks and the executor against peers: PDF pages and renderings against pdftotext and
# pdftocairo, and the recording fake service (width 3) for OCR that fails the second image, a rate
# limit with Retry-After, the summarizing prompt, sub-batches of 100, 100 and 50, a second sub-batch
# that stops the third, a batch whose answer holds unfit vectors, and parts a shrunk text no longer
# yields.
use strict;
use warnings FATAL => 'all';
use FakeService;
use JSON::PP;
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;
use Time::HiRes qw(time);

my $fixtures = "$ENV{OVRA_TEST_OUT}/tap/115_pipeline_executor_peers/fixtures";
system('python3', $ENV{OVRA_PDF_FIXTURES}, $fixtures) == 0 or die 'the PDF fixtures could not be written';

my $ocr = { data => [ { index => 0, text_detections => [ { text_prediction => { text => 'seen', confidence => 0.9 },
	bounding_box => { points => [ { x => 0, y => 0 } ] } } ] } ], usage => { images_size_mb => 0.001 } };
my %routes = (
	'/e/v1/embeddings' => { width => 3 },
	'/stop/v1/embeddings' => { width => 3, status_for_input => { input => 'halt', status => 400,
		body => { error => { message => 'refused' } } } },
	'/fixed/v1/embeddings' => { width => 3 },
	'/limited/v1/embeddings' => { width => 3 },
	'/ocr' => { sequence => [ { body => $ocr }, { status => 500, body => { error => 'down' } }, { body => $ocr } ] },
	'/chat/v1/chat/completions' => { chat => 'echo' },
);
my ($fake, $base, $requests, $set_routes) = start_fake_service(\%routes);
my $node = preloaded_cluster('pipeline_executor_peers', conf => "ovra.egress_allowlist = '127.0.0.1'\n");
for my $m ('e', 'stop', 'fixed', 'limited') {
	$node->safe_psql('postgres', qq{SELECT ovra.create_model('emb_$m', 'embeddings',
		'{"url": "$base/$m/v1/embeddings", "model": "fake", "max_concurrent_requests": 1}', validate => false)});
}
$node->safe_psql('postgres', qq{
	SELECT ovra.create_model('chat', 'completions', '{"url": "$base/chat/v1/chat/completions", "model": "m"}', validate => false);
	CREATE FOREIGN TABLE public.paddle () SERVER nim_paddle_ocr OPTIONS (config '{"url": "$base/ocr"}');
	CREATE SCHEMA t;
	CREATE TABLE t.docs (id int PRIMARY KEY, body text);
	CREATE TABLE t.files (id int PRIMARY KEY, data bytea);
});

sub sql {
	my ($q) = @_;
	my ($ret, $stdout, $stderr) = $node->psql('postgres', $q, on_error_stop => 0);
	return ($stdout, $stderr);
}
# The requests since the last look; every request ever made is counted by its path, since a route's
# sequence counts them too.
my %count;
sub drain {
	my @new = $requests->();
	$count{ $_->{path} }++ for @new;
	return @new;
}
# The requests to a path since the last look, as decoded bodies.
sub sent_to {
	my ($path) = @_;
	return map { decode_json($_->{body}) } grep { $_->{path} eq $path } drain();
}
sub inputs { my ($body) = @_; return ref $body->{input} eq 'ARRAY' ? scalar @{ $body->{input} } : 1; }
sub file_items {
	my (@names) = @_;
	my $i = 0;
	return "(SELECT jsonb_agg(jsonb_build_object('source_id', s, 'base64', translate(encode(pg_read_binary_file(f), 'base64'), E'\\n', ''))
	  ORDER BY s) FROM (VALUES " . join(', ', map { $i++; "('$i', '$fixtures/$_')" } @names) . ") v(s, f))";
}
sub pipeline {
	my ($name, $source, $steps) = @_;
	$node->safe_psql('postgres', "SET client_min_messages = warning; SELECT ovra.create_pipeline('$name', '$source', $steps)");
}

# --- documents against poppler's tools --------------------------------------------------------------
pipeline('pages', 't.files', q{'ParsePdf', 'id', 'data'});
pipeline('images', 't.files', q{'PdfToImage', 'id', 'data'});
is($node->safe_psql('postgres', "SELECT ovra_test.pipeline_execute('pages', 'bytes', " . file_items('sentences.pdf') . ")"),
	't', 'a three-page PDF through ParsePdf');
my @pages = split /\n/, $node->safe_psql('postgres',
	q{SELECT part_ids::text || '=' || btrim(regexp_replace(value, '\s+', ' ', 'g')) FROM t.pipeline_pages ORDER BY part_ids});
my @theirs = map {
	my $text = `pdftotext -f $_ -l $_ $fixtures/sentences.pdf -`;
	$text =~ s/\s+/ /g;
	$text =~ s/^ | $//g;
	'{' . ($_ - 1) . "}=$text";
} 1 .. 3;
is_deeply(\@pages, \@theirs, 'three items, each the page text of pdftotext -f n -l n');
is($node->safe_psql('postgres', "SELECT ovra_test.pipeline_execute('images', 'bytes', " . file_items('sentences.pdf') . ")"),
	't', 'the same PDF through PdfToImage');
my $cairo = PostgreSQL::Test::Utils::tempdir;
system('pdftocairo', '-png', '-r', '10', "$fixtures/sentences.pdf", "$cairo/page") == 0 or die 'pdftocairo failed';
my @rendered = glob("$cairo/page*.png");
is($node->safe_psql('postgres', q{SELECT string_agg(part_ids::text, ' ' ORDER BY part_ids) FROM t.pipeline_images
	  WHERE substr(value, 1, 8) = '\x89504e470d0a1a0a'::bytea}),
	join(' ', map { '{' . $_ . '}' } 0 .. $#rendered), 'as many PNG images as pdftocairo renders, numbered from 0');

# --- OCR: the service fails the second image ----------------------------------------------------------
pipeline('ocr', 't.files', q{'PerformOcr', 'id', 'data', step_1_options => '{"model": "paddle"}'});
my $png = q{'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg=='};
drain();
my ($out, $err) = sql("SELECT ovra_test.pipeline_execute('ocr', 'bytes',
	jsonb_build_array(jsonb_build_object('source_id', 'a', 'base64', $png), jsonb_build_object('source_id', 'b', 'base64', $png),
	  jsonb_build_object('source_id', 'c', 'base64', $png)))");
is($out, 'f', 'a failed image stops the step');
is(scalar(sent_to('/ocr')), 2, 'after exactly two requests: the third image is never sent');
is($node->safe_psql('postgres', q{SELECT source_id || ' ' || error_category FROM t.pipeline_ocr_errors}),
	'b PipelinePermanent', 'the second image is the error row');
like($err, qr/Pipeline step #1 encountered 1 pipeline-blocking error\(s\)/, 'with the blocking WARNING');

# --- a rate limit with Retry-After: 1 ---------------------------------------------------------------
pipeline('limited', 't.docs', q{'KnowledgeBase', 'id', 'body', step_1_options => '{"model": "emb_limited", "data_format": "Text"}'});
sub state_routes {
	my (%more) = @_;
	%routes = (%routes, %more);
	$set_routes->(\%routes);
}
# The route counts every request it has had: its sequence starts after those seen so far. The
# batch and the first single call are refused, the retry answered.
sub limited_run {
	my ($setup) = @_;
	drain();
	my $limited = { status => 429, headers => { 'Retry-After' => '1' }, body => { error => { message => 'slow down' } } };
	state_routes('/limited/v1/embeddings' => { sequence => [ ({ width => 3 }) x ($count{'/limited/v1/embeddings'} // 0), $limited, $limited, { width => 3 } ] });
	my $start = time;
	my ($o, $e) = sql("$setup SELECT ovra_test.pipeline_execute('limited', 'text', '[{\"source_id\": \"1\", \"value\": \"x\"}]')");
	my $elapsed = time - $start;
	return ($o, $e, $elapsed);
}
my ($o, $e, $elapsed) = limited_run('');
like($o, qr/^t$/m, 'a rate-limited item is retried once and written');
like($e, qr/WARNING:  ovra: rate limited by model service, waiting 1s before retry/, 'the wait is announced');
cmp_ok($elapsed, '>=', 1, 'and sat out');
($o, $e, $elapsed) = limited_run('SET ovra.pipeline_error_warnings = off;');
like($o, qr/^t$/m, 'with warnings off the item is written as well');
unlike($e, qr/rate limited/, 'without a WARNING');
cmp_ok($elapsed, '>=', 1, 'yet the wait still happens');
is($node->safe_psql('postgres', 'SELECT count(*) FROM t.pipeline_limited'), '1', 'one vector row');

# --- the summarizing prompt -------------------------------------------------------------------------
pipeline('sums', 't.docs', q{'SummarizeText', 'id', 'body', step_1_options => '{"model": "chat"}'});
drain();
is($node->safe_psql('postgres', q{SELECT ovra_test.pipeline_execute('sums', 'text',
	'[{"source_id": "1", "value": ""}, {"source_id": "2", "value": "abc"}]');
	SELECT string_agg(source_id || '=' || value, ',' ORDER BY source_id) FROM t.pipeline_sums}),
	"t\n1=,2=summarize: abc", 'an empty summary for the empty text, the echoed prompt for abc');
is_deeply([ map { $_->{messages}[-1]{content} } sent_to('/chat/v1/chat/completions') ], ['summarize: abc'],
	'the chat log holds the single prompt');

# --- sub-batches ------------------------------------------------------------------------------------
pipeline('sub', 't.docs', q{'ChunkText', 'id', 'body', batch_size => 100,
	step_2 => 'KnowledgeBase', step_2_options => '{"model": "emb_e", "data_format": "Text"}'});
pipeline('chunks', 't.docs', q{'ChunkText', 'id', 'body', batch_size => 100});
my $items = q{(SELECT jsonb_agg(jsonb_build_object('source_id', i::text, 'value', 'w' || i)) FROM generate_series(1, 250) i)};
drain();
is($node->safe_psql('postgres', "SELECT ovra_test.pipeline_execute('sub', 'text', $items)"), 't', '250 chunks embedded');
is_deeply([ map { inputs($_) } sent_to('/e/v1/embeddings') ], [ 100, 100, 50 ], 'in requests of 100, 100 and 50');
is($node->safe_psql('postgres', 'SELECT count(*), count(DISTINCT source_id) FROM t.pipeline_sub'), '250|250', 'every chunk has its vector');
is($node->safe_psql('postgres', "SELECT ovra_test.pipeline_execute('chunks', 'text', $items); SELECT count(*) FROM t.pipeline_chunks"),
	"t\n250", 'without a further step the 250 chunks are written whole');

# The second sub-batch is refused by the service: the third is never sent, nothing of the run is
# written after it, and the run is false.
pipeline('stop', 't.docs', q{'ChunkText', 'id', 'body', batch_size => 100,
	step_2 => 'KnowledgeBase', step_2_options => '{"model": "emb_stop", "data_format": "Text"}'});
drain();
($out, $err) = sql(q{SELECT ovra_test.pipeline_execute('stop', 'text',
	(SELECT jsonb_agg(jsonb_build_object('source_id', i::text, 'value', CASE WHEN i BETWEEN 101 AND 200 THEN 'halt' ELSE 'w' END || i))
	 FROM generate_series(1, 250) i))});
is($out, 'f', 'a refused second sub-batch makes the run false');
is_deeply([ map { inputs($_) } sent_to('/stop/v1/embeddings') ], [ 100, 100 ], 'and the third is never sent');
like($err, qr/Pipeline step #2 encountered 1 pipeline-blocking error\(s\)/, 'with the blocking WARNING of step 2');
is($node->safe_psql('postgres', 'SELECT count(*), min(source_id::int), max(source_id::int) FROM t.pipeline_stop'), '100|1|100',
	'only the first sub-batch was written');

# --- unfit vectors and stale parts ------------------------------------------------------------------
# Two pipelines share one knowledge base; 'kb' keeps its chunks in a table of their own.
pipeline('kb', 't.docs', q{'ChunkText', 'id', 'body',
	step_1_options => '{"desired_length": 5, "intermediate_destination": {"enabled": true}}',
	step_2 => 'KnowledgeBase', step_2_options => '{"model": "emb_fixed", "data_format": "Text"}'});
pipeline('kb_other', 't.docs', q{'ChunkText', 'id', 'body', destination => 't.pipeline_kb', step_1_options => '{"desired_length": 5}',
	step_2 => 'KnowledgeBase', step_2_options => '{"model": "emb_fixed", "data_format": "Text"}'});
my $five = 'aaaa bbbb cccc dddd eeee';
is($node->safe_psql('postgres', qq{
	SELECT ovra_test.pipeline_execute('kb', 'text', '[{"source_id": "a", "value": "$five"}, {"source_id": "b", "value": "ffff gggg"},
	  {"source_id": "c", "value": "hhhh iiii"}, {"source_id": "d", "value": "jjjj"}]');
	SELECT ovra_test.pipeline_execute('kb_other', 'text', '[{"source_id": "a", "value": "$five"}]');
	CREATE TABLE first_ids AS SELECT pipeline_id, source_id, part_ids, id FROM t.pipeline_kb;
	SELECT count(*) FROM t.pipeline_kb}), "t\nt\n15", 'ten chunks of four sources and five of the second pipeline');

# The model layer refuses a batch of mixed widths (or of values past a float) whole; alone, each
# item is checked against the column. The batch is rate-limited, so the six chunks a0 a1 a2 b0 d0 e0
# go alone, and b0 is answered with two values.
drain();
state_routes('/fixed/v1/embeddings' => { sequence => [ ({ width => 3 }) x $count{'/fixed/v1/embeddings'},
	{ status => 429, body => { error => { message => 'slow down' } } }, ({ width => 3 }) x 3, { width => 2 }, { width => 3 } ] });
($out, $err) = sql(qq{SET ovra.pipeline_error_warnings = off; SELECT ovra_test.pipeline_execute('kb', 'text', '[{"source_id": "a", "value": "aaaa bbbb cccc"},
	{"source_id": "b", "value": "ffff"}, {"source_id": "c", "value": ""}, {"source_id": "d", "value": "jjjj"}, {"source_id": "e", "value": "kkkk"}]')});
is($out, 't', 'a wrong-width answer for one chunk: the run goes on');
is_deeply([ map { inputs($_) } sent_to('/fixed/v1/embeddings') ], [ 6, 1, 1, 1, 1, 1, 1 ],
	'the batch of six chunks (the empty text gives none), then one request per chunk');
like($err, qr/Pipeline step #2 encountered 1 record-level error\(s\), continuing with 5 successful item\(s\)/,
	'the record-level WARNING counts one error and five items');
is($node->safe_psql('postgres', q{SELECT string_agg(source_id || ' ' || part_ids::text || ' ' || error_category || ' ' || error_message, E'\n' ORDER BY source_id)
	FROM t.pipeline_kb_errors}),
	"b {0} RecordPermanent the model returned an embedding of 2 values for a vector column of 3 dimensions", 'the item\'s error row');
is($node->safe_psql('postgres', q{SELECT string_agg(r.name || ' ' || v.source_id || ' ' || v.part_ids::text || ' '
	  || CASE WHEN f.id IS NULL THEN 'new' WHEN f.id = v.id THEN 'same id' ELSE 'other id' END, E'\n' ORDER BY r.name, v.source_id, v.part_ids)
	FROM t.pipeline_kb v JOIN ovra.pipeline_registry r ON r.id = v.pipeline_id LEFT JOIN first_ids f USING (pipeline_id, source_id, part_ids)}),
	join("\n", 'kb a {0,0} same id', 'kb a {1,0} same id', 'kb a {2,0} same id', 'kb b {0,0} same id', 'kb b {1,0} same id',
		'kb d {0,0} same id', 'kb e {0,0} new',
		map { "kb_other a {$_,0} same id" } 0 .. 4),
	'a lost parts 3 and 4 and c all its rows; b failed and keeps both, and the other pipeline keeps its own');
is($node->safe_psql('postgres', q{SELECT string_agg(source_id || ' ' || part_ids::text, ', ' ORDER BY source_id, part_ids) FROM t.pipeline_kb_step_1}),
	'a {0}, a {1}, a {2}, b {0}, b {1}, d {0}, e {0}', 'the chunk table lost the same parts');

# --- a role without USAGE on the model's schema ------------------------------------------------------
# The registry finds a model only in schemas the caller may use: the run of a role without that right
# stops at one pipeline-level row.
$node->safe_psql('postgres', qq{
	SET client_min_messages = warning;
	CREATE SCHEMA private;
	CREATE FOREIGN TABLE private.hidden () SERVER embeddings OPTIONS (config '{"url": "$base/e/v1/embeddings", "model": "fake"}');
	SELECT ovra.create_pipeline('strange', 't.docs', 'KnowledgeBase', 'id', 'body', step_1_options => '{"model": "hidden", "data_format": "Text"}');
	CREATE ROLE stranger LOGIN;
	GRANT ovra_users TO stranger;
	GRANT USAGE ON SCHEMA ovra_test, t TO stranger;
	GRANT EXECUTE ON ALL FUNCTIONS IN SCHEMA ovra_test TO stranger;
	GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA t TO stranger;
	GRANT USAGE ON ALL SEQUENCES IN SCHEMA t TO stranger;
});
($out, $err) = sql(q{SET ROLE stranger; SELECT ovra_test.pipeline_execute('strange', 'text', '[{"source_id": "1", "value": "x"}]')});
is($out, 'f', 'the run of a role that may not use the model\'s schema is false');
like($err, qr/Pipeline step #1 encountered 1 pipeline-blocking error\(s\)/, 'with the blocking WARNING');
is($node->safe_psql('postgres', q{SELECT coalesce(source_id, 'none') || ' ' || error_category || ' ' || error_message FROM t.pipeline_strange_errors}),
	'none PipelinePermanent Model not found: hidden', 'and one pipeline-level row');
is($node->safe_psql('postgres', q{SELECT ovra_test.pipeline_execute('strange', 'text', '[{"source_id": "1", "value": "x"}]');
	SELECT count(*) FROM t.pipeline_strange_errors}), "t\n0", 'the owner\'s run goes through and clears the row');

$fake->kill_kill;
$node->stop;
done_testing();
