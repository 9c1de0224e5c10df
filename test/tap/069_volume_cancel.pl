# A cancel ends a volume's batch read or batched listing midway, however long the store takes: the
# reads still in flight are left to finish on their own, and the session goes on.
use strict;
use warnings FATAL => 'all';
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = preloaded_cluster('volume_cancel');
# Beside the data directory, never in it: no volume may lie among the server's own files.
my $datadir = PostgreSQL::Test::Utils::tempdir;
mkdir "$datadir/vol" or die "mkdir: $!";
append_to_file("$datadir/vol/f$_", 'x') for 1 .. 3000;
$node->safe_psql('postgres', qq{
	CREATE EXTENSION dravo;
	CREATE SERVER disk FOREIGN DATA WRAPPER dravo OPTIONS (url 'file://$datadir/');
	SELECT ovra.create_volume('vol', 'disk', 'vol', 'Text');
});
my $names = join(',', map { "f$_" } 1 .. 200);

# Each statement would take minutes: every read (or listing step) of its store waits first.
for my $case (
	[ "SELECT count(*) FROM ovra_test.volume_read_batch('public', 'vol', string_to_array('$names', ','), 600000)",
		'a batch read of 200 files taking 10 minutes each' ],
	[ "SELECT count(*) FROM ovra_test.volume_list_batches('public', 'vol', 1000, 200)",
		'a listing of 3000 files taking 200 ms each' ])
{
	my ($statement, $what) = @$case;
	my $session = cancel_midway($node, $statement, '%ovra_test.volume_%', "SET dravo.allowed_local_fs_paths = '$datadir'");
	my $result = $session->query('SELECT 1');
	like($session->{stderr}, qr/canceling statement due to user request/, "$what ends with the cancel error");
	is($result, '1', "the session is usable after $what was cancelled");
	$session->quit;
}

# A failed write leaves its diagnostic line on the server's standard error, past the log's filters.
my $log_offset = -s $node->logfile;
my ($rc, $out, $err) = $node->psql('postgres', qq{
	SET dravo.allowed_local_fs_paths = '$datadir';
	SELECT ovra.write_volume_data('vol', repeat('n', 300), 'x');
});
like($err, qr/Unable to write file .*: File name too long/, 'the write fails with the store error');
like(slurp_file($node->logfile, $log_offset), qr/^write_file error: Generic \{ store: "LocalFileSystem", source: ".*File name too long/m,
	'the write_file line is on standard error in its diagnostic form');

$node->stop;
done_testing();
