# The pipeline worker under hostile sizes and rights: a backlog of 10^5 rows drains in exactly
# ceil(rows / batch) batches, a 40 MB row holds nothing up, an owner without SELECT on its source
# warns at every pass while other pipelines run.
use strict;
use warnings FATAL => 'all';
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = preloaded_cluster('pipeline_worker_hostile',
	conf => "ovra.bgworker_idle_wait_ms = 200\nlog_min_messages = debug1\nrestart_after_crash = on\n");
my $db_oid = $node->safe_psql('postgres', q{SELECT oid FROM pg_database WHERE datname = 'postgres'});

# --- 10^5 queued rows at batch size 1000 -----------------------------------------------------------
# Without a vector index: the dummy model gives every row the same vector, and an HNSW index over
# 10^5 equal vectors costs more than the drain itself. The pipelines of 137 and 138 keep the index.
my ($big, $big_name) = background_pipeline($node, 'postgres', 'big', batch => 1000,
	options => q{'{"model": "dummy", "data_format": "Text", "vector_index": {"type": "disabled"}}'});
my $big_pid = waiting_worker_pid($node, $big_name);
my $log = -s $node->logfile;
$node->safe_psql('postgres', q{INSERT INTO big SELECT i, 'row ' || i FROM generate_series(1, 100000) i});
$node->poll_query_until('postgres', "SELECT count(*) = 100000 FROM public.pipeline_big") or die 'the backlog never drained';
$node->poll_query_until('postgres', "SELECT count(*) = 0 FROM public.ovra_pipeline_state_$big") or die 'the queue never emptied';
# Counted over every process of the worker's name: a worker the server or a new dispatcher starts
# again goes on with the same queue.
my @batches = slurp_file($node->logfile, $log) =~ /DEBUG:  ovra bgworker: "\Q$big_name\E" db_name\(postgres\) batch iteration finished/g;
is(scalar @batches, 100, '10^5 rows drain in 100 batches of 1000');

# --- a 40 MB row holds nothing up ---------------------------------------------------------------------
$node->safe_psql('postgres', q{INSERT INTO big SELECT 200000, repeat('forty megabytes ', 2621440)});
$node->safe_psql('postgres', q{INSERT INTO big SELECT i, 'after ' || i FROM generate_series(200001, 200010) i});
$node->poll_query_until('postgres', "SELECT count(*) = 0 FROM public.ovra_pipeline_state_$big") or die 'the 40 MB row stalled the queue';
is($node->safe_psql('postgres', q{SELECT count(*) FROM public.pipeline_big WHERE source_id::int >= 200000}), '11',
	'the 40 MB row and the rows after it are embedded');

# --- an owner without SELECT on its source ----------------------------------------------------------
$node->safe_psql('postgres', q{
	CREATE ROLE dave NOLOGIN;
	GRANT ovra_users TO dave;
	CREATE SCHEMA dave AUTHORIZATION dave;
	SET ROLE dave;
	CREATE TABLE dave.notes (id int PRIMARY KEY, body text);
	SELECT ovra.create_pipeline('notes', 'dave.notes', 'KnowledgeBase', 'id', 'body', auto_processing => 'Background',
		background_sync_interval => '1 second', step_1_options => '{"model": "dummy", "data_format": "Text"}');
	INSERT INTO dave.notes VALUES (1, 'a note');
});
my $notes = $node->safe_psql('postgres', q{SELECT id FROM ovra.pipeline_registry WHERE name = 'notes'});
my $notes_name = "ovra bgworker notes($notes) db_oid($db_oid)";
$node->poll_query_until('postgres', q{SELECT count(*) = 1 FROM dave.pipeline_notes}) or die 'dave\'s pipeline never ran';
my $notes_pid = waiting_worker_pid($node, $notes_name);
$log = -s $node->logfile;
$node->safe_psql('postgres', q{ALTER TABLE dave.notes OWNER TO CURRENT_USER; REVOKE ALL ON dave.notes FROM dave;
	INSERT INTO dave.notes VALUES (2, 'unreadable')});
my $denied = qr/\[$notes_pid\] WARNING:  ovra bgworker: "\Q$notes_name\E" db_name\(postgres\) error processing batch => permission denied for table notes/;
$node->wait_for_log($denied, $log);
$node->wait_for_log($denied, -s $node->logfile);
pass('an owner without SELECT on the source: a WARNING at every pass');
is(waiting_worker_pid($node, $notes_name), $notes_pid, 'from the same worker');
$node->safe_psql('postgres', q{INSERT INTO big VALUES (300000, 'still running')});
$node->poll_query_until('postgres', "SELECT count(*) = 0 FROM public.ovra_pipeline_state_$big") or die 'another pipeline stalled';
pass('while other pipelines run');
$node->safe_psql('postgres', q{DELETE FROM ovra.pipeline_registry WHERE name = 'big'});

$node->stop;
done_testing();
