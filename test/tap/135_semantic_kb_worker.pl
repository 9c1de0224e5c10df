# Semantic knowledge bases kept current by their pipeline workers: a Background knowledge base
# applies a queued CREATE within two passes, one that bypasses the triggers finds new, changed and
# dropped tables by comparing with the catalogue; a model that answers 500, or vectors of another
# width, give a WARNING at every pass from the same worker while the queue waits, and it drains once
# the model is repaired; the worker killed with kill -9 in the middle of a drain loses no event, and
# after recovery every relation holds what a fresh crawl writes.
use strict;
use warnings FATAL => 'all';
use FakeService;
use JSON::PP;
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;

my %words = (width => 4, words => JSON::PP::true);
my %routes = ('/a/v1/embeddings' => {%words}, '/k/v1/embeddings' => {%words});
my ($fake, $base, $requests, $set_routes) = start_fake_service(\%routes);
my $route = sub { my ($path, $rule) = @_; $routes{$path} = $rule; $set_routes->(\%routes); };

my $node = preloaded_cluster('skb_worker',
	conf => "ovra.egress_allowlist = '127.0.0.1'\novra.bgworker_idle_wait_ms = 200\n"
	  . "log_min_messages = debug1\nrestart_after_crash = on\n");
my $q = sub { $node->safe_psql('postgres', $_[0]) };
my $db_oid = $q->(q{SELECT oid FROM pg_database WHERE datname = 'postgres'});

# A knowledge base of its own schema with a Background pipeline of interval 1 s; the name of the
# pipeline's worker.
sub kb
{
	my ($name, $model, $bypass) = @_;
	$q->(qq{
		CREATE SCHEMA $name;
		SELECT ovra.create_semantic_kb('$name', '$model', ARRAY['$name'], 'Background', bypass_triggers => $bypass);
		UPDATE ovra.pipeline_registry SET background_sync_interval = '1 second' WHERE name = '_semantic_kb_$name';
	});
	my $id = $q->(qq{SELECT id FROM ovra.pipeline_registry WHERE name = '_semantic_kb_$name'});
	return "ovra bgworker _semantic_kb_$name($id) db_oid($db_oid)";
}
sub rows_of { my ($kb) = @_; return $q->("SELECT count(*) FROM ovra_internal.schema_metadata_$kb"); }
sub queued { my ($kb) = @_; return $q->("SELECT count(*) FROM ovra_internal.semantic_kb_state WHERE kb_name = '$kb'"); }
# Waits for the ends of `count` passes of the worker `pid` after log offset `from`: a pass ends with
# the finished line or with a batch's WARNING.
sub passes
{
	my ($name, $pid, $count, $from) = @_;
	my $end = qr/\[$pid\] (?:DEBUG:  ovra bgworker: "\Q$name\E" db_name\(postgres\) full pipeline iteration finished|WARNING:  ovra bgworker: "\Q$name\E" db_name\(postgres\) error processing batch)/;
	my $deadline = time + $PostgreSQL::Test::Utils::timeout_default;
	while (time < $deadline) {
		my @ends = slurp_file($node->logfile, $from) =~ /$end/g;
		return if @ends >= $count;
		select(undef, undef, undef, 0.1);
	}
	die "fewer than $count passes of $name";
}

my $a_model = qq{'{"url": "$base/a/v1/embeddings", "model": "fake"}'};
$q->(qq{SELECT ovra.create_model('emb_a', 'embeddings', $a_model)});
$q->(qq{SELECT ovra.create_model('emb_k', 'embeddings', '{"url": "$base/k/v1/embeddings", "model": "fake"}')});

# --- a Background knowledge base: a queued CREATE within two passes --------------------------------
my $bg = kb('bg', 'emb_a', 'false');
my $bg_pid = waiting_worker_pid($node, $bg);
passes($bg, $bg_pid, 1, 0);
my $log = -s $node->logfile;
$q->(q{CREATE TABLE bg.products (id int, price numeric(10,2))});
passes($bg, $bg_pid, 2, $log);
is(rows_of('bg') . '/' . queued('bg'), '3/0', 'a queued CREATE is applied within two passes');

# --- bypassing the triggers: the catalogue diff --------------------------------------------------
my $bp = kb('bp', 'dummy', 'true');
my $bp_pid = waiting_worker_pid($node, $bp);
$log = -s $node->logfile;
$q->(q{CREATE TABLE bp.t (a int); CREATE TABLE bp.gone (a int); CREATE VIEW bp.v AS SELECT a FROM bp.t});
is(queued('bp'), '0', 'a knowledge base that bypasses the triggers gets no events');
$node->poll_query_until('postgres', q{SELECT count(*) = 6 FROM ovra_internal.schema_metadata_bp})
  or die 'the diff never found the new relations';
like(slurp_file($node->logfile, $log), qr/\[$bp_pid\] DEBUG:  SemanticKBRunnable: Detected new relation bp\.gone/,
	'its worker finds new relations by the diff');
$log = -s $node->logfile;
$q->(q{ALTER TABLE bp.t ADD COLUMN b text; DROP TABLE bp.gone});
$node->poll_query_until('postgres', q{SELECT string_agg(relation_name || '.' || coalesce(column_name, '-'), ','
	ORDER BY relation_name, column_name NULLS FIRST) = 't.-,t.a,t.b,v.-,v.a' FROM ovra_internal.schema_metadata_bp}) or die 'the diff never followed';
