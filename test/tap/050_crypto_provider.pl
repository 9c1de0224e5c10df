# A crypto provider that cannot be installed fails the load: a backend's LOAD with an internal
# error, the postmaster's start-up as a whole. The server finds the extension's files relative to
# its own executable, so a copy of the server in a tree of our own reads a module configuration of
# our own, while libraries and every other file are the installed ones.
use strict;
use warnings FATAL => 'all';
use File::Basename qw(dirname);
use File::Copy qw(copy);
use File::Path qw(make_path);
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;

sub pg_config
{
	my ($option) = @_;
	my $value = `pg_config $option`;
	chomp $value;
	return $value;
}

my %installed = map { $_ => pg_config("--$_") } qw(bindir sharedir pkglibdir);

# The longest directory that the three share, e.g. /usr: below it the tree is mirrored.
my @common = split m{/}, $installed{bindir};
for my $dir (@installed{qw(sharedir pkglibdir)})
{
	my @parts = split m{/}, $dir;
	my $n = 0;
	$n++ while $n < @common && $n < @parts && $common[$n] eq $parts[$n];
	splice @common, $n;
}
my $prefix = join '/', @common;
my $tree = PostgreSQL::Test::Utils::tempdir('relocated');
my %mirror = map { my $p = $installed{$_}; $p =~ s/^\Q$prefix\E/$tree/; ($_ => $p) } keys %installed;

# Executables: the server and pg_ctl are copies (a link would lead back to the installed tree);
# the others may stay the installed ones.
make_path($mirror{bindir});
for my $path (glob "$installed{bindir}/*")
{
	my $name = $path =~ s{.*/}{}r;
	if ($name eq 'postgres' || $name eq 'pg_ctl')
	{
		copy($path, "$mirror{bindir}/$name") or die "copy $path: $!";
		chmod 0755, "$mirror{bindir}/$name";
	}
	else
	{
		symlink $path, "$mirror{bindir}/$name" or die "symlink $path: $!";
	}
}
make_path(dirname($mirror{pkglibdir}));
symlink $installed{pkglibdir}, $mirror{pkglibdir} or die "symlink $installed{pkglibdir}: $!";
make_path("$mirror{sharedir}/extension");
for my $path (glob "$installed{sharedir}/*")
{
	next if $path =~ m{/extension$};
	symlink $path, $mirror{sharedir} . '/' . ($path =~ s{.*/}{}r) or die "symlink $path: $!";
}
for my $path (glob "$installed{sharedir}/extension/*")
{
	next if $path =~ m{/ovra_fipsmodule\.cnf$};
	symlink $path, "$mirror{sharedir}/extension/" . ($path =~ s{.*/}{}r) or die "symlink $path: $!";
}
my $config = "$mirror{sharedir}/extension/ovra_fipsmodule.cnf";
my $good = slurp_file("$installed{sharedir}/extension/ovra_fipsmodule.cnf");

my $node = PostgreSQL::Test::Cluster->new('relocated', install_path => dirname($mirror{bindir}));
$node->init;
$node->append_conf('postgresql.conf', "log_error_verbosity = verbose\n");

sub write_config
{
	my ($text) = @_;
	unlink $config;
	return unless defined $text;
	open my $fh, '>', $config or die "write $config: $!";
	print $fh $text;
	close $fh;
}

# The tree works: with the installed configuration the library loads and hashes with the provider.
write_config($good);
$node->start;
$node->safe_psql('postgres', 'CREATE EXTENSION ovra_test CASCADE');
is($node->safe_psql('postgres', q{SELECT ovra_test.fips_sha256('abc')}),
	'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad', 'provider installed from the copy');

(my $tampered = $good) =~ s/^module-mac = .*$/'module-mac = ' . join(':', ('00') x 32)/me;
my @cases = (
	[ 'missing',    undef,                        qr/^cannot read the FIPS module configuration \Q$config\E$/ ],
	[ 'unparsable', "[fips_sect\nactivate = 1\n", qr/^cannot parse \Q$config\E/ ],
	[ 'tampered',   $tampered,                    qr/^the FIPS provider is not available/ ],
);

for my $case (@cases)
{
	my ($label, $text, $reason) = @$case;
	write_config($text);

	# Loaded by a backend: the statement fails with an internal error, and so does every retry.
	my ($rc, $out, $err) = $node->psql('postgres', q{LOAD 'ovra'; LOAD 'ovra'}, on_error_stop => 0,
		extra_params => [ '-v', 'VERBOSITY=verbose' ]);
	my @failures = $err =~ /ERROR:  XX000: failed to install the crypto provider: "([^\n]*)"$/mg;
	is(scalar @failures, 2, "$label: LOAD fails twice the same way") or diag($err);
	like($failures[0] // '', $reason, "$label: the reason is shown");

	# Preloaded: the postmaster does not start.
	$node->stop;
	$node->append_conf('postgresql.conf', "shared_preload_libraries = 'ovra'\n");
	my $offset = -s $node->logfile;
	ok(!$node->start(fail_ok => 1), "$label: the server refuses to start");
	like(slurp_file($node->logfile, $offset),
		qr/FATAL:  XX000: failed to install the crypto provider: "[^\n]*"/, "$label: start-up stopped by the failure");
	$node->append_conf('postgresql.conf', "shared_preload_libraries = ''\n");
	write_config($good);
	$node->start;
}

done_testing();
