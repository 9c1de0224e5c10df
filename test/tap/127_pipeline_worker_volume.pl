# The pipeline worker over a volume, and what keeps a worker from running or ends it: a pass lists
# the volume in batches of the pipeline's batch size and finalizes once; a listing that fails
# advances nothing. Step options that cannot be read are retried every pass until repaired; a
# pipeline handed to another owner gets that owner's worker and loses the old one; a superuser's
# pipeline waits for its owner guards; a server short of worker slots says so once per pass.
use strict;
use warnings FATAL => 'all';
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $root = PostgreSQL::Test::Utils::tempdir;
mkdir "$root/$_" or die for qw(v empty);
chmod 0777, $root, "$root/v", "$root/empty";
sub write_file { my ($path, $text) = @_; open my $f, '>', $path or die "$path: $!"; print $f $text; close $f; }
write_file("$root/v/doc$_.txt", "volume document $_") for 1 .. 25;

my $node = preloaded_cluster('pipeline_worker_volume',
	conf => "ovra.bgworker_idle_wait_ms = 200\nlog_min_messages = debug1\ndravo.allowed_local_fs_paths = '$root'\n");
my $db_oid = $node->safe_psql('postgres', q{SELECT oid FROM pg_database WHERE datname = 'postgres'});
$node->safe_psql('postgres', qq{
	CREATE EXTENSION dravo;
	CREATE SERVER disk FOREIGN DATA WRAPPER dravo OPTIONS (url 'file://$root/');
	SELECT ovra.create_volume('vol', 'disk', 'v', 'Text');
	SELECT ovra.create_volume('empty_vol', 'disk', 'empty', 'Text');
	SELECT ovra.create_pipeline('vp', 'vol', 'KnowledgeBase', auto_processing => 'Background', batch_size => 10,
		background_sync_interval => '1 second', step_1_options => '{"model": "dummy", "data_format": "Text"}');
	SELECT ovra.create_pipeline('ep', 'empty_vol', 'KnowledgeBase', auto_processing => 'Background',
		background_sync_interval => '1 second', step_1_options => '{"model": "dummy", "data_format": "Text"}');
});
my %id = map { $_ => $node->safe_psql('postgres', "SELECT id FROM ovra.pipeline_registry WHERE name = '$_'") } qw(vp ep);
my %name = map { $_ => "ovra bgworker $_($id{$_}) db_oid($db_oid)" } qw(vp ep);
sub run_id { $node->safe_psql('postgres', "SELECT current_run_id FROM ovra.pipeline_runtime_state WHERE name = '$_[0]'") }
sub prefix { my ($p) = @_; return qr/DEBUG:  ovra bgworker: "\Q$name{$p}\E" db_name\(postgres\) /; }

# --- a volume of 25 files at batch size 10 ---------------------------------------------------------
$node->poll_query_until('postgres', q{SELECT count(*) = 25 FROM public.pipeline_vp}) or die 'the volume was never embedded';
my $pid = waiting_worker_pid($node, $name{vp});
# One whole pass, from one finalize to the next.
my $log = -s $node->logfile;
my $p = prefix('vp');
$node->wait_for_log(qr/${p}full pipeline iteration finished \(all batches\)/, $log);
my $start = -s $node->logfile;
my $first = run_id('vp');
$node->wait_for_log(qr/${p}full pipeline iteration finished \(all batches\)/, $start);
my $pass = slurp_file($node->logfile, $start);
my @batches = $pass =~ /${p}batch iteration finished/g;
my @finals = $pass =~ /${p}full pipeline iteration finished/g;
is(scalar @batches, 3, 'a pass hands the runnable three listing batches');
is(scalar @finals, 1, 'and finalizes once');
# The log line comes before the pass's transaction commits, and the run id with it.
ok($node->poll_query_until('postgres', "SELECT current_run_id > $first FROM ovra.pipeline_runtime_state WHERE name = 'vp'"),
	'advancing the run id');

write_file("$root/v/doc26.txt", 'a new file');
$node->poll_query_until('postgres', q{SELECT count(*) = 26 FROM public.pipeline_vp}) or die 'a new file was never embedded';
pass('a new file is embedded at the next pass');
unlink "$root/v/doc1.txt" or die;
$node->poll_query_until('postgres', q{SELECT NOT EXISTS (SELECT 1 FROM public.pipeline_vp WHERE source_id = 'doc1.txt')})
  or die 'a deleted file kept its rows';
pass('a deleted file loses its rows after the next completed pass');

