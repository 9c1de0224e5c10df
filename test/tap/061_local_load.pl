# The local load procedure from SQL against the fixture hub process: a 40 MB weights file whose
# header is no JSON is purged and fetched once more with one warning; damage that stays, or that a
# refetch cannot mend, is reported as it is.
use strict;
use warnings FATAL => 'all';
use File::Path qw(make_path);
use IPC::Run qw(start pump timeout);
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $tmp = PostgreSQL::Test::Utils::tempdir;
my $weights = 'ovra-fixtures/bert-tiny/main/model.safetensors';

# Served once before the real file: a header length of 40 MB, then 40 MB that is not JSON.
make_path("$tmp/first/ovra-fixtures/bert-tiny/main");
open(my $fh, '>:raw', "$tmp/first/$weights") or die $!;
print $fh pack('Q<', 40_000_000), '{', 'x' x 39_999_999;
close $fh;

my ($in, $out, $err) = ('', '', '');
my $hub = start [ $ENV{OVRA_FIXTURE_HUB}, "$ENV{OVRA_LOCAL_FIXTURES}/hub", '--first', "$tmp/first", '--log', "$tmp/hub.log" ],
  \$in, \$out, \$err, timeout(60);
pump $hub until $out =~ /^(\d+)\n/;
my $port = $1;

my $node = preloaded_cluster('load', conf => "ovra.egress_allowlist = '127.0.0.1'\n");

sub load
{
	my ($repo, $cache) = @_;
	my ($ret, $stdout, $stderr) = $node->psql('postgres',
		"SET ovra.download_log_level = 'notice'; SELECT ovra_test.local_load('$repo', 'main', '$tmp/$cache')");
	return ($stdout, $stderr);
}

sub gets
{
	my ($file) = @_;
	my @lines = grep { /^GET \Q$file\E / } split /\n/, (-e "$tmp/hub.log" ? slurp_file("$tmp/hub.log") : '');
	return scalar @lines;
}

# The server reads HF_ENDPOINT from its environment.
$node->stop;
{
	local $ENV{HF_ENDPOINT} = "http://127.0.0.1:$port";
	$node->start;
}

my ($stdout, $stderr) = load('ovra-fixtures/bert-tiny', 'c1');
like($stdout, qr/^\{"weights": \d+, "zero_copy": \d+\}$/, 'the model loads after one refetch');
my @warnings = $stderr =~ /WARNING:  (.*)$/mg;
is(scalar @warnings, 1, 'one warning');
like($warnings[0], qr/^\[hf\] safetensors error for ovra-fixtures\/bert-tiny\@main \(safetensors file .*: header is not valid JSON.*\); purging cache and retrying once$/,
	'the warning names model, revision and the error');
is(gets($weights), 2, 'the weights were fetched twice');

($stdout, $stderr) = load('ovra-damaged/not-json', 'c2');
like($stderr, qr/ERROR:  safetensors file .*: header is not valid JSON/, 'damage that a refetch cannot mend is the error');
is(scalar(() = $stderr =~ /WARNING:  \[hf\] safetensors error/g), 1, 'with one warning');
is(gets('ovra-damaged/not-json/main/model.safetensors'), 2, 'after one refetch');

($stdout, $stderr) = load('ovra-damaged/header-too-small', 'c3');
like($stderr, qr/ERROR:  safetensors file .*: header too small/, 'a file too small for its header is the error');
unlike($stderr, qr/WARNING/, 'without a warning');
is(gets('ovra-damaged/header-too-small/main/model.safetensors'), 1, 'and without a refetch');

$node->stop;
$in = '';
$hub->kill_kill;
done_testing();
