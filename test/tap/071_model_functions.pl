# The SQL model functions and create_model against a loopback service: a model registered and
# validated, embeddings in input order with empty texts as zeros, generation with settings,
# reranking rows in input order and positions outside the documents, answers that do not fit their
# request refused, service texts of tens of megabytes cut in messages, and a cancel midway that
# leaves the connection's models usable.
use strict;
use warnings FATAL => 'all';
use IO::Socket::INET;
use JSON::PP;
use LoopbackService;
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = preloaded_cluster('model_functions', conf => "ovra.egress_allowlist = '127.0.0.1'\n");

# Accepts connections and never answers.
my $silent = IO::Socket::INET->new(Listen => 16, LocalAddr => '127.0.0.1', LocalPort => 0, Proto => 'tcp')
  or die "cannot listen: $!";
my $silent_port = $silent->sockport;

# Embeddings: [length, first character code] per input. Chat: "{n}:{first bytes}" of the last
# message and the request's temperature. Reranking: fixed rankings, shuffled, or naming positions
# outside the three documents.
my $json = JSON::PP->new->canonical;
my %rankings = (
	'/rank' => [ { index => 2, logit => 0.5 }, { index => 0, logit => 1.5 }, { index => 1, logit => -1 } ],
	'/rank5' => [ { index => 0, logit => 1 }, { index => 5, logit => 2 } ],
	'/rankneg' => [ { index => -1, logit => 1 } ],
);
# A handler that dies would end the forked service through the test's own exit path: its failure
# becomes the answer instead.
my ($server_pid, $port) = start_loopback_service(sub {
	my @answer = eval { answer(@_) };
	return @answer ? @answer : (500, $json->encode({ error => { message => "fake: $@" } }));
});
sub answer {
	my ($path, $body) = @_;
	my $request = $json->decode($body);
	if ($path eq '/v1/embeddings') {
		my $input = $request->{input};
		my @texts = ref $input ? @$input : ($input);
		my @data = map { { index => $_, embedding => [ length($texts[$_]), ord($texts[$_]) ] } } 0 .. $#texts;
		return (200, $json->encode({ data => \@data }));
	}
	if ($path eq '/v1/chat/completions') {
		my $text = $request->{messages}[-1]{content};
		return (200, $json->encode({ choices => [ { message => { role => 'assistant', content => "a\0b" } } ] }))
			if $text eq 'zero byte';
		my $t = $request->{temperature} // 'none';
		return (200, $json->encode({ choices => [ { message => { role => 'assistant',
			content => length($text) . ':' . substr($text, 0, 4) . ":t=$t" } } ] }));
	}
	# Answers that do not fit their request: more vectors for the chunk that starts with "a" and fewer
	# for the next, as many as the call's texts in all; a number beyond the float range; vectors of
	# two widths; an empty vector.
	if ($path eq '/v1/uneven') {
		my $n = $request->{input}[0] eq 'a' ? 3 : 1;
		return (200, $json->encode({ data => [ map { { embedding => [ $_, 1 ] } } 1 .. $n ] }));
	}
	return (200, '{"data":[{"embedding":[1e39,1]}]}') if $path eq '/v1/beyond-float';
	return (200, '{"data":[{"embedding":[1,2]},{"embedding":[1,2,3]}]}') if $path eq '/v1/two-widths';
	return (200, '{"data":[{"embedding":[]}]}') if $path eq '/v1/empty-vector';
	# 30 MB that are no JSON: an unclosed string (which the JSON reader's message quotes whole) and a
	# byte that is no UTF-8.
	return (200, '"' . ('a' x (30 << 20)) . "\xff") if $path eq '/v1/chat/no-json';
	# Rankings whose index or logit is a string of 30 MB.
	return (200, '{"rankings":[{"index":"' . ('x' x (30 << 20)) . '","logit":1}]}') if $path eq '/rank-huge-index';
	return (200, '{"rankings":[{"index":0,"logit":"' . ('y' x (30 << 20)) . '"}]}') if $path eq '/rank-huge-logit';
	return (500, 'E' x (40 << 20)) if $path eq '/v1/huge-error';
	return (200, $json->encode({ rankings => $rankings{$path} })) if $rankings{$path};
	return (404, '{}');
}
my $base = "http://127.0.0.1:$port";

