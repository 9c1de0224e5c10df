# A read-only conversation turn over llama-server on the tiny GGUF model: the request body the turn
# sends, recorded by the fake service and posted to llama-server directly, gets the answer that the
# same turn run over llama-server returns.
use strict;
use warnings FATAL => 'all';
use FakeService;
use HTTP::Tiny;
use JSON::PP;
use OvraCluster;
use TinyLlamaServer;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = preloaded_cluster('agent_converse_llama', conf => "ovra.egress_allowlist = '127.0.0.1'\n");
my ($fake, $base, $requests) = start_fake_service({ '/v1/chat/completions' => { body => {
	choices => [ { index => 0, message => { role => 'assistant', content => 'recorded' } } ] } } });
my ($server, $llama) = tiny_llama_server('--chat-template', 'chatml', '-c', '4096', '-np', '1', '-t', '2', '--seed', '1');

# Two agents alike in all but their model's address.
$node->safe_psql('postgres', qq{
	CREATE TABLE t (a int);
	SELECT ovra.create_sql_tool('tap_count', 'Counts the rows of t.', 'SELECT count(*) AS n FROM t', '[]', read_only => true);
	SELECT ovra.create_model('recorded', 'completions',
	  '{"model": "tiny", "url": "$base/v1/chat/completions", "temperature": 0, "max_tokens": {"format": "legacy", "size": 16}}', validate => false);
	SELECT ovra.create_model('served', 'completions',
	  '{"model": "tiny", "url": "$llama/v1/chat/completions", "temperature": 0, "max_tokens": {"format": "legacy", "size": 16}}', validate => false);
	SELECT ovra.create_agent('recorded', 'Answer in one word.', 'recorded', tools => ARRAY['tap_count']);
	SELECT ovra.create_agent('served', 'Answer in one word.', 'served', tools => ARRAY['tap_count']);
});

my $turn = q{SELECT coalesce(message, error) FROM ovra.agent_converse('%s', 'How many rows has t?', NULL, true)};
is($node->safe_psql('postgres', sprintf($turn, 'recorded')), 'recorded', 'the recorded turn answers');
my @bodies = map { $_->{body} } $requests->();
is(scalar @bodies, 1, 'with one request');
my $sent = decode_json($bodies[0]);
is($sent->{temperature}, 0, 'the model config reaches the request');
is($sent->{max_tokens}, 16, 'max_tokens too');

my $r = HTTP::Tiny->new(timeout => 120)->post("$llama/v1/chat/completions",
	{ content => $bodies[0], headers => { 'Content-Type' => 'application/json' } });
ok($r->{success}, 'llama-server answers the recorded body') or diag($r->{content});
my $own = decode_json($r->{content})->{choices}[0]{message}{content};
ok(length $own, 'with some text');

is($node->safe_psql('postgres', sprintf($turn, 'served')), $own, 'the same turn over llama-server gives exactly that answer');

$server->kill_kill;
$fake->kill_kill;
$node->stop;
done_testing();
