# The chat-completions and Gemini adapters from SQL against a loopback service: answers in prompt
# order, a 40 MB prompt sent whole, tool calls through the prompt-injected wrapper, a cancel while
# the service never answers, and error messages that never show the Gemini key.
use strict;
use warnings FATAL => 'all';
use IO::Socket::INET;
use JSON::PP;
use LoopbackService;
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = preloaded_cluster('remote_chat', conf => "ovra.egress_allowlist = '127.0.0.1'\n");

# Accepts connections (the kernel does, from its backlog) and never answers.
my $silent = IO::Socket::INET->new(Listen => 16, LocalAddr => '127.0.0.1', LocalPort => 0, Proto => 'tcp')
  or die "cannot listen: $!";
my $silent_port = $silent->sockport;

# One request at a time. A chat request is answered with "{n}:{first bytes}" of its last message,
# /size/ with the length of the request body, /tool/ with a tool-call text, a Gemini path with 403.
my $json = JSON::PP->new->canonical;
my ($server_pid, $port) = start_loopback_service(sub {
	my ($path, $body) = @_;
	return (403, 'API key not valid') if $path =~ m{generateContent};
	my $content =
	    $path =~ m{^/tool/} ? '{"tool_calls": [{"name": "get_time", "arguments": {"zone": "Oslo"}}]}'
	  : $path =~ m{^/size/} ? "" . length($body)
	  : do {
		my $text = $json->decode($body)->{messages}[-1]{content};
		length($text) . ':' . substr($text, 0, 8);
	  };
	return (200, $json->encode({ choices => [ { message => { role => 'assistant', content => $content } } ] }));
});
my $base = "http://127.0.0.1:$port";

my ($ret, $out, $err) = $node->psql('postgres', qq{
SELECT ovra_test.model_generate('completions', '{"model": "m", "url": "$base/v1/chat/completions"}',
  ARRAY['first', 'second one', 'third'], '{"temperature": 0}')});
is($ret, 0, 'three prompts are answered') or diag($err);
is($out, '["5:first", "10:second o", "5:third"]', 'in prompt order');

my $forty_mb = 40 * 1024 * 1024;
($ret, $out, $err) = $node->psql('postgres', qq{
SELECT (ovra_test.model_generate('nim_completions', '{"model": "m", "url": "$base/size/chat"}',
  ARRAY[repeat('x', $forty_mb)]) ->> 0)::bigint - $forty_mb});
is($ret, 0, 'a 40 MB prompt is sent') or diag(substr($err, 0, 300));
is($out, length('{"messages":[{"content":"","role":"user"}],"model":"m"}'), 'and arrives whole');

($ret, $out, $err) = $node->psql('postgres', qq{
SELECT ovra_test.model_generate_tooled('openrouter_chat', '{"model": "m", "url": "$base/tool/chat"}',
  '[{"prompt": "What time is it in Oslo?", "tools": [{"type": "function", "function": {"name": "get_time", "parameters": {}}}]}]')
  -> 0 -> 'tool_calls'});
is($ret, 0, 'a tooled prompt is answered') or diag($err);
is($out, '[{"name": "get_time", "arguments": {"zone": "Oslo"}}]', 'with the tool calls of the answer');

($ret, $out, $err) = $node->psql('postgres', qq{
SELECT ovra_test.model_generate('completions', '{"model": "m", "url": "$base/v1/chat/completions"}',
  ARRAY['p'], '{"tools": [{"type": "function", "function": {"name": "f", "parameters": {}}}]}')});
like($err, qr/ERROR:  provider 'completions' does not support tools \(only llamacpp_generate does today\)/,
	'tools in the call are refused');

($ret, $out, $err) = $node->psql('postgres', qq{
SET statement_timeout = '300ms';
SELECT ovra_test.model_generate('completions', '{"model": "m", "url": "http://127.0.0.1:$silent_port/v1"}',
  ARRAY['a', 'b', 'c'])});
like($err, qr/canceling statement due to statement timeout/, 'a cancel ends the wait for a silent service');
is($node->safe_psql('postgres', 'SELECT 1'), '1', 'the server goes on');

my $key = 'Zq8-secret-KEY_4711';
for my $url ("$base/v1beta/models/", 'http://127.0.0.1:1/v1beta/models/', 'file:///v1beta/models/')
{
	($ret, $out, $err) = $node->psql('postgres', qq{
SELECT ovra_test.model_generate('gemini', '{"api_key": "$key", "model": "g", "url": "$url"}', ARRAY['p'])});
	like($err, qr/ERROR:  /, "gemini fails at $url");
	unlike($err, qr/Zq8|key=/, "and no message shows the key ($url)");
}
($ret, $out, $err) = $node->psql('postgres', qq{
SELECT ovra_test.model_generate('gemini', '{"api_key": "$key", "model": "g", "url": "$base/v1beta/models/"}', ARRAY['p'])});
like($err, qr{ERROR:  HTTP 403: API key not valid\n URL: \Q$base\E/v1beta/models/g/:generateContent\n},
	'a 403 names the URL without its query');

stop_loopback_service($server_pid);
close($silent);
$node->stop;
done_testing();
