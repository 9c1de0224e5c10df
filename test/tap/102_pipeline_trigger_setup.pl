# Background set-up while writers insert into the source: four pgbench clients insert rows with new
# keys while another session installs the Background trigger and queues what is there. Afterwards
# every committed key is queued exactly once, whether it was written before the set-up (queued by
# it), during it (the set-up waits for those writers) or after it (queued by the trigger).
use strict;
use warnings FATAL => 'all';
use OvraCluster;
use IPC::Run ();
use PostgreSQL::Test::Utils;
use Test::More;

my $node = preloaded_cluster('trigger_setup');
$node->safe_psql('postgres', q{
	CREATE SEQUENCE public.ids;
	CREATE TABLE public.src (id bigint, body text);
	CREATE TABLE public.pipeline_src (source_id text);
	INSERT INTO ovra.pipeline_registry (id, name, batch_size, background_sync_interval, owner_role, source_type,
	    source_schema, source, source_key_column, source_data_column, destination_type, destination_schema,
	    destination, destination_key_column, destination_data_column)
	  OVERRIDING SYSTEM VALUE
	  VALUES (7, 'src', 100, '30 seconds', current_user, 'Table', 'public', 'src', 'id', 'body', 'Table', 'public',
	          'pipeline_src', 'source_id', 'value');
	SELECT ovra_test.pipeline_create_state_table(7), ovra_test.pipeline_create_error_log_table(7);
});

my $script = PostgreSQL::Test::Utils::tempdir . '/insert.sql';
append_to_file($script, "INSERT INTO public.src (id, body) SELECT nextval('public.ids'), 'row';\n");
my ($out, $err) = ('', '');
my $bench = IPC::Run::start(
	[ 'pgbench', '-n', '-c', '4', '-j', '4', '-T', '6', '-f', $script, '-h', $node->host, '-p', $node->port,
	  'postgres' ],
	'>', \$out, '2>', \$err);

$node->poll_query_until('postgres', 'SELECT count(*) > 500 FROM public.src') or die 'the writers never wrote';
$node->safe_psql('postgres', q{SELECT ovra_test.pipeline_set_auto_processing_mode(7, 'Background')});
my $at_setup = $node->safe_psql('postgres', 'SELECT count(*) FROM public.src');
ok($bench->finish, 'pgbench ran') or diag($err);

my $written = $node->safe_psql('postgres', 'SELECT count(*) FROM public.src');
cmp_ok($written, '>', $at_setup, 'rows were written after the set-up too');
is( $node->safe_psql('postgres', q{
		SELECT count(*) FROM public.src s
		WHERE NOT EXISTS (SELECT 1 FROM public.ovra_pipeline_state_7 q WHERE q.source_id = s.id::text)}),
	'0', 'every committed key is queued');
is( $node->safe_psql('postgres', q{
		SELECT count(*) - count(DISTINCT source_id) FROM public.ovra_pipeline_state_7}),
	'0', 'and each once');
is($node->safe_psql('postgres', 'SELECT count(*) FROM public.ovra_pipeline_state_7'), $written, 'nothing else');

$node->stop;
done_testing();
