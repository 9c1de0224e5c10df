# Without the storage library loaded, dravo.allowed_local_fs_paths is only a placeholder that any
# role can set: it allows no local path, whoever set it.
use strict;
use warnings FATAL => 'all';
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = PostgreSQL::Test::Cluster->new('placeholder');
$node->init;
$node->append_conf('postgresql.conf', "shared_preload_libraries = 'ovra'\n");
$node->start;
my $datadir = PostgreSQL::Test::Utils::tempdir;
$node->safe_psql('postgres', qq{
	CREATE EXTENSION ovra_test CASCADE;
	CREATE EXTENSION dravo;
	CREATE ROLE plain LOGIN;
	GRANT USAGE ON SCHEMA ovra_test TO plain;
	GRANT EXECUTE ON ALL FUNCTIONS IN SCHEMA ovra_test TO plain;
	CREATE SERVER disk FOREIGN DATA WRAPPER dravo OPTIONS (url 'file://$datadir/');
	GRANT USAGE ON FOREIGN SERVER disk TO plain;
	SELECT dravo.create_foreign_table('public.files', 'disk', 'base/', NULL);
	GRANT SELECT ON files TO plain;
});

my $superuser = $node->safe_psql('postgres', 'SELECT current_user');
for my $case ([ 'plain', 'a role without rights' ], [ $superuser, 'a superuser' ])
{
	my ($user, $who) = @$case;
	my ($rc, $out, $err) = $node->psql('postgres', qq{
		SET dravo.allowed_local_fs_paths = '/';
		SELECT ovra_test.storage_describe('public', 'files');
	}, extra_params => [ '-U', $user ]);
	isnt($rc, 0, "a placeholder set by $who opens nothing");
	like($err, qr/Generic path_not_allowed error: path is not allowed: "\Q$datadir\E\/base\/"\. Must be under one of \[\]/,
		"and the refusal shows no allowed root");
}

done_testing();
