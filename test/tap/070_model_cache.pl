# The process's model cache from SQL, against the recording fake service: adapters built once and
# kept until removed, the egress setting and a statement timeout met by a cached adapter, the lock
# held around a statement, around a server error of this thread and around a failure of a pool thread,
# a statement timeout during a download, the credentials of SET ROLE, and validation.
use strict;
use warnings FATAL => 'all';
use JSON::PP;
use FakeService;
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;

my ($fake, $base, $logged) = start_fake_service({
	'/v1/embeddings' => { width => 4 },
	'/v2/embeddings' => { width => 2 },
	'/short/v1/embeddings' => { width => 4, drop => 1 },
	'/slow/v1/embeddings' => { width => 4, delay_ms => 120000 },
	'/denied/v1/embeddings' => { status => 401, body => { error => { message => 'invalid api key' } } },
	'/hub/org/slow/resolve/main/config.json' => { delay_ms => 120000 },
});

# The requests the fake has seen since the last call.
sub requests { return $logged->(); }

# The model hub of the server's downloads: the fake, which holds back one repository's answers.
$ENV{HF_ENDPOINT} = "$base/hub";
my $node = preloaded_cluster('model_cache');
$node->safe_psql('postgres', qq{
	CREATE SERVER IF NOT EXISTS embeddings FOREIGN DATA WRAPPER ovra_model_registry;
	CREATE SERVER IF NOT EXISTS dummy FOREIGN DATA WRAPPER ovra_model_registry;
	CREATE SERVER mystery FOREIGN DATA WRAPPER ovra_model_registry;
	CREATE FOREIGN TABLE emb () SERVER embeddings OPTIONS (config '{"url": "$base/v1/embeddings", "model": "fake"}');
	CREATE FOREIGN TABLE short_emb () SERVER embeddings OPTIONS (config '{"url": "$base/short/v1/embeddings"}');
	CREATE FOREIGN TABLE slow_emb () SERVER embeddings OPTIONS (config '{"url": "$base/slow/v1/embeddings"}');
	CREATE FOREIGN TABLE denied_emb () SERVER embeddings OPTIONS (config '{"url": "$base/denied/v1/embeddings"}');
	CREATE FOREIGN TABLE dum () SERVER dummy OPTIONS (config '{}');
	CREATE FOREIGN TABLE mys () SERVER mystery OPTIONS (config '{}');
	CREATE FOREIGN TABLE slow_download () SERVER bert_local OPTIONS (config '{"model": "org/slow", "revision": "main"}');
});

# A script run on a new connection, on past its errors.
sub run { my ($sql) = @_; return $node->psql('postgres', $sql, on_error_stop => 0); }

# Vectors as jsonb prints them, without the fractions of whole numbers.
sub plain { my ($s) = @_; $s =~ s/(\d)\.0\b/$1/g; return $s; }

sub entries { "SELECT string_agg(capability || ':' || model || ':' || builds, ',' ORDER BY model) FROM ovra_test.model_cache_entries()" }

# Built once, kept across statements; empty texts are not sent.
my ($ret, $stdout, $stderr) = run(qq{
	SELECT ovra_test.model_cache_encode_text_batch('emb', ARRAY['a', '', 'b']);
	SELECT ovra_test.model_cache_encode_text_batch('emb', ARRAY['c']);
	${\ entries()};
});
is(plain($stdout), "[[1, 1, 1, 1], [0, 0, 0, 0], [2, 2, 2, 2]]\n[[1, 1, 1, 1]]\ntext embedding:emb:1", 'two calls, one build')
	or diag($stderr);
is_deeply([ map { my $i = decode_json($_->{body})->{input}; ref $i ? $i : [$i] } requests() ], [ [ 'a', 'b' ], ['c'] ], 'only non-empty texts are sent');

# A changed configuration reaches the process only once the cached adapter is removed.
($ret, $stdout, $stderr) = run(qq{
	SELECT ovra_test.model_cache_encode_text_batch('emb', ARRAY['a']);
	ALTER FOREIGN TABLE emb OPTIONS (SET config '{"url": "$base/v2/embeddings"}');
	SELECT ovra_test.model_cache_encode_text_batch('emb', ARRAY['a']);
	SELECT ovra_test.model_cache_remove('emb');
	SELECT ovra_test.model_cache_encode_text_batch('emb', ARRAY['a']);
	ALTER FOREIGN TABLE emb OPTIONS (SET config '{"url": "$base/v1/embeddings"}');
});
is(plain($stdout), "[[1, 1, 1, 1]]\n[[1, 1, 1, 1]]\n\n[[1, 1]]", 'the old configuration until remove') or diag($stderr);
is_deeply([ map { $_->{path} } requests() ], [ '/v1/embeddings', '/v1/embeddings', '/v2/embeddings' ], 'requests follow');

