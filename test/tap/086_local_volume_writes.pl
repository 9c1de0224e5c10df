# Writes to a local volume from SQL go through temporary files: a name already taken beside the target
# (planted, or left by a writer whose pid came back) costs another name, never the write; and the
# temporary files of writers that died mid-write are removed when a write to their directory starts.
# The directory of a configuration file that lies outside the data directory is the server's own as
# well: no volume reaches it, whatever the allowed roots say.
use strict;
use warnings FATAL => 'all';
use File::Copy;
use OvraCluster;
use PostgreSQL::Test::Utils;
use POSIX ();
use Test::More;

my $root = PostgreSQL::Test::Utils::tempdir;
mkdir "$root/v" or die;
mkdir "$root/v/sub" or die;
my $node = preloaded_cluster('local_volume_writes', conf => "dravo.allowed_local_fs_paths = '$root'\n");
$node->safe_psql('postgres', qq{
	CREATE EXTENSION dravo;
	CREATE SERVER disk FOREIGN DATA WRAPPER dravo OPTIONS (url 'file://$root/');
	SELECT ovra.create_volume('vol', 'disk', 'v', 'Text');
});

# Names the next write of a backend would try first, in the form the old and the present code give
# them: the pid run into the counter, and the pid standing apart.
my $session = $node->background_psql('postgres');
my $pid = $session->query_safe('SELECT pg_backend_pid()');
append_to_file("$root/v/.ovra-tmp-${pid}0-obj.bin", 'planted');
append_to_file("$root/v/.ovra-tmp-$pid-0-obj.bin", 'planted');
$session->query_safe(q{SELECT ovra.write_volume_data('vol', 'obj.bin', 'written')});
is(slurp_file("$root/v/obj.bin"), 'written', 'a write whose temporary names are taken still lands');
ok(-e "$root/v/.ovra-tmp-$pid-0-obj.bin", "the planted files are left alone: their pid is alive");
is($node->safe_psql('postgres', q{SELECT string_agg(file_name, ',' ORDER BY file_name) FROM ovra.list_volume_content('vol')}),
	'obj.bin', 'temporary files are never listed');
$session->quit;

# A writer killed mid-write left its temporary file: the next write to that directory removes it,
# and leaves those of processes that still run.
my $dead = fork() // die "fork: $!";
if ($dead == 0) { POSIX::_exit(0); }
waitpid($dead, 0);
append_to_file("$root/v/sub/.ovra-tmp-$dead-7-y.bin", 'left behind');
append_to_file("$root/v/sub/.ovra-tmp-$$-7-y.bin", 'still writing');
$node->safe_psql('postgres', q{SELECT ovra.write_volume_data('vol', 'sub/y.bin', 'new')});
ok(!-e "$root/v/sub/.ovra-tmp-$dead-7-y.bin", "a dead writer's temporary file is removed");
ok(-e "$root/v/sub/.ovra-tmp-$$-7-y.bin", "a live process's is kept");
is(slurp_file("$root/v/sub/y.bin"), 'new', 'and the write lands');

# The client-authentication file moved under the allowed root: its directory is refused, for reads
# and writes alike, while the volumes beside it work.
mkdir "$root/conf" or die;
copy($node->data_dir . '/pg_hba.conf', "$root/conf/pg_hba.conf") or die "copy: $!";
$node->append_conf('postgresql.conf', "hba_file = '$root/conf/pg_hba.conf'\n");
$node->restart;
$node->safe_psql('postgres', qq{
	CREATE SERVER conf_disk FOREIGN DATA WRAPPER dravo OPTIONS (url 'file://$root/conf/');
	SELECT ovra.create_volume('conf_vol', 'conf_disk', NULL, 'Text');
});
for my $statement (q{SELECT length(ovra.read_volume_file('conf_vol', 'pg_hba.conf'))},
	q{SELECT ovra.write_volume_data('conf_vol', 'pg_hba.conf', 'host all all 0.0.0.0/0 trust')})
{
	my ($ret, $stdout, $stderr) = $node->psql('postgres', $statement);
	like($stderr, qr/It lies in the database server's own directories/, "refused: $statement");
}
unlike(slurp_file("$root/conf/pg_hba.conf"), qr/0\.0\.0\.0/, 'the file is unchanged');
is($node->safe_psql('postgres', q{SELECT convert_from(ovra.read_volume_file('vol', 'obj.bin'), 'UTF8')}), 'written',
	'a volume beside it still reads');

$node->stop;
done_testing();
