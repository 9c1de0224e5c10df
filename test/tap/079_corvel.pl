# The hosted platform's served models from SQL, with the recording fake service as the platform's
# cluster listing and as the clusters' endpoints: a listing that fails in three ways, ready and
# unready clusters, one model registered under a local name, a synchronisation over a listing that
# changes between calls, a cancel while the listing is held back, a member without ownership, and a
# mirrored model that never receives its provider's key.
use strict;
use warnings FATAL => 'all';
use IO::Socket::INET;
use FakeService;
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;

my ($fake, $base, $logged, $set_routes) = start_fake_service({});
my $listing_path = '/api/v1/model-server-clusters';

my %endpoints = map { ("/$_/v1/embeddings" => { width => 2 }) } qw(a a2 c d);

# The listing answers with `status` and `body`; the clusters' embeddings endpoints stay served.
sub answer_listing {
	my ($status, $body, %route) = @_;
	$set_routes->({ %endpoints, $listing_path => { status => $status, body => $body, %route } });
}
sub listing { answer_listing(200, { data => [@_] }); }

# A cluster serving at $base/PATH/; by default an embeddings model known by its served name.
sub cluster {
	my ($name, $path, %o) = @_;
	return {
		name => $name,
		ingressUri => "$base/$path/",
		modelServingName => $o{model} // 'nvidia/nv-embedqa-e5-v5',
		functions => $o{functions} // [],
		status => ($o{ready} // 1) ? 'MODEL_SERVER_CLUSTER_STATUS_READY' : 'MODEL_SERVER_CLUSTER_STATUS_PENDING',
	};
}

my $node;
# A script on a new connection, on past its errors.
sub run { my ($sql) = @_; my ($ret, $stdout, $stderr) = $node->psql('postgres', $sql, on_error_stop => 0); return ($stdout, $stderr); }
# The texts of the messages of one level, in order.
sub messages { my ($stderr, $level) = @_; return [ $stderr =~ /^(?:psql:\S+ )?$level:  (.*)$/mg ]; }

# The registry outside the install schema: schema.name server options, one a line.
sub registry {
	return $node->safe_psql('postgres', q{
		SELECT coalesce(string_agg(format('%s.%s %s %s', n.nspname, c.relname, s.srvname, coalesce(t.ftoptions::text, 'NULL')),
		                           E'\n' ORDER BY n.nspname, c.relname), '')
		FROM pg_foreign_table t JOIN pg_class c ON c.oid = t.ftrelid JOIN pg_namespace n ON n.oid = c.relnamespace
		JOIN pg_foreign_server s ON s.oid = t.ftserver JOIN pg_foreign_data_wrapper w ON w.oid = s.srvfdw
		WHERE w.fdwname = 'ovra_model_registry' AND n.nspname <> 'ovra'});
}

sub sync { return run('SELECT status, model, reason FROM ovra.sync_corvel_models()'); }
sub sorted { my ($text) = @_; return join("\n", sort split /\n/, $text); }
my $gone = 'Model not found in CORVEL Model Serving Clusters';

# The platform's address lives in the server's environment.
my $closed = IO::Socket::INET->new(Listen => 1, LocalAddr => '127.0.0.1', LocalPort => 0, Proto => 'tcp') or die;
my $closed_port = $closed->sockport;
close($closed);
$ENV{TORVANE_CORVEL_KB_MODEL_SERVER_URL} = "$base/ignored/path";
$node = preloaded_cluster('corvel');

# Models that are not mirrored, and a table made by hand without options: never a row, never touched.
$node->safe_psql('postgres', qq{
	SELECT ovra.create_model('plain', 'nim_embeddings', '{"url": "$base/a/v1/embeddings", "model": "m"}', validate => false);
	SELECT ovra.create_model('flag_false', 'nim_embeddings', '{"is_corvel_model": false, "url": "$base/gone"}', validate => false);
	SELECT ovra.create_model('flag_string', 'nim_embeddings', '{"is_corvel_model": "true", "url": "$base/gone"}', validate => false);
	CREATE FOREIGN TABLE bare () SERVER nim_embeddings;
});
my $unmirrored = registry();

# --- The listing -----------------------------------------------------------------------------------
listing(cluster('cluster-a', 'a'), cluster('pending', 'p', ready => 0), cluster('cluster-b', 'b', model => 'meta/llama-3.1-8b-instruct'));
my ($stdout, $stderr) = run(qq{\\set VERBOSITY verbose
	SELECT name, url, model FROM ovra.list_corvel_models();
	SELECT count(*) FROM ovra.corvel_models;});
is($stdout, "cluster-a|$base/a/v1/embeddings|nvidia/nv-embedqa-e5-v5\n"
	. "cluster-b|$base/b/v1/chat/completions|meta/llama-3.1-8b-instruct\n2", 'ready clusters in listing order');
is_deeply(messages($stderr, 'NOTICE'), [ ("00000: Run 'SELECT ovra.sync_corvel_models();' to automatically sync these models to OVRA.") x 2 ],
	'one NOTICE per listing');

listing(cluster('pending', 'p', ready => 0));
($stdout, $stderr) = run('SELECT * FROM ovra.list_corvel_models(); SELECT count(*) FROM ovra.corvel_models;');
is($stdout, '0', 'no ready cluster: no rows');
is($stderr, '', 'and no NOTICE');

# --- A model under a local name -----------------------------------------------------------------
listing(cluster('cluster-a', 'a'), cluster('pending', 'p', ready => 0), cluster('mystery', 'm', model => 'someone/else'),
	cluster('cluster-a', 'a-later', model => 'meta/llama-3.1-8b-instruct'));
my $config = qq{{"is_corvel_model":true,"model":"nvidia/nv-embedqa-e5-v5","url":"$base/a/v1/embeddings"}};
($stdout, $stderr) = run(qq{
	CREATE SCHEMA mine;
	SET search_path = mine, public;
	SELECT ovra.create_corvel_model('local', 'cluster-a');
	SELECT n.nspname, s.srvname, t.ftoptions = ARRAY['config=' || '$config'::jsonb::text]
	  FROM pg_foreign_table t JOIN pg_class c ON c.oid = t.ftrelid JOIN pg_namespace n ON n.oid = c.relnamespace
	  JOIN pg_foreign_server s ON s.oid = t.ftserver WHERE c.relname = 'local';
	SELECT ovra.create_corvel_model(NULL, 'cluster-a') IS NULL, ovra.create_corvel_model('x', NULL) IS NULL;});
is($stdout, "local\nmine|nim_embeddings|t\nt|t", 'the first ready cluster of that name, in the current schema, configured as listed');
is($stderr, '', 'quietly');
$node->safe_psql('postgres', 'DROP SCHEMA mine CASCADE');

my $before = registry();
for my $case ([ 'pending', 'Model does not exist: pending' ], [ 'Cluster-A', 'Model does not exist: Cluster-A' ],
	[ 'nvidia/nv-embedqa-e5-v5', 'Model does not exist: nvidia/nv-embedqa-e5-v5' ],
	[ 'mystery', 'unable to determine an OVRA provider: model has no known tag in "functions" list and also no known "modelServingName"' ])
{
	my ($cluster, $message) = @$case;
	($stdout, $stderr) = run("\\set VERBOSITY verbose\nSELECT ovra.create_corvel_model('local', '$cluster')");
	is_deeply(messages($stderr, 'ERROR'), [ "22000: $message" ], "create_corvel_model of $cluster");
}
is(registry(), $before, 'nothing registered');

# --- Synchronisation ------------------------------------------------------------------------------
# First run: one model per ready cluster, named after it; the second run changes nothing.
listing(cluster('cluster-a', 'a'), cluster('pending', 'p', ready => 0), cluster('cluster-b', 'b', model => 'meta/llama-3.1-8b-instruct'));
($stdout, $stderr) = sync();
is(sorted($stdout), "created|cluster-a|\ncreated|cluster-b|", 'first run: created') or diag($stderr);
is($stderr, '', 'no message');
my $after_first = registry();
like($after_first, qr/^public\.cluster-b nim_completions \{"config=\{\\"url\\": \\"\Q$base\E\/b\/v1\/chat\/completions\\", \\"model\\": \\"meta\/llama-3\.1-8b-instruct\\", \\"is_corvel_model\\": true\}"\}$/m,
	'the cluster\'s provider and configuration');
($stdout, $stderr) = sync();
is(sorted($stdout), "unchanged|cluster-a|\nunchanged|cluster-b|", 'second run: unchanged');
is(registry(), $after_first, 'and nothing changed');

# Discovery failing: the listing functions warn and return nothing, the others fail and change nothing.
sub discovery_fails {
	my ($how, $text, @setup) = @_;
	my $prefix = join('', map { "$_;\n" } @setup);
	my ($o, $e) = run("\\set VERBOSITY verbose\n$prefix SELECT count(*) FROM ovra.list_corvel_models(); SELECT count(*) FROM ovra.corvel_models;");
	is($o, "0\n0", "$how: no rows");
	is_deeply(messages($e, 'WARNING'), [ ("01000: Failed to list CORVEL models: $text") x 2 ], "$how: one WARNING each");
	($o, $e) = run("$prefix SELECT count(*) FROM ovra.get_corvel_models();");
	is_deeply(messages($e, 'WARNING'),
		[ '`get_corvel_models` is deprecated and will be removed in a future version. Please use `list_corvel_models` instead',
		  "Failed to list CORVEL models: $text" ], "$how: get_corvel_models warns twice, deprecation first");
	my $registry = registry();
	($o, $e) = run("$prefix SELECT * FROM ovra.sync_corvel_models();");
	is_deeply(messages($e, 'ERROR'), [$text], "$how: sync_corvel_models fails");
	($o, $e) = run("$prefix SELECT ovra.create_corvel_model('other', 'cluster-a');");
	is_deeply(messages($e, 'ERROR'), [$text], "$how: create_corvel_model fails");
	is(registry(), $registry, "$how: the registry is unchanged");
}
my $listing_url = "$base$listing_path";
answer_listing(500, { data => [] });
discovery_fails('an error page', "HTTP status server error (500 Internal Server Error) for url ($listing_url)");
listing(cluster('cluster-a', 'a'), cluster('cluster-b', 'b', model => 'meta/llama-3.1-8b-instruct'));
discovery_fails('a host off the allow-list', 'egress to host "127.0.0.1" is not permitted by ovra.egress_allowlist',
	"SET ovra.egress_allowlist = 'platform.example'");
$ENV{TORVANE_CORVEL_KB_MODEL_SERVER_URL} = "http://127.0.0.1:$closed_port";
$node->restart;
discovery_fails('a refused port', "error sending request for url (http://127.0.0.1:$closed_port$listing_path)");
$ENV{TORVANE_CORVEL_KB_MODEL_SERVER_URL} = $base;
$node->restart;
is(registry(), $after_first, 'the mirrored models outlived every failed listing');

# A cancel while the platform holds its answer ends the call as the server's cancel; the registry is
# as it was and the connection works on.
answer_listing(200, { data => [] }, delay_ms => 120000);
my $session = cancel_midway($node, 'SELECT * FROM ovra.sync_corvel_models()', '%sync_corvel_models%');
listing(cluster('cluster-a', 'a'), cluster('cluster-b', 'b', model => 'meta/llama-3.1-8b-instruct'));
is($session->query('SELECT status FROM ovra.sync_corvel_models() ORDER BY 1'), "unchanged\nunchanged", 'the next call on that connection works');
like($session->{stderr}, qr/canceling statement due to user request/, 'the cancel is the server\'s');
$session->quit;
is(registry(), $after_first, 'the cancelled call changed nothing');

# A member of ovra_users who does not own the mirrored models cannot have them deleted.
listing();
$node->safe_psql('postgres', 'CREATE ROLE member IN ROLE ovra_users; CREATE ROLE outsider; GRANT CREATE ON SCHEMA public TO member');
($stdout, $stderr) = run('SET ROLE member; SELECT * FROM ovra.sync_corvel_models();');
like($stderr, qr/ERROR:  must be owner of foreign table cluster-/, 'a member: the drop is refused');
($stdout, $stderr) = run('SET ROLE outsider; SELECT * FROM ovra.list_corvel_models();');
like($stderr, qr/ERROR:  permission denied for (schema ovra|function list_corvel_models)/, 'an outsider may not list');
is(registry(), $after_first, 'neither changed anything');

# A cluster gone (cluster-b) and one whose URL changed (cluster-a): deleted, and created anew.
listing(cluster('cluster-a', 'a2'));
($stdout, $stderr) = sync();
is($stdout, "deleted|cluster-a|$gone\ndeleted|cluster-b|$gone\ncreated|cluster-a|", 'a URL changed, a cluster gone');
like(registry(), qr/^public\.cluster-a nim_embeddings .*\Q$base\E\/a2\/v1\/embeddings/m, 'the new URL');
unlike(registry(), qr/cluster-b/, 'the gone cluster\'s model is gone');

# Two ready clusters on one URL: one model, from the later; then two mirrored models on one URL:
# both kept, none created.
listing(cluster('cluster-a', 'a2'), cluster('c-first', 'c'), cluster('c-later', 'c'));
($stdout, $stderr) = sync();
is($stdout, "unchanged|cluster-a|\ncreated|c-later|", 'one URL, the later cluster');
($stdout, $stderr) = run("SELECT ovra.create_corvel_model('twin', 'c-first'); SELECT status, model FROM ovra.sync_corvel_models();");
is(sorted($stdout), "twin\nunchanged|c-later\nunchanged|cluster-a\nunchanged|twin", 'two models on one URL: both unchanged');

# A mirrored-looking model without a URL, or a configuration that is not JSON, that any member may put
# on a registry server: skipped with a WARNING each, and the synchronisation goes on for everyone.
my $kept = registry();
$node->safe_psql('postgres', q{SET ROLE member;
	CREATE FOREIGN TABLE nourl () SERVER nim_embeddings OPTIONS (config '{"is_corvel_model": true, "model": "m"}');
	CREATE FOREIGN TABLE broken () SERVER nim_embeddings OPTIONS (config '')});
listing(cluster('cluster-a', 'a2'), cluster('c-later', 'c'));
($stdout, $stderr) = sync();
is_deeply(messages($stderr, 'ERROR'), [], 'no error ends the call');
like($stdout, qr/^skipped\|nourl\|Missing model url: nourl$/m, 'the model without url is skipped');
like($stdout, qr/^skipped\|broken\|attempting to parse an empty input/m, 'so is the configuration that is not JSON');
like($stdout, qr/^unchanged\|cluster-a\|$/m, 'and the others are synchronised');
is_deeply([ sort grep { /^Skipped/ } @{ messages($stderr, 'WARNING') } ],
	[ 'Skipped model broken: attempting to parse an empty input; check that your input string or stream contains the expected JSON at line 1 column 1',
	  'Skipped model nourl: Missing model url: nourl' ], 'one WARNING each');
$node->safe_psql('postgres', 'DROP FOREIGN TABLE nourl, broken');
is(registry(), $kept, 'nothing deleted or created');

# A cluster without a provider is skipped with a WARNING; the others are still created.
listing(cluster('cluster-a', 'a2'), cluster('c-later', 'c'), cluster('mystery', 'm', model => 'someone/else'), cluster('d-new', 'd'),
	cluster('ambiguous', 'x', functions => [ 'ovra-nim-ocr', 'ovra-openai-reranking' ]));
($stdout, $stderr) = sync();
my $no_provider = 'unable to determine an OVRA provider: model has no known tag in "functions" list and also no known "modelServingName"';
my $ambiguous = 'ambiguous functions list: nim_reranking and nim_paddle_ocr. Only one ovra function may be provided per model server';
is(sorted($stdout), sorted("unchanged|cluster-a|\nunchanged|c-later|\nunchanged|twin|\ncreated|d-new|\n"
	. "skipped|mystery|$no_provider\nskipped|ambiguous|$ambiguous"), 'skipped clusters beside a created one');
is_deeply([ sort @{ messages($stderr, 'WARNING') } ],
	[ "Failed to create model from CORVEL ambiguous: $ambiguous", "Failed to create model from CORVEL mystery: $no_provider" ],
	'one WARNING each');

# A cluster's name taken in the current schema by something else: create_model's error ends the
# call, and the deletion made before it is taken back.
$kept = registry();
$node->safe_psql('postgres', 'CREATE TABLE taken (x int)');
listing(cluster('cluster-a', 'a2'), cluster('c-later', 'c'), cluster('taken', 't'));
($stdout, $stderr) = sync();
is_deeply(messages($stderr, 'ERROR'),
	[ 'Failed to create model: relation "public.taken" already exists and is not a model of provider "nim_embeddings" P0001' ],
	'a taken name ends the call');
is($stdout, '', 'with no rows');
is(registry(), $kept, 'and the registry as it was');
$node->safe_psql('postgres', 'DROP TABLE taken');

# A mirrored model of a name that another, unmirrored model holds earlier on the search path: only
# the mirrored one is deleted.
$node->safe_psql('postgres', qq{CREATE SCHEMA front;
	CREATE FOREIGN TABLE front."d-new" () SERVER nim_embeddings OPTIONS (config '{"url": "$base/d/v1/embeddings"}')});
listing(cluster('cluster-a', 'a2'), cluster('c-later', 'c'));
($stdout, $stderr) = run('SET search_path = front, public; SELECT status, model FROM ovra.sync_corvel_models();');
is($stdout, "unchanged|cluster-a\nunchanged|c-later\nunchanged|twin\ndeleted|d-new", 'the mirrored d-new deleted');
like(registry(), qr/^front\.d-new nim_embeddings/m, 'the unmirrored one earlier on the path survives');
unlike(registry(), qr/^public\.d-new/m, 'the mirrored one is gone');
$node->safe_psql('postgres', 'DROP SCHEMA front CASCADE');

# A mirrored model never receives its provider's key: the platform's listing chose its URL.
$node->safe_psql('postgres', q{CREATE USER MAPPING FOR PUBLIC SERVER nim_embeddings OPTIONS (credentials '{"api_key": "sk-provider"}')});
$logged->();
($stdout, $stderr) = run(q{SELECT ovra.encode_text('cluster-a', 'hello'); SELECT ovra.encode_text('plain', 'hello');});
is($stdout, "{1,1}\n{1,1}", 'both models answer') or diag($stderr);
my %auth = map { ($_->{path} => $_->{authorization}) } $logged->();
is_deeply(\%auth, { '/a2/v1/embeddings' => 'Bearer', '/a/v1/embeddings' => 'Bearer sk-provider' },
	'the mirrored model sends an empty bearer token, the registered one its provider\'s key');

# An empty listing deletes every mirrored model and nothing else.
listing();
($stdout, $stderr) = sync();
is(sorted($stdout), "deleted|c-later|$gone\ndeleted|cluster-a|$gone\ndeleted|twin|$gone", 'an empty listing deletes every mirrored model');
is(registry(), $unmirrored, 'the unmirrored models are untouched');

# A listing of 40 MB: a cluster whose name alone is that long. It is listed; a model cannot take the
# name (the server would cut it to another), so its synchronisation fails with create_model's error.
listing(cluster('n' x (40 << 20), 'd'));
($stdout, $stderr) = run(q{SELECT length(name) FROM ovra.list_corvel_models();
	SELECT status, length(model) FROM ovra.sync_corvel_models();});
is($stdout, "41943040", 'a 40 MB name is listed') or diag(substr($stderr, 0, 500));
like($stderr, qr/ERROR:  Failed to create model: model name "n{63}\.\.\." is too long: a name holds at most 63 bytes P0001/,
	'and refused as a model name, in a message of its first bytes');
listing();
($stdout, $stderr) = sync();
is(registry(), $unmirrored, 'and deleted');

$fake->kill_kill;
done_testing();