sub sql { my ($q) = @_; my ($ret, $out, $err) = $node->psql('postgres', $q, on_error_stop => 0); return ($out, $err); }

my ($out, $err) = sql(qq{
SELECT ovra.create_model('e', 'embeddings', '{"url": "$base/v1/embeddings", "model": "m"}');
SELECT ovra.encode_text('e', 'hello');
SELECT ovra.encode_text('e', '');
SELECT string_agg(v::text, ' ') FROM ovra.encode_text_batch('e',
  ARRAY['a', 'bb', 'ccc', '', 'eeeee', 'f', 'gg', 'hhh', 'iiii', 'jjjjj']) v;
SELECT ovra.get_adapter_embedding_dimensions('e', 'Text');
});
is($err, '', 'an embeddings model is created and validated');
is($out, join("\n", 'e', '{5,104}', '{0,0}',
	'{1,97} {2,98} {3,99} {0,0} {5,101} {1,102} {2,103} {3,104} {4,105} {5,106}', '2'),
	'vectors as the service gave them, in input order, an empty text as zeros of the width');

($out, $err) = sql(qq{
SELECT ovra.create_model('c', 'completions', '{"url": "$base/v1/chat/completions", "model": "m"}');
SELECT ovra.decode_text('c', 'hi there', '{"temperature": 0, "max_tokens": 8}');
SELECT string_agg(t, ' ') FROM ovra.decode_text_batch('c', ARRAY['one', 'three']) t;
});
is($err, '', 'a completions model is created and validated');
is($out, "c\n8:hi t:t=0\n3:one:t=none 5:thre:t=none", 'answers with the settings, in prompt order');

# A zero byte cannot be in a text: the answer is refused as the server refuses one from a client.
($out, $err) = sql(qq{
SELECT ovra.decode_text('c', 'zero byte');
SELECT count(*) FROM ovra.decode_text_batch('c', ARRAY['one', 'zero byte']);
SELECT 'after';
});
my @refused = $err =~ /ERROR:  invalid byte sequence for encoding "UTF8": 0x00$/mg;
is(scalar(@refused), 2, 'a zero byte in an answer is refused, alone or in a batch');
is($out, 'after', 'and the connection goes on');

($out, $err) = sql(qq{
SELECT ovra.create_model('r', 'nim_reranking', '{"url": "$base/rank", "model": "m"}');
SELECT id, text, logit_score FROM ovra.rerank_text('r', 'q', ARRAY['a', 'b', 'c']);
});
is($err, '', 'a reranking model is created and validated');
is($out, "r\n0|a|1.5\n1|b|-1\n2|c|0.5", 'rows in input order with their scores');

for my $case ([ 'rank5', 'position 5 for 3 documents' ], [ 'rankneg', 'position -1 for 3 documents' ]) {
	my ($route, $words) = @$case;
	($out, $err) = sql(qq{
SELECT ovra.create_model('$route', 'nim_reranking', '{"url": "$base/$route", "model": "m"}', validate => false);
SELECT id FROM ovra.rerank_text('$route', 'q', ARRAY['a', 'b', 'c']);
SELECT count(*) FROM ovra.rerank_text('r', 'q', ARRAY['a', 'b', 'c']);
});
	like($err, qr/ERROR:  Reranker returned \Q$words\E$/m, "$route fails");
	is($out, "$route\n3", "and the next call on the connection works ($route)");
}

# A 40 MB error page of the service makes an error of tens of kilobytes.
($out, $err) = sql(qq{
SELECT ovra.create_model('huge', 'embeddings', '{"url": "$base/v1/huge-error", "model": "m"}', validate => false);
SELECT ovra.encode_text('huge', 'a');
SELECT 'after';
});
like($err, qr/ERROR:  HTTP 500 Internal Server Error: E{65536}\.\.\.\n URL: /, 'a huge error page is cut');
cmp_ok(length($err), '<', 70_000, 'to a short message');
is($out, "huge\nafter", 'and the connection goes on');