my $empty = run_id('ep');
$node->poll_query_until('postgres', "SELECT current_run_id > $empty + 1 FROM ovra.pipeline_runtime_state WHERE name = 'ep'")
  or die 'the empty volume never finalized';
unlike(slurp_file($node->logfile, $log), qr/${\ prefix('ep')}batch iteration finished/, 'an empty volume finalizes without a batch');

# A listing that fails: a WARNING each pass, no finalize.
chmod 0000, "$root/v";
$log = -s $node->logfile;
$node->wait_for_log(qr/WARNING:  ovra bgworker: "\Q$name{vp}\E" db_name\(postgres\) (error listing volume objects|unable to create volume iterator) => /, $log);
my $stuck = run_id('vp');
$node->wait_for_log(qr/WARNING:  ovra bgworker: "\Q$name{vp}\E" db_name\(postgres\) (error listing volume objects|unable to create volume iterator) => /, -s $node->logfile);
is(run_id('vp'), $stuck, 'a failing listing leaves the run id');
chmod 0777, "$root/v";

# --- step options that cannot be read: retried every pass, resumed once repaired -------------------
$node->safe_psql('postgres', qq{
	CREATE TABLE docs (id int PRIMARY KEY, body text);
	SELECT ovra.create_pipeline('tp', 'docs', 'KnowledgeBase', 'id', 'body', auto_processing => 'Background',
		background_sync_interval => '1 second', step_1_options => '{"model": "dummy", "data_format": "Text"}');
});
my $tp = $node->safe_psql('postgres', q{SELECT id FROM ovra.pipeline_registry WHERE name = 'tp'});
my $tp_name = "ovra bgworker tp($tp) db_oid($db_oid)";
my $tp_pid = waiting_worker_pid($node, $tp_name);
$log = -s $node->logfile;
$node->safe_psql('postgres', qq{
	UPDATE ovra.pipeline_step SET options = '{"model": "dummy", "data_format": "Text", "bogus": 1}' WHERE pipeline_id = $tp;
	INSERT INTO docs SELECT i, 'row ' || i FROM generate_series(1, 20) i;
});
my $retry = qr/\[$tp_pid\] WARNING:  ovra bgworker: "\Q$tp_name\E" db_name\(postgres\) unable to load pipeline id $tp, retrying next pass => /;
$node->wait_for_log($retry, $log);
$node->wait_for_log($retry, -s $node->logfile);
is($node->safe_psql('postgres', q{SELECT count(*) FROM public.pipeline_tp}), '0', 'unreadable options: nothing is processed');
$node->safe_psql('postgres', qq{UPDATE ovra.pipeline_step SET options = '{"model": "dummy", "data_format": "Text"}' WHERE pipeline_id = $tp});
$node->poll_query_until('postgres', q{SELECT count(*) = 20 FROM public.pipeline_tp}) or die 'never resumed';
is(waiting_worker_pid($node, $tp_name), $tp_pid, 'the same worker resumes once the options are repaired');

# --- an owner change ends the old worker and starts the new owner's -----------------------------
$node->safe_psql('postgres', q{
	CREATE ROLE bob NOLOGIN;
	GRANT ovra_users TO bob;
	GRANT ALL ON ALL TABLES IN SCHEMA public TO bob;
	GRANT ALL ON ALL SEQUENCES IN SCHEMA public TO bob;
});
$log = -s $node->logfile;
$node->safe_psql('postgres', q{UPDATE ovra.pipeline_registry SET owner_role = 'bob' WHERE name = 'tp'});
my $bob = $node->safe_psql('postgres', q{SELECT oid FROM pg_roles WHERE rolname = 'bob'});
my $super = $node->safe_psql('postgres', q{SELECT oid FROM pg_roles WHERE rolname = current_user});
$node->wait_for_log(qr/background worker "\Q$tp_name\E" \(PID $tp_pid\) exited with exit code 0/, $log);
like(slurp_file($node->logfile, $log),
	qr/\[$tp_pid\] WARNING:  ovra bgworker: "\Q$tp_name\E" db_name\(postgres\) pipeline $tp now belongs to role $bob; this worker runs as role $super and ends/,
	'the old owner\'s worker ends');
my $new_pid = waiting_worker_pid($node, $tp_name);
is($node->safe_psql('postgres', "SELECT usename FROM pg_stat_activity WHERE pid = $new_pid"), 'bob', 'the new worker runs as bob');
$node->safe_psql('postgres', q{INSERT INTO docs VALUES (21, 'after the change')});
$node->poll_query_until('postgres', q{SELECT count(*) = 21 FROM public.pipeline_tp}) or die 'bob\'s worker does not process';
pass('and processes');

