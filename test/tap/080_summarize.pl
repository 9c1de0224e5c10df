# Summarization from SQL against the recording fake service through the `completions` provider,
# with models that answer by rule (echo the prompt, give its text unchanged, drop one word): the
# exact prompts and how many requests each way of summarizing sends, the reduction's limits, the
# aggregate's one request per group, and a cancel while the service holds its answer back.
use strict;
use warnings FATAL => 'all';
use JSON::PP;
use FakeService;
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;

my ($fake, $base, $logged) = start_fake_service({
	'/echo/v1/chat/completions' => { chat => 'echo' },
	'/same/v1/chat/completions' => { chat => 'unchanged' },
	'/drop/v1/chat/completions' => { chat => 'drop_word' },
	'/slow/v1/chat/completions' => { chat => 'echo', delay_ms => 120000 },
});

# The requests the fake has seen since the last call, as decoded bodies, and their prompts.
sub requests { return map { decode_json($_->{body}) } $logged->(); }
sub prompts { return map { $_->{messages}[-1]{content} } requests(); }

my $node = preloaded_cluster('summarize', conf => "ovra.egress_allowlist = '127.0.0.1'\n");
# One request at a time, so the log holds the prompts in the order they were sent.
for my $m ('echo', 'same', 'drop', 'slow') {
	$node->safe_psql('postgres', qq{SELECT ovra.create_model('$m', 'completions',
		'{"url": "$base/$m/v1/chat/completions", "model": "m", "max_concurrent_requests": 1}', validate => false)});
}