# Each chunk's answer holds one vector per text of the chunk: a chunk's extra vector is not handed
# to the next chunk's texts.
($out, $err) = sql(qq{
SELECT ovra.create_model('uneven', 'embeddings', '{"url": "$base/v1/uneven", "model": "m", "max_batch_size": 2}', validate => false);
SELECT count(*) FROM ovra.encode_text_batch('uneven', ARRAY['a', 'b', 'c', 'd']);
SELECT count(*) FROM ovra.encode_text_batch('uneven', ARRAY['c', 'd']);
});
like($err, qr/ERROR:  Expected 2 embeddings, got 3 \(chunk 1 of 2, texts 1 to 2\)\n Request: \{"input":\["a","b"\],"model":"m"\}\n Response: /,
	'a chunk answering more vectors than texts fails the call, naming the chunk');
like($err, qr/ERROR:  Expected 2 embeddings, got 1 \(chunk 1 of 1, texts 1 to 2\)\n/, 'as does one answering fewer');
is($out, 'uneven', 'and no vector is returned');

for my $case ([ 'beyond-float', "ARRAY['a']", 'Number beyond the float range in embedding' ],
	[ 'two-widths', "ARRAY['a', 'b']", 'Embeddings of different widths' ], [ 'empty-vector', "ARRAY['a']", 'Empty embedding' ]) {
	my ($route, $texts, $words) = @$case;
	(my $name = $route) =~ tr/-/_/;
	($out, $err) = sql(qq{
SELECT ovra.create_model('$name', 'embeddings', '{"url": "$base/v1/$route", "model": "m"}', validate => false);
SELECT count(*) FROM ovra.encode_text_batch('$name', $texts);
SELECT ovra.encode_text('e', 'ok');
});
	like($err, qr/ERROR:  \Q$words\E\n Request: /, "$route is refused");
	is($out, "$name\n{2,111}", "and the connection goes on ($route)");
}

# Service texts of tens of megabytes make messages of tens of kilobytes, in valid UTF-8.
($out, $err) = sql(qq{
SELECT ovra.create_model('no_json', 'completions', '{"url": "$base/v1/chat/no-json", "model": "m"}', validate => false);
SELECT ovra.decode_text('no_json', 'hi');
SELECT ovra.create_model('huge_index', 'nim_reranking', '{"url": "$base/rank-huge-index", "model": "m"}', validate => false);
SELECT id FROM ovra.rerank_text('huge_index', 'q', ARRAY['a']);
SELECT ovra.create_model('huge_logit', 'nim_reranking', '{"url": "$base/rank-huge-logit", "model": "m"}', validate => false);
SELECT id FROM ovra.rerank_text('huge_logit', 'q', ARRAY['a']);
SELECT 'after';
});
my @errors = grep { /^ERROR:/ } split /(?=ERROR:  )/, $err;
is(scalar @errors, 3, 'an answer that is no JSON and rankings with a huge index or logit fail');
like($errors[0], qr/^ERROR:  [^\n]*last read: '"a{100}[^\n]*\.\.\. at line 1 column \d+\n Request: \{"messages"/,
	'the reader\'s words cut, their position kept');
like($errors[0], qr/\n Response: "a{65535}\.\.\.$/m, 'the answer cut');
like($errors[1], qr/^ERROR:  Invalid index: "x{65535}\.\.\.\n Request: /, 'the index cut');
like($errors[2], qr/^ERROR:  Invalid logit: "y{65535}\.\.\.\n Request: /, 'the logit cut');
cmp_ok(length($_), '<', 140_000, 'each message of tens of kilobytes') for @errors;
ok(utf8::decode(my $copy = $err), 'all of it valid UTF-8');
is($out, "no_json\nhuge_index\nhuge_logit\nafter", 'and the connection goes on');

($out, $err) = sql(qq{
SELECT ovra.create_model('slow', 'embeddings', '{"url": "http://127.0.0.1:$silent_port/v1", "model": "m", "max_batch_size": 1, "max_concurrent_requests": 8}', validate => false);
SET statement_timeout = '300ms';
SELECT count(*) FROM ovra.encode_text_batch('slow', (SELECT array_agg(i::text) FROM generate_series(1, 40) i));
RESET statement_timeout;
SELECT ovra.encode_text('e', 'xyz');
});
like($err, qr/canceling statement due to statement timeout/, 'a cancel ends the wait for a silent service, every request of the batch');
is($out, "slow\n{3,120}", 'and the models stay usable on the connection');

stop_loopback_service($server_pid);
close($silent);
$node->stop;
done_testing();
