# The chat-completions and Gemini adapters from SQL against a loopback service: answers in prompt
# order, a 40 MB prompt sent whole, tool calls through the prompt-injected wrapper, a cancel while
# the service never answers, and error messages that never show the Gemini key.
use strict;
use warnings FATAL => 'all';
use IO::Socket::INET;
use JSON::PP;
use OvraCluster;
use POSIX ();
use PostgreSQL::Test::Utils;
use Test::More;

my $node = preloaded_cluster('remote_chat', conf => "ovra.egress_allowlist = '127.0.0.1'\n");

# Accepts connections (the kernel does, from its backlog) and never answers.
my $silent = IO::Socket::INET->new(Listen => 16, LocalAddr => '127.0.0.1', LocalPort => 0, Proto => 'tcp')
  or die "cannot listen: $!";
my $silent_port = $silent->sockport;

# One request at a time. A chat request is answered with "{n}:{first bytes}" of its last message,
# /size/ with the length of the request body, /tool/ with a tool-call text, a Gemini path with 403.
my $web = IO::Socket::INET->new(Listen => 64, LocalAddr => '127.0.0.1', LocalPort => 0, Proto => 'tcp', ReuseAddr => 1)
  or die "cannot listen: $!";
my $port = $web->sockport;
my $server_pid = fork() // die "cannot fork: $!";
if ($server_pid == 0)
{
	$SIG{PIPE} = 'IGNORE';
	my $json = JSON::PP->new->canonical;
	while (my $c = $web->accept)
	{
		binmode $c;
		my $head = '';
		while (defined(my $line = <$c>)) { $head .= $line; last if $line eq "\r\n"; }
		my ($path) = $head =~ m{^\S+ (\S+)};
		my ($length) = $head =~ /^content-length:\s*(\d+)/mi;
		my $body = '';
		while ($length && length($body) < $length)
		{
			last unless read($c, $body, $length - length($body), length($body));
		}
		$path //= '';
		my ($status, $answer) = (200, '');
		if ($path =~ m{generateContent})
		{
			($status, $answer) = (403, 'API key not valid');
		}
		else
		{
			my $content =
			    $path =~ m{^/tool/} ? '{"tool_calls": [{"name": "get_time", "arguments": {"zone": "Oslo"}}]}'
			  : $path =~ m{^/size/} ? "" . length($body)
			  : do {
				my $text = $json->decode($body)->{messages}[-1]{content};
				length($text) . ':' . substr($text, 0, 8);
			  };
			$answer = $json->encode({ choices => [ { message => { role => 'assistant', content => $content } } ] });
		}
		print $c "HTTP/1.1 $status Answer\r\nContent-Type: application/json\r\nContent-Length: "
		  . length($answer) . "\r\nConnection: close\r\n\r\n$answer";
		close $c;
	}
	POSIX::_exit(0);
}
close($web);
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

kill 'KILL', $server_pid;
waitpid($server_pid, 0);
close($silent);
$node->stop;
done_testing();