# A service that answers fewer vectors; the egress setting of this very connection; the cache usable after both.
($ret, $stdout, $stderr) = run(qq{
	SELECT ovra_test.model_cache_encode_text_batch('short_emb', ARRAY['a', 'b', 'c']);
	SET ovra.egress_allowlist = 'example.test';
	SELECT ovra_test.model_cache_encode_text_batch('emb', ARRAY['a']);
	RESET ovra.egress_allowlist;
	SELECT ovra_test.model_cache_encode_text_batch('emb', ARRAY['a']);
});
like($stderr, qr/ERROR:  Expected 3 embeddings, got 2 \(chunk 1 of 1, texts 1 to 3\)\n/, 'the count check');
like($stderr, qr/ERROR:  egress to host "127.0.0.1" is not permitted by ovra.egress_allowlist/, 'the next call is refused');
is(plain($stdout), '[[1, 1, 1, 1]]', 'and the one after works');
is(scalar(grep { $_->{path} eq '/v1/embeddings' } requests()), 1, 'the refused call sent nothing');

# A statement timeout while the fake holds its answer: the server's cancel, and the cache stays usable.
($ret, $stdout, $stderr) = run(qq{
	SET statement_timeout = '300ms';
	SELECT ovra_test.model_cache_encode_text_batch('slow_emb', ARRAY['a']);
	SELECT ovra_test.model_cache_encode_text_batch('emb', ARRAY['b']);
	SELECT ovra.validate_model('slow_emb');
	SELECT count(*) FROM ovra_test.model_cache_entries() WHERE model = 'slow_emb';
});
like($stderr, qr/ERROR:  canceling statement due to statement timeout(.|\n)*ERROR:  canceling statement due to statement timeout/,
	'the timeout ends the call, and a probe');
unlike($stderr, qr/Unable to access the model cache/, 'and leaves the cache usable');
is(plain($stdout), "[[1, 1, 1, 1]]\n0", 'the next call on the connection works, the probed model is evicted');
requests();

# A statement run while the lock is held: model operations fail at once instead of waiting.
($ret, $stdout, $stderr) = run(q{
	SELECT ovra_test.model_cache_hold_and_run($$SELECT ovra.validate_model('dum')$$);
	SELECT ovra_test.model_cache_hold_and_run($$SELECT ovra_test.model_cache_encode_text_batch('dum', ARRAY['a'])$$);
	SELECT ovra_test.model_cache_hold_and_run('SELECT 1') IS NULL;
	SELECT ovra.validate_model('dum');
});
my $busy = 'the model cache is already in use on this connection, so this operation would deadlock. This usually means '
  . 'model validation was triggered while another model operation holds the cache (e.g. creating a model from '
  . 'within an in-progress inference). Run it as a standalone statement instead.';
is($stdout, "$busy\n$busy\nt\ntext embedding", 'busy at once, and usable afterwards') or diag($stderr);

