# The pipeline runnable under hostile sizes, a cancel, a crash and a role without rights: the batch
# query's plan over 10^5 queued events, a 10^4-object volume pass, a cancel and a kill -9 in the
# middle of passes, the source's own permission error, and the pass lock between two sessions.
use strict;
use warnings FATAL => 'all';
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;
use Time::HiRes ();

my $root = PostgreSQL::Test::Utils::tempdir;
mkdir "$root/many" or die;
my $node = preloaded_cluster('pipeline_runnable_hostile', conf => "dravo.allowed_local_fs_paths = '$root'\nrestart_after_crash = on\n");
$node->safe_psql('postgres', qq{
	SET client_min_messages = warning;
	CREATE EXTENSION dravo;
	CREATE SERVER disk FOREIGN DATA WRAPPER dravo OPTIONS (url 'file://$root/');
	SELECT ovra.create_volume('many', 'disk', 'many', 'Text');
	CREATE TABLE public.docs (id int PRIMARY KEY, body text);
	INSERT INTO public.docs SELECT g, 'document number ' || g FROM generate_series(1, 10000) g;
	SELECT ovra.create_pipeline('tdocs', 'docs', 'ChunkText', 'id', 'body', auto_processing => 'Disabled',
	  batch_size => 1000, step_1_options => '{"desired_length": 100}');
	SELECT ovra.create_pipeline('vmany', 'many', 'ChunkText', auto_processing => 'Disabled', batch_size => 1000,
	  step_1_options => '{"desired_length": 100}');
});
my $tid = $node->safe_psql('postgres', "SELECT id FROM ovra.pipeline_registry WHERE name = 'tdocs'");
my $vid = $node->safe_psql('postgres', "SELECT id FROM ovra.pipeline_registry WHERE name = 'vmany'");
my $queue = "public.ovra_pipeline_state_$tid";
my $ledger = "public.ovra_pipeline_state_$vid";

# 10^5 queued events of 10^4 keys: the batch query walks the source_id index and stops after a
# batch's groups (a hash of the whole queue per batch would make a pass quadratic).
$node->safe_psql('postgres', "INSERT INTO $queue (source_id) SELECT (g % 10000 + 1)::text FROM generate_series(1, 100000) g; ANALYZE $queue");
my $plan = $node->safe_psql('postgres',
	"EXPLAIN SELECT source_id, pg_catalog.array_agg(state_id) AS state_ids FROM $queue GROUP BY source_id ORDER BY source_id LIMIT 1000");
like($plan, qr/GroupAggregate.*Index Scan using ovra_sidx_$tid/s, 'a GroupAggregate over the source_id index');
unlike($plan, qr/HashAggregate|Sort/, 'no hash and no sort of the queue');

# A kill -9 in the middle of draining the queue: after the restart the queue and the outputs are as
# before the call.
my $drain = qq{DO \$\$ BEGIN LOOP EXIT WHEN ovra_test.pipeline_run_batch('tdocs') = 'Done'; END LOOP; END \$\$};
my $session = $node->background_psql('postgres', on_error_stop => 0);
my $pid = $session->query_safe('SELECT pg_backend_pid()');
$session->query_safe('SET client_min_messages = warning');
$session->query_until(qr/start/, "\\echo start\n$drain;\n");
$node->poll_query_until('postgres',
	"SELECT state = 'active' AND query LIKE '%pipeline_run_batch%' FROM pg_stat_activity WHERE pid = $pid")
  or die 'the drain never ran';
expect_kill($pid);
kill 'KILL', $pid;
eval { $session->quit };
$node->poll_query_until('postgres', 'SELECT true') or die 'no restart';
is($node->safe_psql('postgres', "SELECT count(*) FROM $queue") . '/' . $node->safe_psql('postgres', 'SELECT count(*) FROM public.pipeline_tdocs'),
	'100000/0', 'a killed drain leaves the queue and no output');

# The whole drain: ten batches of 1000 keys, then Done; each key once.
is($node->safe_psql('postgres', qq{
	SET client_min_messages = warning;
	DO \$\$ DECLARE n int := 0; BEGIN
	  LOOP n := n + 1; EXIT WHEN ovra_test.pipeline_run_batch('tdocs') = 'Done'; END LOOP;
	  RAISE WARNING 'batches %', n;
	END \$\$;
	SELECT count(*), count(DISTINCT source_id) FROM public.pipeline_tdocs;
	SELECT count(*) FROM $queue;
}), "10000|10000\n0", '10^5 events drain as 10^4 items');