sub sql {
	my ($q) = @_;
	my ($ret, $stdout, $stderr) = $node->psql('postgres', $q, on_error_stop => 0);
	return ($stdout, $stderr);
}
sub quoted { my ($s) = @_; $s =~ s/'/''/g; return "'$s'"; }
sub summarize {
	my ($text, $options) = @_;
	return sql('SELECT ovra.summarize_text(' . quoted($text) . ', ' . quoted($options) . ')');
}

# Unchunked: one request, over "{prompt}: {text}"; the prompt may be empty.
my ($r, $e) = summarize('T', '{"model": "echo", "strategy": "reduce", "reduction_factor": 0}');
is($r, 'summarize: T', 'the default prompt, strategy and factor ignored without chunking') or diag($e);
is_deeply([ prompts() ], ['summarize: T'], 'one request');
($r, $e) = summarize('T', '{"model": "echo", "prompt": "", "inference_config": {"temperature": 0.5, "seed": 7}}');
is($r, ': T', 'an empty prompt is used as it is') or diag($e);
my @sent = requests();
is(scalar @sent, 1, 'one request with settings');
is_deeply([ $sent[0]{temperature}, $sent[0]{seed} ], [ 0.5, 7 ], 'the settings reach the service');

# append: every chunk in one batch, the answers joined by line feeds.
($r, $e) = summarize('one two three four five six',
	'{"model": "echo", "chunk_config": {"desired_length": 3, "strategy": "words"}, "reduction_factor": 0}');
is($r, "summarize: one two\nsummarize: three four\nsummarize: five six", 'three chunks, two line feeds') or diag($e);
is_deeply([ prompts() ], [ 'summarize: one two', 'summarize: three four', 'summarize: five six' ],
	'three prompts, each the prompt prefix and a chunk');
($r, $e) = summarize('short', '{"model": "echo", "chunk_config": {"desired_length": 100}, "prompt": "tl;dr"}');
is($r, 'tl;dr: short', 'a text shorter than one chunk: one prompt, no line feed') or diag($e);
is(scalar(prompts()), 1, 'one request');

# reduce: iterations over the iteration prefix, then one last call with the user's prompt.
my $text = join(' ', ('x' x 100) x 10);
($r, $e) = summarize($text, '{"model": "drop", "chunk_config": {"desired_length": 1000}, "strategy": "reduce"}');
is($e, '', 'reduced in one iteration');
my @p = prompts();
my @iteration = grep { /^summarize no more than 333 chars: / } @p;
ok(@iteration >= 2 && @iteration == @p - 1, 'the iteration prefix at 1000 characters, then one last call') or diag(explain \@p);
my $after = sub { my ($s) = @_; $s =~ s/^[^:]*: //; return $s; };
my $dropped = sub { my ($s) = @_; $s =~ s/ ?[^ ]*$//; return $s; };
my $reduced = join(' ', map { $dropped->($after->($_)) } @iteration);
is($p[-1], "summarize: $reduced", 'the last prompt: the user\'s prompt and the space-joined summaries');
is($r, $dropped->($reduced), 'its answer is the summary');

# Target sizes, and a model that does not shrink the text stops after its first iteration.
my $no_shrink = 'Text summarization failed to reduce size. The summarized output is larger than or equal to the input. '
  . 'Consider adjusting the chunking parameters.';
for my $case ([ 200, 4, 250, 'summarize no more than 50 words: ' ], [ 10, 4, 20, 'summarize no more than 2 words: ' ]) {
	my ($desired, $factor, $words, $prefix) = @$case;
	($r, $e) = summarize(join(' ', map { "w$_" } 1 .. $words),
		qq({"model": "same", "chunk_config": {"desired_length": $desired, "strategy": "words"}, "strategy": "reduce", "reduction_factor": $factor}));
	like($e, qr/ERROR:  \Q$no_shrink\E/, "desired_length $desired words, factor $factor: no shrinking fails");
	@p = prompts();
	ok(@p >= 2 && !grep({ index($_, $prefix) != 0 } @p), "one iteration, every prompt \"$prefix...\"") or diag(explain \@p);
}

# One word fewer per chunk and iteration is too slow: the hundredth iteration is the last.
($r, $e) = summarize(join(' ', ('w') x 1300),
	'{"model": "drop", "chunk_config": {"desired_length": 1000, "strategy": "words"}, "strategy": "reduce"}');
like($e, qr/ERROR:  Text summarization exceeded maximum iteration limit of 100\. The text could not be reduced to the desired length\. Consider adjusting the chunking parameters or reduction factor\./,
	'the iteration limit');
@p = prompts();
is(scalar(grep { /^summarize no more than 333 words: / } @p), scalar(@p), 'no last call after the limit');
is(scalar(@p), 200, 'a hundred iterations of two chunks');

# Checks before any request, in order.
for my $case (
	[ '{"model": "echo", "chunk_config": {"desired_length": 30}, "strategy": "reduce"}',
		"Invalid parameters: 'prefix_size' must be less than 'desired_length'" ],
	[ '{"model": "echo", "chunk_config": {"desired_length": 5, "strategy": "words"}, "strategy": "reduce", "reduction_factor": 0}',
		"Invalid parameters: 'reduction_factor' must be greater than 0" ],
	[ '{"model": "echo", "chunk_config": {"desired_length": 5, "strategy": "words"}, "strategy": "reduce", "reduction_factor": 5}',
		"Invalid parameters: 'reduction_factor' must be less than 'desired_length'" ],
	[ '{"model": "no_such_model", "chunk_config": {"desired_length": 1}}', 'Model not found: no_such_model' ])
{
	my ($options, $message) = @$case;
	($r, $e) = summarize('short text', $options);
	like($e, qr/ERROR:  \Q$message\E$/m, $message);
	is(scalar(prompts()), 0, 'and no request');
}
($r, $e) = sql(q{SELECT quote_literal(ovra.summarize_text('', '{"model": "no_such_model"}'))});
is($r, "''", 'an empty text is the empty summary, even for a model not registered');
is(scalar(prompts()), 0, 'with no request');

# The aggregate: one request per group, over the gathered text.
($r, $e) = sql(q{
SELECT g, quote_literal(ovra.summarize_text_aggregate(t, '{"model": "echo"}' ORDER BY n))
FROM (VALUES (1, 1, 'a'), (1, 2, ''), (1, 3, 'b'), (2, 1, ''), (2, 2, '')) v(g, n, t) GROUP BY g ORDER BY g;
SELECT quote_literal(ovra.summarize_text_aggregate(t, '{"model": "echo"}')) FROM (VALUES ('a')) v(t) WHERE false;
});
is($r, "1|'summarize: a\nb'\n2|''\n''", 'a, empty and b; all empty; no rows') or diag($e);
is_deeply([ prompts() ], ["summarize: a\nb"], 'one request, for the group with text');

# A cancel while the service holds its answer back ends the statement; the session goes on.
($r, $e) = sql(q{
SET statement_timeout = '300ms';
SELECT ovra.summarize_text('x', '{"model": "slow"}');
RESET statement_timeout;
SELECT ovra.summarize_text('y', '{"model": "echo"}');
});
like($e, qr/canceling statement due to statement timeout/, 'a cancel ends the wait');
is($r, 'summarize: y', 'and the next summary is made');

$node->stop;
$fake->kill_kill;
done_testing();
