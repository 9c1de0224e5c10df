# The metrics collector at work: rows that follow the pipelines within a cycle, a pipeline whose row
# another session holds (the others of its owner still refreshed, the clean-up still run), an owner
# role that is gone, a deleted pipeline, 500 pipelines of two owners in one pass, a large source, a
# cancel mid-pass and a kill -9 of the collector.
use strict;
use warnings FATAL => 'all';
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = preloaded_cluster('collector', extension => undef, conf => qq{
ovra.bgworker_idle_wait_ms = 200
max_worker_processes = 40
restart_after_crash = on
});
$node->safe_psql('postgres', 'CREATE DATABASE m');
$node->safe_psql('m', q{
	CREATE EXTENSION ovra CASCADE;
	CREATE ROLE own3 LOGIN IN ROLE ovra_users;
	CREATE ROLE own_gone LOGIN IN ROLE ovra_users;
	CREATE SCHEMA s AUTHORIZATION own3;
	CREATE SCHEMA g AUTHORIZATION own_gone;
	CREATE TABLE public.docs (id int PRIMARY KEY, body text);
	INSERT INTO public.docs SELECT i, 'doc ' || i FROM generate_series(1, 10) i;
	SELECT ovra.create_pipeline('p1', 'public.docs', 'ChunkText', 'id', 'body');
});
$node->safe_psql('m', q{
	CREATE TABLE s.docs (id int PRIMARY KEY, body text);
	SELECT ovra.create_pipeline('a' || i, 's.docs', 'ChunkText', 'id', 'body') FROM generate_series(1, 3) i;
}, extra_params => [ '-U', 'own3' ]);
$node->safe_psql('m', q{
	CREATE TABLE g.docs (id int PRIMARY KEY, body text);
	SELECT ovra.create_pipeline('gone1', 'g.docs', 'ChunkText', 'id', 'body');
}, extra_params => [ '-U', 'own_gone' ]);
# The collector's debug lines, in its database only.
$node->safe_psql('postgres', q{
	ALTER DATABASE m SET log_min_messages = debug3;
	ALTER DATABASE m SET ovra.enable_background_metrics_collector = on});
my $name = 'ovra metrics collector db_oid(' . $node->safe_psql('postgres', q{SELECT oid FROM pg_database WHERE datname = 'm'}) . ')';
my $pid = waiting_worker_pid($node, $name);
pass('the collector of database m waits');

sub source_count {
	my ($pipeline) = @_;
	return $node->safe_psql('m', qq{SELECT "count(source records)" FROM ovra.pipeline_metrics_collection WHERE pipeline = '$pipeline'});
}
sub until_count {
	my ($pipeline, $n) = @_;
	return $node->poll_query_until('m', qq{SELECT "count(source records)" = $n FROM ovra.pipeline_metrics_collection
		WHERE pipeline = '$pipeline'});
}

# --- rows follow the pipelines ----------------------------------------------------------------
ok(until_count('p1', 10), 'a pipeline gets its row');
$node->safe_psql('m', q{INSERT INTO public.docs SELECT i, 'doc ' || i FROM generate_series(11, 15) i});
ok(until_count('p1', 15), 'and the row follows its source within a cycle');
ok(until_count("a$_", 0), "a$_ too") for 1 .. 3;

# --- a row held by another session ------------------------------------------------------------
my $holder = $node->background_psql('m');
$holder->query_safe(q{BEGIN; SELECT * FROM ovra.pipeline_metrics_collection WHERE pipeline = 'a2' FOR UPDATE});
my $offset = -s $node->logfile;
$node->safe_psql('m', q{INSERT INTO s.docs VALUES (1, 'one'), (2, 'two')});
ok(until_count('a1', 2) && until_count('a3', 2), 'the first and third pipelines of the owner are refreshed');
is(source_count('a2'), '0', 'the held one is not');
$node->wait_for_log(qr/WARNING:  ovra bgworker: "\Q$name\E" db_name\(m\) per-pipeline metric update failed for \[a2\], continuing: .*lock timeout/, $offset);
# A pass logs its count once the owner's last pipeline is done, after the rows are visible.
my ($log, $written);
for (1 .. 300) {
	$log = substr(slurp_file($node->logfile), $offset);
	$written = 0;
	$written += $_ for $log =~ /"\Q$name\E" db_name\(m\) updated \[(\d+)\] rows of \[3\]/g;
	last if $written >= 2;
	select(undef, undef, undef, 0.1);
}
is($written, 2, 'the owner\'s passes wrote the two rows it could, out of three each pass');
like($log, qr/per-pipeline metric update failed for \[a2\].*\n(?:.*\n)*?.*db_name\(m\) deleted \[0\]/,
	'and the clean-up still ran');
unlike($log, qr/failed for \[a[13]\]/, 'only the held pipeline failed');
$holder->query_safe('ROLLBACK');
ok(until_count('a2', 2), 'once released, it is refreshed');

# --- an owner role that is gone -----------------------------------------------------------------
$offset = -s $node->logfile;
$node->safe_psql('m', q{REASSIGN OWNED BY own_gone TO postgres; DROP OWNED BY own_gone; DROP ROLE own_gone});
$node->wait_for_log(qr/per-pipeline metric update failed for \[gone1\], continuing: failed to set role \[own_gone\]: role "own_gone" does not exist/, $offset);
$node->safe_psql('m', q{INSERT INTO public.docs VALUES (16, 'sixteen')});
ok(until_count('p1', 16), 'the other owners\' pipelines are still refreshed');

