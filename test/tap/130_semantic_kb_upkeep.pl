# The background upkeep of semantic knowledge bases under load and failure, one batch per
# transaction through ovra_test.run_semantic_kb_batch: 10^5 queued events drain in 1,000 batches;
# the backend killed with kill -9 in the middle of a drain leaves the queue intact, and the drain
# after recovery leaves every relation as a fresh crawl has it. A Live knowledge base whose model
# fails makes the DDL fail, and works again once the model is back. Against llama-server, a
# Background knowledge base after a queued ALTER holds what a fresh refresh writes.
use strict;
use warnings FATAL => 'all';
use FakeService;
use JSON::PP;
use OvraCluster;
use PostgreSQL::Test::Utils;
use TinyLlamaServer;
use Test::More;

# The batches are this test's to run: with three worker slots (the replication launcher, the root
# and the dispatcher) no pipeline worker starts beside them.
my $node = preloaded_cluster('skb_upkeep',
	conf => "ovra.egress_allowlist = '127.0.0.1'\nrestart_after_crash = on\nmax_worker_processes = 3\n");
my $q = sub { $node->safe_psql('postgres', $_[0]) };

# Runs `count` batches, one transaction each: the answers, joined.
my $batches = sub {
	my ($kb, $count) = @_;
	my $script = "SELECT ovra_test.run_semantic_kb_batch('$kb', 'dummy');\n" x $count;
	return join(',', split /\n/, $q->($script));
};
my $drain = sub {
	my ($kb) = @_;
	my @all;
	while (1) {
		my $s = $q->("SELECT ovra_test.run_semantic_kb_batch('$kb', 'dummy')");
		push @all, $s;
		last if $s eq 'Done' || @all > 5000;
	}
	return @all;
};

# 10^5 queued events.
$q->(q{
	CREATE SCHEMA h;
	CREATE TABLE h.keep (a int);
	SELECT ovra.create_semantic_kb('h', 'dummy', ARRAY['h'], 'Background');
	INSERT INTO ovra_internal.semantic_kb_state (kb_name, schema_name, relation_name, event_type)
	SELECT 'h', 'h', 'gone_' || i, 'DROP' FROM generate_series(1, 100000) i;
});
my @statuses = split /,/, $batches->('h', 1001);
is(scalar(grep { $_ eq 'Continue' } @statuses), 1000, '10^5 events drain in 1,000 batches');
is($statuses[-1], 'Done', 'and the next batch finds nothing');
is($q->(q{SELECT count(*) FROM ovra_internal.semantic_kb_state}), '0', 'the queue is empty');
is($q->(q{SELECT count(*) FROM ovra_internal.schema_metadata_h}), '2', 'the other rows are untouched');

# kill -9 in the middle of a drain run in one transaction.
$q->(q{
	CREATE SCHEMA w;
	SELECT ovra.create_semantic_kb('w', 'dummy', ARRAY['w'], 'Background');
	SELECT format('CREATE TABLE w.t%s (a int, b text, c date)', i) FROM generate_series(1, 1000) i \gexec
	SELECT format('ALTER TABLE w.t%s ADD COLUMN d int', i) FROM generate_series(1, 1000, 7) i \gexec
});
my $queued = $q->(q{SELECT count(*) || '/' || max(state_id) FROM ovra_internal.semantic_kb_state WHERE kb_name = 'w'});
my $session = $node->background_psql('postgres', on_error_stop => 0);
my $pid = $session->query_safe('SELECT pg_backend_pid()');
$session->query_until(qr/start/, "\\echo start\n"
	  . "DO \$\$ BEGIN LOOP EXIT WHEN ovra_test.run_semantic_kb_batch('w', 'dummy') = 'Done'; END LOOP; END \$\$;\n");
$node->poll_query_until('postgres',
	"SELECT state = 'active' AND query LIKE '%run_semantic_kb_batch%' FROM pg_stat_activity WHERE pid = $pid")
  or die 'the drain never ran';
# Well inside the drain, which an idle machine finishes in about a second.
select(undef, undef, undef, 0.25);
expect_kill($pid);
my $log = -s $node->logfile;
kill 'KILL', $pid;
$node->wait_for_log(qr/all server processes terminated; reinitializing/, $log);
eval { $session->quit };
$node->poll_query_until('postgres', 'SELECT true') or die 'the server did not come back';
is($q->(q{SELECT count(*) || '/' || max(state_id) FROM ovra_internal.semantic_kb_state WHERE kb_name = 'w'}), $queued,
	'after recovery the queue is intact');
