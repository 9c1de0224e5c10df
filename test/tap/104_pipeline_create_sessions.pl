# Pipeline creation and deletion against other sessions and failures: two sessions creating the same
# name (the second fails once the first commits), a Background creation over 10^6 rows cancelled by
# statement_timeout and repeated, and a backend killed with SIGKILL during a creation and during a
# deletion, after which recovery shows the pipeline whole or not at all.
use strict;
use warnings FATAL => 'all';
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = preloaded_cluster('pipeline_create_sessions', conf => "restart_after_crash = on\n");
$node->safe_psql('postgres', q{
	CREATE TABLE docs (id int PRIMARY KEY, body text);
	INSERT INTO docs SELECT g, 'document ' || g FROM generate_series(1, 10) g;
	CREATE TABLE big (id bigint PRIMARY KEY, body text);
	INSERT INTO big SELECT g, 'row ' || g FROM generate_series(1, 1000000) g;
});
my $chunk = q{step_1_options => '{"desired_length": 100}'};

# What a pipeline of that name holds: registry and step rows, runtime state, tables and triggers.
sub holdings {
	my ($name) = @_;
	return $node->safe_psql('postgres', qq{
		SELECT format('registry %s, steps %s, runtime %s, tables %s, triggers %s, functions %s',
		  (SELECT count(*) FROM ovra.pipeline_registry WHERE name = '$name'),
		  (SELECT count(*) FROM ovra.pipeline_step s JOIN ovra.pipeline_registry r ON r.id = s.pipeline_id
		    WHERE r.name = '$name'),
		  (SELECT count(*) FROM ovra.pipeline_runtime_state WHERE name = '$name'),
		  (SELECT count(*) FROM pg_class WHERE relkind = 'r' AND relnamespace = 'public'::regnamespace
		    AND (relname LIKE 'ovra_pipeline_state_%' OR relname LIKE 'pipeline_${name}%')),
		  (SELECT count(*) FROM pg_trigger WHERE NOT tgisinternal AND tgname LIKE 'ovra_pipeline_%'),
		  (SELECT count(*) FROM pg_proc WHERE proname LIKE 'pipeline_%_handler_%'))});
}
my $none = 'registry 0, steps 0, runtime 0, tables 0, triggers 0, functions 0';

# Two sessions, one name: the second waits on the registry's unique name and fails at the commit.
{
	my $first = $node->background_psql('postgres', on_error_stop => 0);
	my $second = $node->background_psql('postgres', on_error_stop => 0);
	$first->query_safe('BEGIN');
	$first->query(qq{SELECT name FROM ovra.create_pipeline('twice', 'docs', 'ChunkText', 'id', 'body', $chunk)});
	my $pid = $second->query_safe('SELECT pg_backend_pid()');
	$second->query_until(qr/start/, qq{\\echo start\nSELECT name FROM ovra.create_pipeline('twice', 'docs', 'ChunkText', 'id', 'body', destination => 'other', $chunk);\n});
	ok($node->poll_query_until('postgres', "SELECT wait_event_type = 'Lock' FROM pg_stat_activity WHERE pid = $pid"),
		'the second creation waits for the first');
	$first->query('COMMIT');
	$second->query('SELECT 1');
	like($second->{stderr}, qr/duplicate key value violates unique constraint "pipeline_registry_name_key"/,
		'and fails once the first commits');
	$first->quit;
	$second->quit;
	is($node->safe_psql('postgres', q{SELECT destination FROM ovra.pipeline_registry WHERE name = 'twice'}),
		'pipeline_twice', 'the first pipeline is the one kept');
	is($node->safe_psql('postgres', q{SELECT to_regclass('public.other')}), '', 'the second left no table');
	$node->safe_psql('postgres', q{SELECT ovra.delete_pipeline('twice')});
}

# A Background creation queues every row of the source; cancelled by the statement timeout it
# leaves nothing, and the same call then succeeds.
{
	my $create = qq{SELECT name FROM ovra.create_pipeline('bulk', 'big', 'ChunkText', 'id', 'body',
		auto_processing => 'Background', $chunk)};
	my ($ret, $out, $err) = $node->psql('postgres', "SET statement_timeout = '150ms'; $create", on_error_stop => 0);
	like($err, qr/canceling statement due to statement timeout/, 'the creation over 10^6 rows is cancelled');
	is(holdings('bulk'), $none, 'and leaves nothing');
	($ret, $out, $err) = $node->psql('postgres', $create, on_error_stop => 0);
	is($ret, 0, 'the same creation then succeeds') or diag($err);
	my $id = $node->safe_psql('postgres', q{SELECT id FROM ovra.pipeline_registry WHERE name = 'bulk'});
	is($node->safe_psql('postgres', "SELECT count(*) FROM public.ovra_pipeline_state_$id"), '1000000',
		'with every row queued');
	$node->safe_psql('postgres', q{SELECT ovra.delete_pipeline('bulk')});
}

# SIGKILL of the backend while it creates, then while it deletes: after recovery the pipeline is
# there whole or not at all. Each call is held midway by a lock that another session keeps.
sub kill_while_waiting {
	my ($statement, $lock) = @_;
	my $holder = $node->background_psql('postgres');
	$holder->query_safe('BEGIN');
	$holder->query_safe($lock);
	my $session = $node->background_psql('postgres', on_error_stop => 0);
	my $pid = $session->query_safe('SELECT pg_backend_pid()');
	$session->query_until(qr/start/, "\\echo start\n$statement;\n");
	$node->poll_query_until('postgres', "SELECT wait_event_type = 'Lock' FROM pg_stat_activity WHERE pid = $pid")
	  or die "never waiting: $statement";
	expect_kill($pid);
	kill 'KILL', $pid;
	eval { $session->quit };
	eval { $holder->quit };
	$node->poll_query_until('postgres', 'SELECT true') or die 'no recovery';
}
# The creation waits to put its trigger on the source, with its tables already made.
kill_while_waiting(qq{SELECT name FROM ovra.create_pipeline('killed', 'big', 'ChunkText', 'id', 'body',
	auto_processing => 'Background', $chunk)}, 'LOCK TABLE big IN ROW EXCLUSIVE MODE');
is(holdings('killed'), $none, 'a creation killed midway left nothing');

$node->safe_psql('postgres', qq{SELECT name FROM ovra.create_pipeline('doomed', 'big', 'ChunkText', 'id', 'body',
	auto_processing => 'Background', $chunk)});
my $whole = holdings('doomed');
is($whole, 'registry 1, steps 1, runtime 1, tables 3, triggers 1, functions 1', 'a whole Background pipeline');
# The deletion waits to drop the error log, with trigger, function and state table already dropped.
kill_while_waiting(q{SELECT ovra.delete_pipeline('doomed')}, 'LOCK TABLE pipeline_doomed_errors IN ACCESS SHARE MODE');
is(holdings('doomed'), $whole, 'a deletion killed midway left the pipeline whole');
$node->safe_psql('postgres', q{SELECT ovra.delete_pipeline('doomed')});
is(holdings('doomed'), $none, 'and the deletion then succeeds');

$node->stop;
done_testing();