# --- a deleted pipeline's row goes at the next pass --------------------------------------------
$node->safe_psql('m', q{SELECT ovra.delete_pipeline('p1')});
ok($node->poll_query_until('m', q{SELECT count(*) = 0 FROM ovra.pipeline_metrics_collection WHERE pipeline = 'p1'}),
	'a deleted pipeline loses its row');

# --- the setting turned off does not stop a running collector -----------------------------------
$node->safe_psql('postgres', q{ALTER DATABASE m SET ovra.enable_background_metrics_collector = off});
$offset = -s $node->logfile;
$node->wait_for_log(qr/"\Q$name\E" db_name\(m\) deleted \[/, $offset) for 1 .. 3;
is(waiting_worker_pid($node, $name), $pid, 'turning the setting off leaves the collector running');
$node->safe_psql('postgres', q{ALTER DATABASE m SET ovra.enable_background_metrics_collector = on});

# --- hostile: 500 pipelines of two owners, a source of 10^6 rows --------------------------------
$node->safe_psql('m', q{
	CREATE ROLE many1 LOGIN IN ROLE ovra_users;
	CREATE ROLE many2 LOGIN IN ROLE ovra_users;
	CREATE SCHEMA m1 AUTHORIZATION many1;
	CREATE SCHEMA m2 AUTHORIZATION many2;
	CREATE TABLE public.big (id int PRIMARY KEY, body text);
	INSERT INTO public.big SELECT i, 'x' FROM generate_series(1, 1000000) i;
	SELECT ovra.create_pipeline('big', 'public.big', 'ChunkText', 'id', 'body');
});
for my $owner ('many1', 'many2') {
	my $schema = $owner eq 'many1' ? 'm1' : 'm2';
	$node->safe_psql('m', qq{
		CREATE TABLE $schema.docs (id int PRIMARY KEY, body text);
		SELECT ovra.create_pipeline('$owner' || '_' || i, '$schema.docs', 'ChunkText', 'id', 'body') FROM generate_series(1, 250) i;
	}, extra_params => [ '-U', $owner ]);
}
ok(until_count('big', 1000000), 'a source of 10^6 rows is counted');
ok($node->poll_query_until('m', q{SELECT count(*) = 500 FROM ovra.pipeline_metrics_collection WHERE pipeline LIKE 'many_\\_%'}),
	'500 pipelines of two owners get their rows');
# One whole pass after that, read by its process id: while passes take longer than the root's
# cycle, the root may start another collector beside a busy one until one of them waits.
sub whole_passes {
	my ($from) = @_;
	my (%open, @passes);
	for my $line (split /\n/, substr(slurp_file($node->logfile), $from)) {
		my ($pid) = $line =~ /^\S+ \S+ UTC \[(\d+)\] DEBUG:  ovra bgworker: "\Q$name\E" db_name\(m\) / or next;
		if ($line =~ /processing metrics\.\.\.$/) { $open{$pid} = []; }
		elsif ($line =~ /deleted \[/) { push @passes, delete $open{$pid} if $open{$pid}; }
		elsif ($open{$pid} && $line =~ /updated \[\d+\] rows of \[(\d+)\]/) { push @{ $open{$pid} }, $1; }
	}
	return @passes;
}
my $from = -s $node->logfile;
my @passes;
for (1 .. 600) {
	@passes = whole_passes($from);
	last if @passes;
	select(undef, undef, undef, 0.1);
}
ok(scalar(grep { scalar(grep { $_ == 250 } @$_) == 2 } @passes), 'one pass refreshes both owners of 250');

# --- a cancel mid-pass ends the collector; the root starts another ------------------------------
$node->safe_psql('m', q{UPDATE ovra.pipeline_metrics_collection SET "Status" = NULL});    # every row changes again
# While passes outlast the root's cycle a second collector may run beside the first, and the later
# one ends normally once it sees the other waiting: the one cancelled is taken anew until it is
# one that the cancel ended.
my $cancelled = 0;
for (1 .. 10) {
	$pid = waiting_worker_pid($node, $name);
	$offset = -s $node->logfile;
	$node->safe_psql('postgres', "SELECT pg_cancel_backend($pid)");
	$node->poll_query_until('postgres', "SELECT count(*) = 0 FROM pg_stat_activity WHERE pid = $pid") or next;
	for (1 .. 50) {
		$cancelled = $node->log_contains(qr/background worker "\Q$name\E" \(PID $pid\) exited with exit code 1/, $offset);
		last if $cancelled;
		select(undef, undef, undef, 0.1);
	}
	last if $cancelled;
}
ok($cancelled, 'a cancel ends the collector with exit code 1');

my $next = waiting_worker_pid($node, $name);
isnt($next, $pid, 'and the root starts a new one');

# --- kill -9 of the collector loses nothing -------------------------------------------------------
$node->safe_psql('m', q{INSERT INTO s.docs VALUES (3, 'three')});
expect_kill($next);
kill 'KILL', $next;
$node->poll_query_until('m', 'SELECT true') or die 'the server did not come back';
ok(until_count("a$_", 3), "after the crash the row of a$_ is rewritten") for 1 .. 3;
ok($node->poll_query_until('m', q{SELECT count(*) = 0 FROM ovra.pipeline_metrics_collection WHERE "Status" IS NULL
	AND owner_role <> 'own_gone'}), 'every row whose owner exists is written again');

$node->stop;
done_testing();