is($q->(q{SELECT count(*) FROM ovra_internal.schema_metadata_w}), '0', 'and nothing of the drain stayed');
my @w = $drain->('w');
my ($events) = split m{/}, $queued;
is(scalar(@w), 1 + int(($events + 99) / 100), 'the queue drains after recovery');
my $rows = q{SELECT string_agg(concat_ws(' ', relation_name, column_name, entity_type, definition), E'\n'
	ORDER BY relation_name, column_name NULLS FIRST) FROM ovra_internal.schema_metadata_w};
my $drained = $q->($rows);
$q->(q{SELECT ovra.refresh_semantic_kb('w')});
is($drained, $q->($rows), 'each relation holds what a fresh crawl writes');

# A Live knowledge base whose model fails: the DDL fails with the model's error; once repaired it works.
my ($fake, $base, $requests, $set_routes) = start_fake_service({ '/v1/embeddings' => { width => 4 } });
$q->(qq{
	CREATE SERVER IF NOT EXISTS embeddings FOREIGN DATA WRAPPER ovra_model_registry;
	CREATE FOREIGN TABLE public.emb4 () SERVER embeddings OPTIONS (config '{"url": "$base/v1/embeddings", "model": "fake"}');
	CREATE SCHEMA lv;
	SELECT ovra.create_semantic_kb('lv', 'emb4', ARRAY['lv'], 'Live');
});
$set_routes->({ '/v1/embeddings' => { status => 500, body => { error => { message => 'the model is down' } } } });
my ($rc, $out, $err) = $node->psql('postgres', q{CREATE TABLE lv.t (a int)});
isnt($rc, 0, 'DDL in a Live knowledge base fails while its model fails');
like($err, qr/ERROR:.*(500|the model is down)/s, 'with the model\'s error');
is($q->(q{SELECT to_regclass('lv.t') IS NULL}), 't', 'and the table was not created');
$set_routes->({ '/v1/embeddings' => { width => 4 } });
$q->(q{CREATE TABLE lv.t (a int)});
is($q->(q{SELECT count(*) FROM ovra_internal.schema_metadata_lv}), '2', 'once the model is back the DDL reaches the knowledge base');
$fake->kill_kill;

# llama-server: rows after a queued ALTER equal a fresh refresh.
my ($server, $lbase) = tiny_llama_server('--embeddings', '--pooling', 'mean', '-c', '2048', '-np', '2', '-t', '2');
$q->(qq{
	SELECT ovra.create_model('tiny_emb', 'embeddings', '{"url": "$lbase/v1/embeddings", "model": "tiny"}');
	CREATE SCHEMA l;
	CREATE TABLE l.t (id bigint NOT NULL, body text DEFAULT 'none');
	COMMENT ON COLUMN l.t.body IS 'the body text';
	SELECT ovra.create_semantic_kb('l', 'tiny_emb', ARRAY['l'], 'Background');
	ALTER TABLE l.t ADD COLUMN title varchar(20);
	COMMENT ON TABLE l.t IS 'articles';
});
is($q->(q{SELECT string_agg(event_type, ',' ORDER BY state_id) FROM ovra_internal.semantic_kb_state WHERE kb_name = 'l'}),
	'ALTER,COMMENT', 'the ALTER and the COMMENT are queued');
is(join(',', map { $q->(q{SELECT ovra_test.run_semantic_kb_batch('l', 'tiny_emb')}) } 1 .. 2), 'Continue,Done',
	'one batch applies them');
my $llama_rows = q{SELECT string_agg(concat_ws('|', coalesce(column_name, '-'), definition, coalesce(comment, '-'),
	definition_vector::text, coalesce(comment_vector::text, '-')), E'\n' ORDER BY column_name NULLS FIRST)
	FROM ovra_internal.schema_metadata_l};
my @after = split /\n/, $q->($llama_rows);
$q->(q{SELECT ovra.refresh_semantic_kb('l')});
my @fresh = split /\n/, $q->($llama_rows);
is(scalar(@after), 4, 'four rows after the queued events');
my ($worst, $same_texts) = (0, 1);
for my $i (0 .. $#fresh) {
	my @a = split /\|/, $after[$i] // '';
	my @f = split /\|/, $fresh[$i];
	$same_texts &&= join('|', @a[ 0 .. 2 ]) eq join('|', @f[ 0 .. 2 ]);
	for my $c (3, 4) {
		next if $f[$c] eq '-' && ($a[$c] // '') eq '-';
		my @x = split /,/, substr($a[$c] // '[]', 1, -1);
		my @y = split /,/, substr($f[$c], 1, -1);
		$worst = 1e9 unless @x == @y;
		for my $j (0 .. $#y) {
			my $d = abs(($x[$j] // 1e9) - $y[$j]);
			$worst = $d if $d > $worst;
		}
	}
}
ok($same_texts, 'definitions and comments equal a fresh refresh');
cmp_ok($worst, '<=', 1e-5, 'and the vectors agree within 1e-5');
$server->kill_kill;

$node->stop;
done_testing();