# --- a superuser's pipeline without its owner guard ------------------------------------------------
$node->safe_psql('postgres', q{ALTER TABLE ovra.pipeline_step DISABLE TRIGGER protect_pipeline_step});
$log = -s $node->logfile;
$node->safe_psql('postgres', q{
	CREATE TABLE sdocs (id int PRIMARY KEY, body text);
	SELECT ovra.create_pipeline('sp', 'sdocs', 'KnowledgeBase', 'id', 'body', auto_processing => 'Background',
		background_sync_interval => '1 second', step_1_options => '{"model": "dummy", "data_format": "Text"}');
});
my $sp = $node->safe_psql('postgres', q{SELECT id FROM ovra.pipeline_registry WHERE name = 'sp'});
my $refusal = qr/WARNING:  ovra bgworker: "ovra dispatcher db_oid\($db_oid\)" db_name\(postgres\) refuses to start pipeline $sp as superuser \S+: the owner guard of ovra\.pipeline_step is missing or disabled/;
$node->wait_for_log($refusal, $log);
$node->wait_for_log($refusal, -s $node->logfile);
pass('the dispatcher refuses at every pass');
is($node->safe_psql('postgres', "SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'ovra bgworker sp($sp) db_oid($db_oid)'"),
	'0', 'and starts no worker');
$node->safe_psql('postgres', q{ALTER TABLE ovra.pipeline_step ENABLE TRIGGER protect_pipeline_step});
waiting_worker_pid($node, "ovra bgworker sp($sp) db_oid($db_oid)");
pass('with the guard back the worker starts');

# A worker that used the volume runtime and the model's pool ends normally with its pipeline.
# Disabled first, so that the deletion meets it between passes rather than in one.
my $vp_pid = waiting_worker_pid($node, $name{vp});
$log = -s $node->logfile;
$node->safe_psql('postgres', q{SELECT ovra.update_pipeline('vp', auto_processing => 'Disabled')});
$node->wait_for_log(qr/\[$vp_pid\] ${\ prefix('vp')}background processing disabled on this pipeline; idling/, $log);
$node->safe_psql('postgres', q{SELECT ovra.delete_pipeline('vp')});
$node->wait_for_log(qr/background worker "\Q$name{vp}\E" \(PID $vp_pid\) exited with exit code 0/, $log);
pass('a worker that listed and read a volume exits normally');

$node->stop;

# --- 2,000 Background pipelines and 8 worker slots ---------------------------------------------------
my $small = preloaded_cluster('pipeline_worker_slots',
	conf => "ovra.bgworker_idle_wait_ms = 200\nlog_min_messages = debug1\nmax_worker_processes = 8\n");
$small->safe_psql('postgres', q{
	CREATE ROLE carol NOLOGIN;
	GRANT ovra_users TO carol;
	INSERT INTO ovra.pipeline_registry (name, auto_processing, batch_size, background_sync_interval, owner_role,
	    source_type, source_schema, source, destination_type, destination_schema, destination)
	  SELECT 'p' || i, 'Background', 100, '30 seconds', 'carol', 'Empty', '', '', 'Empty', '', ''
	    FROM generate_series(1, 2000) i;
});
$log = -s $small->logfile;
$small->wait_for_log(qr/could not register workers for \d+ pipelines: no free background-worker slot \(max_worker_processes = 8\)/, $log);
# Over a few passes, each dispatcher's warnings since its last "checking" line: while one dispatcher
# is busy with its long pass the root may start another, so passes are told apart by the process.
my $checking = qr/checking if workers for new pipelines need to be spawned/;
my $mid = -s $small->logfile;
for (1 .. 8) { $small->wait_for_log($checking, -s $small->logfile); }
my (%since_check, @counts);
for (split /\n/, slurp_file($small->logfile, $mid))
{
	next unless /\[(\d+)\] (?:DEBUG|WARNING):  ovra bgworker: "ovra dispatcher db_oid\(\d+\)" db_name\(postgres\) (.*)/;
	my ($pid, $text) = ($1, $2);
	if ($text =~ $checking) { $since_check{$pid} = 0; }
	elsif ($text =~ /could not register workers for \d+ pipelines/ && exists $since_check{$pid})
	{
		push @counts, ++$since_check{$pid};
	}
}
ok(@counts >= 1, 'passes short of slots warn');
ok(!grep({ $_ > 1 } @counts), 'once per pass (' . join(',', @counts) . ')');
$small->stop;
done_testing();