# A server error raised on this thread while the lock is held (a cancel met while a download runs):
# the lock is released and the model it worked on evicted, so the connection goes on.
($ret, $stdout, $stderr) = run(q{
	SELECT jsonb_array_length(ovra_test.model_cache_encode_text_batch('dum', ARRAY['a']));
	SELECT ovra_test.model_cache_hold_and_raise('raised while held', 'dum');
	SELECT count(*) FROM ovra_test.model_cache_entries() WHERE model = 'dum';
	SELECT jsonb_array_length(ovra_test.model_cache_encode_text_batch('dum', ARRAY['a', 'b']));
	SELECT builds FROM ovra_test.model_cache_entries() WHERE model = 'dum';
	SELECT ovra.validate_model('dum');
});
like($stderr, qr/ERROR:  raised while held/, 'the raised error');
unlike($stderr, qr/Unable to access the model cache|the model cache is unusable/, 'leaves the cache usable');
is($stdout, "1
0
2
2
text embedding", 'the model it worked on was evicted and is built again');

# A failure that escapes a pool thread while the lock is held leaves the adapters in a state nobody
# knows: this connection's cache is unusable, not others'.
($ret, $stdout, $stderr) = run(q{
	SELECT ovra_test.model_cache_throw_on_pool('thrown on a pool thread');
	SELECT ovra_test.model_cache_encode_text_batch('dum', ARRAY['a']);
	SELECT ovra.validate_model('dum');
});
like($stderr, qr/ERROR:  thrown on a pool thread/, 'the thrown error');
like($stderr, qr/ERROR:  Unable to access the model cache due to an error in a previous operation. To resolve this, please close and reopen your SQL session to restart the extension/,
	'then every model call fails');
like($stderr, qr/ERROR:  the model cache is unusable due to an error in a previous operation. Close and reopen your SQL session to restart the extension./,
	'validation in its own words');
is($node->safe_psql('postgres', q{SELECT jsonb_array_length(ovra_test.model_cache_encode_text_batch('dum', ARRAY['a', 'b']))}),
	'2', 'a new connection works');

# A statement timeout while a model's files download (the hub holds its answers back): the call ends
# with the timeout, and the connection's next model call works.
($ret, $stdout, $stderr) = run(q{
	SET statement_timeout = '1s';
	SELECT ovra.encode_text('slow_download', 'a');
	RESET statement_timeout;
	SELECT jsonb_array_length(ovra_test.model_cache_encode_text_batch('dum', ARRAY['a', 'b']));
});
like($stderr, qr/ERROR:  canceling statement due to statement timeout/, 'the timeout ends the download');
unlike($stderr, qr/Unable to access the model cache/, 'and leaves the cache usable');
is($stdout, '2', 'the next call on the connection works');

requests();
# Credentials are read as the current role reads them: a plain member of ovra_users does not see the
# provider's key, and does not get the superuser's adapter either.
$node->safe_psql('postgres', qq{
	CREATE USER MAPPING FOR PUBLIC SERVER embeddings OPTIONS (credentials '{"api_key": "sk-cache-test"}');
	CREATE FOREIGN TABLE cred () SERVER embeddings OPTIONS (config '{"url": "$base/v1/embeddings"}');
	CREATE ROLE plain IN ROLE ovra_users;
	GRANT USAGE ON SCHEMA ovra_test TO plain;
});
($ret, $stdout, $stderr) = run(qq{
	SELECT ovra_test.model_cache_encode_text_batch('cred', ARRAY['a']) IS NOT NULL;
	SET ROLE plain;
	SELECT ovra_test.model_cache_encode_text_batch('cred', ARRAY['a']) IS NOT NULL;
	RESET ROLE;
	SELECT ovra_test.model_cache_encode_text_batch('cred', ARRAY['a']) IS NOT NULL;
	SELECT sum(builds) FILTER (WHERE model = 'cred') FROM (SELECT DISTINCT * FROM ovra_test.model_cache_entries()) e;
});
is($stdout, "t\nt\nt\n2", 'three calls, two builds') or diag($stderr);
my @auth = map { $_->{authorization} } requests();
is($auth[0], 'Bearer sk-cache-test', "the superuser's key");
like($auth[1] // '', qr/^(Bearer ?)?$/, 'no key for the plain member') or diag(explain(\@auth));
is($auth[2], 'Bearer sk-cache-test', 'the key again, from the kept adapter');

# Validation: the first capability that answers, the adapter's own error, and eviction either way.
($ret, $stdout, $stderr) = run(qq{
	SELECT ovra.validate_model('dum'), ovra.validate_model('emb'), ovra.validate_model(NULL) IS NULL;
	SELECT ovra_test.model_cache_encode_text_batch('emb', ARRAY['a']) IS NOT NULL;
	SELECT ovra_test.model_cache_encode_text_batch('denied_emb', ARRAY['a']);
	SELECT ovra.validate_model('emb');
	SELECT ovra.validate_model('denied_emb');
	SELECT count(*) FROM ovra_test.model_cache_entries();
	SELECT ovra.validate_model('mys');
	SELECT ovra.validate_model('no_such_model');
});
is($stdout, "text embedding|text embedding|t\nt\ntext embedding\n0", 'passes, and nothing stays cached') or diag($stderr);
like($stderr, qr/ERROR:  .*401/, "a refused key is the adapter's error");
like($stderr, qr/ERROR:  Model 'mys' could not be validated: its provider does not support any known model capability/,
	'a server the model layer does not know');
like($stderr, qr/ERROR:  Model not found: no_such_model/, 'an unregistered name');
my @probes = grep { $_->{body} =~ /ovra model validation probe/ } requests();
is(scalar(@probes), 3, 'each validation of a remote model sent its probe');

$node->stop;
$fake->kill_kill;
done_testing();
