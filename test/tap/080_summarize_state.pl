# The summarize aggregate's state type against cbor2: the bytes the send function gives are what
# cbor2 reads, items built by cbor2 (tags, byte-string and integer keys, indefinite lengths, floats
# of every width) arrive through the binary receive function and are stored in the writer's layout,
# and forged items fail with the decoder's message, never a crash.
use strict;
use warnings FATAL => 'all';
use Encode qw(encode_utf8);
use File::Basename qw(dirname);
use JSON::PP;
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $peers = dirname($INC{'OvraCluster.pm'}) . '/../peers';
my $tmp = PostgreSQL::Test::Utils::tempdir;
my $node = preloaded_cluster('summarize_state');

sub sql {
	my ($q) = @_;
	my ($ret, $stdout, $stderr) = $node->psql('postgres', $q, on_error_stop => 0);
	return ($stdout, $stderr);
}

my $initial = q{'{ "accumulated_text": "", "row_count": 0 }'::ovra.summarizetextaggregatestate};
my ($hex, $err) = sql("SELECT encode(ovra.summarizetextaggregatestate_send($initial), 'hex')");
is($hex, 'a370616363756d756c617465645f746578746069726f775f636f756e7400676f7074696f6e73f6',
	'the initial state as the send function gives it') or diag($err);
my $read = `python3 $peers/summarize_state_cbor2.py loads $hex`;
is_deeply(decode_json($read), { accumulated_text => '', row_count => 0, options => undef }, 'and as cbor2 reads it');
my ($text) = sql("SELECT ${initial}::text");
is($text, '{"accumulated_text":"","row_count":0,"options":null}', 'the text form');

my $cases = decode_json(`python3 $peers/summarize_state_cbor2.py write $tmp`);
ok(@$cases > 10, 'cbor2 wrote the cases');
$node->safe_psql('postgres', 'CREATE TABLE received (s ovra.summarizetextaggregatestate)');
for my $case (@$cases) {
	my $name = $case->{name};
	my ($out, $stderr) = sql(qq{
TRUNCATE received;
COPY received FROM '$tmp/$name.copy' (FORMAT binary);
SELECT encode(ovra.summarizetextaggregatestate_send(s), 'hex') || ' ' || s::text FROM received;
});
	if (defined $case->{error}) {
		like($stderr, qr/ERROR:  \Q$case->{error}\E\n/, "$name: refused");
		is($out, '', "$name: nothing stored");
	} else {
		is($stderr, '', "$name: received");
		is($out, encode_utf8("$case->{hex} $case->{text}"), "$name: stored in the writer's layout, with its text form");
	}
}

# The text form refuses U+0000 too, as a state it could store but never show; an escaped
# backslash before "u0000" is text like any other.
(undef, $err) = sql(q{SELECT '{"accumulated_text": "a\u0000b", "row_count": 1}'::ovra.summarizetextaggregatestate});
like($err, qr/ERROR:  input function \d+ returned NULL/, 'U+0000 in the text form: refused');
($text, $err) = sql(q{SELECT '{"accumulated_text": "a\\\\u0000b", "row_count": 1}'::ovra.summarizetextaggregatestate::text});
is($text, '{"accumulated_text":"a\\\\u0000b","row_count":1,"options":null}', 'an escaped backslash before u0000: read')
  or diag($err);

# The binary form comes back through receive unchanged: what one server sends, another reads.
($text, $err) = sql(qq{
TRUNCATE received;
INSERT INTO received VALUES ('{"accumulated_text": "a\\nb", "row_count": -3, "options": {"model": "m", "prompt": "",
  "inference_config": {"temperature": 0.1, "tools": [{"type": "function", "function": {"name": "f", "parameters": {}}}],
  "tool_choice": "auto"}, "strategy": "append", "reduction_factor": 0}}');
COPY received TO '$tmp/out.copy' (FORMAT binary);
COPY received FROM '$tmp/out.copy' (FORMAT binary);
SELECT count(DISTINCT ovra.summarizetextaggregatestate_send(s)), count(*) FROM received;
});
is($text, '1|2', 'sent and received, the bytes are the same') or diag($err);

$node->stop;
done_testing();
