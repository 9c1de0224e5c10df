# The listing of Background pipelines that the per-database dispatcher runs on every pass, in a
# worker started for the test: only the ids of Background pipelines, and with the registry gone a
# WARNING and no ids, after which the worker carries on with its next listing.
use strict;
use warnings FATAL => 'all';
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = preloaded_cluster('listing');
my $db_oid = $node->safe_psql('postgres', q{SELECT oid FROM pg_database WHERE datname = 'postgres'});
$node->safe_psql('postgres', q{
	CREATE FUNCTION pg_temp.add(p_name text, p_mode ovra.PipelineAutoProcessingMode) RETURNS int LANGUAGE sql AS $$
	  INSERT INTO ovra.pipeline_registry (name, auto_processing, batch_size, background_sync_interval, owner_role,
	    source_type, source_schema, source, destination_type, destination_schema, destination)
	  VALUES (p_name, p_mode, 100, '30 seconds', current_user, 'Empty', '', '', 'Empty', '', '') RETURNING id
	$$;
	SELECT pg_temp.add('live', 'Live'), pg_temp.add('bg_one', 'Background'), pg_temp.add('off', 'Disabled'),
	       pg_temp.add('bg_two', 'Background');
});
my $expected = $node->safe_psql('postgres',
	q{SELECT string_agg(id::text, ',' ORDER BY id) FROM ovra.pipeline_registry WHERE auto_processing = 'Background'});

sub listing_passes {
	my ($name) = @_;
	my $log = -s $node->logfile;
	$node->safe_psql('postgres',
		"SELECT ovra_test.register_worker('$name', 'ovra_test_background_listing_worker', $db_oid)");
	$node->wait_for_log(qr/ovra test: background pipelines pass 2: /, $log);
	my $text = slurp_file($node->logfile, $log);
	my @passes = $text =~ /ovra test: background pipelines pass \d: \[([\d,]*)\]/g;
	return ($text, @passes);
}

my ($text, @passes) = listing_passes('ovra test listing');
my @ids = sort { $a <=> $b } split /,/, $passes[0];
is(join(',', @ids), $expected, 'the listing holds the Background pipelines only');
is($passes[1], $passes[0], 'a second pass lists them again');
unlike($text, qr/error listing pipelines/, 'without a warning');

# With the registry out of the way the listing fails; the worker's transaction is still usable.
$node->safe_psql('postgres', 'ALTER TABLE ovra.pipeline_registry RENAME TO pipeline_registry_away');
($text, @passes) = listing_passes('ovra test listing without registry');
is_deeply(\@passes, [ '', '' ], 'no ids on either pass');
my @warnings = $text =~ /WARNING:  (error listing pipelines .*)/g;
is(scalar @warnings, 2, 'one warning per pass');
like($warnings[0], qr/relation "ovra\.pipeline_registry" does not exist/, 'naming the failure');
$node->safe_psql('postgres', 'ALTER TABLE ovra.pipeline_registry_away RENAME TO pipeline_registry');

$node->stop;
done_testing();