my $text = slurp_file($node->logfile, $log);
ok($text =~ /Detected column changes in bp\.t/ && $text =~ /Detected dropped relation bp\.gone/,
	'an added column and a dropped table are followed by the diff');
is(waiting_worker_pid($node, $bp), $bp_pid, 'by the same worker');

# --- the model answers 500 -----------------------------------------------------------------------
$route->('/a/v1/embeddings', { status => 500, body => { error => { message => 'the model is down' } } });
$log = -s $node->logfile;
$q->(q{CREATE TABLE bg.orders (id int, total numeric)});
my $warning = qr/\[$bg_pid\] WARNING:  ovra bgworker: "\Q$bg\E" db_name\(postgres\) error processing batch => [^\n]*(?:500|the model is down)/;
$node->wait_for_log(qr/$warning(?s:.*)$warning/, $log);
pass('a model answering 500 gives a WARNING at every pass');
is(waiting_worker_pid($node, $bg), $bg_pid, 'from the same worker');
is(queued('bg'), '1', 'and the event stays queued');
$route->('/a/v1/embeddings', {%words});
$node->poll_query_until('postgres', q{SELECT count(*) = 0 FROM ovra_internal.semantic_kb_state WHERE kb_name = 'bg'})
  or die 'never drained after the repair';
is(rows_of('bg'), '6', 'once repaired the queue drains');

# --- vectors of another width (4 -> 8) -----------------------------------------------------------------
$route->('/a/v1/embeddings', { %words, width => 8 });
$log = -s $node->logfile;
$q->(q{COMMENT ON TABLE bg.orders IS 'orders of the shop'});
$warning = qr/\[$bg_pid\] WARNING:  ovra bgworker: "\Q$bg\E" db_name\(postgres\) error processing batch => [^\n]*expected 4 dimensions, not 8/;
$node->wait_for_log(qr/$warning(?s:.*)$warning/, $log);
pass('vectors of a new width give the dimension error as a WARNING at every pass');
is(waiting_worker_pid($node, $bg), $bg_pid, 'from the same worker');
is($q->(q{SELECT count(*) FROM ovra_internal.schema_metadata_bg WHERE comment IS NOT NULL}) . '/' . queued('bg'), '0/1',
	'nothing of the event is stored and it stays queued');
$route->('/a/v1/embeddings', {%words});
$node->poll_query_until('postgres', q{SELECT count(*) = 0 FROM ovra_internal.semantic_kb_state WHERE kb_name = 'bg'})
  or die 'never drained at the old width';
is($q->(q{SELECT comment FROM ovra_internal.schema_metadata_bg WHERE relation_name = 'orders' AND column_name IS NULL}),
	'orders of the shop', 'back at the width of the knowledge base the event applies');

# --- kill -9 of the worker in the middle of a drain ------------------------------------------------
# Each relation costs a model call held back 10 ms, so the drain of 300 takes several seconds.
$route->('/k/v1/embeddings', { %words, delay_ms => 10 });
my $kd = kb('kd', 'emb_k', 'false');
my $kd_pid = waiting_worker_pid($node, $kd);
$q->(q{SELECT format('CREATE TABLE kd.t%s (a int, b text)', i) FROM generate_series(1, 300) i \gexec});
my $invariant = q{SELECT (SELECT count(*) FROM ovra_internal.semantic_kb_state WHERE kb_name = 'kd')
	+ (SELECT count(DISTINCT relation_name) FROM ovra_internal.schema_metadata_kd)
	|| '/' || (SELECT count(*) FROM (SELECT relation_name FROM ovra_internal.schema_metadata_kd
		GROUP BY relation_name HAVING count(*) <> 3) x)};
$node->poll_query_until('postgres', q{SELECT count(*) BETWEEN 1 AND 299 FROM ovra_internal.semantic_kb_state WHERE kb_name = 'kd'})
  or die 'the drain never began';
my $left = queued('kd');
expect_kill($kd_pid);
$log = -s $node->logfile;
kill 'KILL', $kd_pid;
$node->wait_for_log(qr/all server processes terminated; reinitializing/, $log);
$node->poll_query_until('postgres', 'SELECT true') or die 'the server did not come back';
cmp_ok($left, '>', 0, "killed with $left of 300 events queued");
is($q->($invariant), '300/0', 'after recovery every event is either queued or applied, each relation once');
my $new_pid = waiting_worker_pid($node, $kd);
isnt($new_pid, $kd_pid, 'a new worker runs');
$node->poll_query_until('postgres', q{SELECT count(*) = 0 FROM ovra_internal.semantic_kb_state WHERE kb_name = 'kd'})
  or die 'the queue never drained after recovery';
is($q->($invariant), '300/0', 'the queue drains');
my $rows = q{SELECT md5(string_agg(concat_ws(' ', relation_name, column_name, entity_type, definition, definition_vector::text),
	E'\n' ORDER BY relation_name, column_name NULLS FIRST)) FROM ovra_internal.schema_metadata_kd};
my $drained = $q->($rows);
$route->('/k/v1/embeddings', {%words});
$q->(q{SELECT ovra.refresh_semantic_kb('kd')});
is($drained, $q->($rows), 'and each relation holds what a fresh crawl writes');

$node->stop;
$fake->kill_kill;
done_testing();