# A role without SELECT on the source gets the server's own error, though it may use the pipeline's
# other tables.
$node->safe_psql('postgres', qq{
	CREATE ROLE nosel LOGIN IN ROLE ovra_users;
	GRANT USAGE ON SCHEMA ovra_test TO nosel;
	GRANT ALL ON $queue, public.pipeline_tdocs, public.pipeline_tdocs_errors TO nosel;
	INSERT INTO $queue (source_id) VALUES ('1');
});
my ($rc, $out, $err) = $node->psql('postgres', "SET ROLE nosel; SELECT ovra_test.pipeline_run_batch('tdocs')");
like($err, qr/ERROR:  permission denied for table docs/, 'no SELECT on the source: the server refuses');
is($node->safe_psql('postgres', "SELECT count(*) FROM $queue"), '1', 'and the key stays queued');

# A 10^4-object volume pass records every object.
for my $n (1 .. 10000)
{
	open(my $fh, '>', "$root/many/f$n.txt") or die;
	print $fh "file number $n";
	close $fh;
}
is($node->safe_psql('postgres', "SET client_min_messages = warning; SELECT ovra_test.pipeline_volume_pass('vmany')"), '10',
	'10^4 objects in ten listing batches');
is($node->safe_psql('postgres', "SELECT count(*), count(*) FILTER (WHERE last_seen_in_run = 1) FROM $ledger") . '/'
	  . $node->safe_psql('postgres', 'SELECT count(DISTINCT source_id) FROM public.pipeline_vmany'),
	'10000|10000/10000', 'every object in the ledger and the destination');

# Every object changed: a cancel or a kill -9 in the middle of the next pass leaves the ledger and
# the outputs as before.
utime(1700000000, 1700000000, "$root/many/f$_.txt") for 1 .. 10000;
# Each output row takes a millisecond, so the pass is still running when it is stopped.
$node->safe_psql('postgres', q{
	CREATE FUNCTION public.slow() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN PERFORM pg_sleep(0.001); RETURN NEW; END $$;
	CREATE TRIGGER slow BEFORE INSERT OR UPDATE ON public.pipeline_vmany FOR EACH ROW EXECUTE FUNCTION public.slow();
});
my $before = "SELECT md5(string_agg(source_id || source_timestamp_processed || last_seen_in_run, ',' ORDER BY source_id)) FROM $ledger";
my $outputs = "SELECT md5(string_agg(source_id || value || id, ',' ORDER BY source_id)) FROM public.pipeline_vmany";
my ($ledger_before, $outputs_before) = ($node->safe_psql('postgres', $before), $node->safe_psql('postgres', $outputs));
$session = cancel_midway($node, "SELECT ovra_test.pipeline_volume_pass('vmany')", '%pipeline_volume_pass%',
	'SET client_min_messages = warning');
my $cancelled_at = Time::HiRes::time();
$session->query('SELECT 1');
diag(sprintf('the cancelled pass ended %.2f s after the cancel', Time::HiRes::time() - $cancelled_at));
like($session->{stderr}, qr/canceling statement due to user request/, 'the volume pass is cancelled');
$session->quit;
is($node->safe_psql('postgres', $before), $ledger_before, 'the ledger is as before the cancelled pass');
is($node->safe_psql('postgres', $outputs), $outputs_before, 'and so are the outputs');
is($node->safe_psql('postgres', "SELECT ovra_test.pipeline_current_run_id('vmany')"), '2', 'the run id did not advance');

$session = $node->background_psql('postgres', on_error_stop => 0);
$pid = $session->query_safe('SELECT pg_backend_pid()');
$session->query_safe('SET client_min_messages = warning');
$session->query_until(qr/start/, "\\echo start\nSELECT ovra_test.pipeline_volume_pass('vmany');\n");
$node->poll_query_until('postgres',
	"SELECT state = 'active' AND query LIKE '%pipeline_volume_pass%' FROM pg_stat_activity WHERE pid = $pid")
  or die 'the pass never ran';
expect_kill($pid);
kill 'KILL', $pid;
eval { $session->quit };
$node->poll_query_until('postgres', 'SELECT true') or die 'no restart';
is($node->safe_psql('postgres', $before), $ledger_before, 'a killed pass leaves the ledger as before');
is($node->safe_psql('postgres', $outputs), $outputs_before, 'and the outputs');

# One pass at a time: the pass lock of a pipeline held by one transaction is refused to another.
my $holder = $node->background_psql('postgres');
$holder->query_safe('BEGIN');
is($holder->query_safe("SELECT ovra_test.pipeline_try_pass_lock($vid)"), 't', 'the first transaction takes the pass lock');
is($node->safe_psql('postgres', "SELECT ovra_test.pipeline_try_pass_lock($vid)"), 'f', 'a second one is refused');
is($node->safe_psql('postgres', "SELECT ovra_test.pipeline_try_pass_lock($tid)"), 't', "another pipeline's lock is free");
$holder->query_safe('COMMIT');
is($node->safe_psql('postgres', "SELECT ovra_test.pipeline_try_pass_lock($vid)"), 't', 'free again after the commit');
$holder->quit;

done_testing();
