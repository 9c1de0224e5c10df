# Azure volumes from SQL against Azurite in memory on loopback, with @azure/storage-blob as the other
# client of the same container: writes both ways (40 MB too), a listing across small pages, delete,
# a wrong key, a SAS that shows nowhere, the allow-list, who may use the server's identity, and a
# cancel during a request that a slow service holds.
use strict;
use warnings FATAL => 'all';
use OvraCluster;
use LoopbackService;
use PostgreSQL::Test::Utils;
use Test::More;
use IO::Socket::INET;
use File::Basename qw(dirname);

my $npm = '/opt/ovra-npm/node_modules';
my $client_js = dirname($INC{'OvraCluster.pm'}) . '/../peers/azure_blob_client.js';

my $port = PostgreSQL::Test::Cluster::get_free_port();
my $azurite_dir = PostgreSQL::Test::Utils::tempdir();
my $azurite = fork() // die "fork: $!";
if ($azurite == 0)
{
	open(STDOUT, '>', "$azurite_dir/azurite.out");
	open(STDERR, '>&', \*STDOUT);
	chdir $azurite_dir;
	exec("$npm/.bin/azurite-blob", '--inMemoryPersistence', '--blobHost', '127.0.0.1', '--blobPort', $port,
		'--skipApiVersionCheck', '--loose')
	  or die "exec: $!";
}
for (1 .. 400) { last if IO::Socket::INET->new(PeerAddr => "127.0.0.1:$port"); select(undef, undef, undef, 0.05); }
my $endpoint = "http://127.0.0.1:$port";
my $key = 'Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==';

# @azure/storage-blob on the same account: prints what the command prints.
sub blob {
	my @args = @_;
	my ($out, $err);
	local $ENV{NODE_PATH} = $npm;
	IPC::Run::run([ 'node', $client_js, "$endpoint/devstoreaccount1", @args ], '>', \$out, '2>', \$err)
	  or die "\@azure/storage-blob failed: $err";
	return $out;
}

blob('create', 'cont');
blob('create', 'many');

# Small pages, so that a listing of a few dozen blobs crosses several.
$ENV{OVRA_TEST_AZURE_PAGE_SIZE} = '7';
my $node = preloaded_cluster('azure_volume');
$node->safe_psql('postgres', qq{
	CREATE EXTENSION dravo;
	CREATE SERVER azloc FOREIGN DATA WRAPPER dravo OPTIONS (url 'az://cont/base/', "azure.account_name" 'devstoreaccount1',
		"azure.account_key" '$key', "azure.endpoint" '$endpoint', "azure.allow_http" 'true');
	SELECT ovra.create_volume('vol', 'azloc', 'vol', 'Text');
	CREATE SERVER manyloc FOREIGN DATA WRAPPER dravo OPTIONS (url 'az://many', "azure.account_name" 'devstoreaccount1',
		"azure.account_key" '$key', "azure.endpoint" '$endpoint', "azure.allow_http" 'true');
	SELECT ovra.create_volume('manyvol', 'manyloc', 'm', 'Text');
});

# SQL writes as the SDK reads them, and the SDK's writes as SQL reads them.
$node->safe_psql('postgres', q{SELECT ovra.write_volume_data('vol', 'x/hello bin', '\x00ff68656c6c6f'::bytea)});
is(blob('hex', 'cont', 'base/vol/x/hello bin'), '00ff68656c6c6f', 'the SDK reads what SQL wrote, under the location and volume path');
blob('put', 'cont', 'base/vol/from sdk/ü.txt', 'the SDK wrote');
is($node->safe_psql('postgres', q{SELECT convert_from(ovra.read_volume_file('vol', 'from sdk/ü.txt'), 'UTF8')}),
	'the SDK wrote', 'SQL reads what the SDK wrote');

# 40 MB both ways, byte for byte.
my $md5 = $node->safe_psql('postgres', q{SELECT md5(repeat('0123456789abcdef', 2621440))});
$node->safe_psql('postgres', q{SELECT ovra.write_volume_data('vol', 'big', convert_to(repeat('0123456789abcdef', 2621440), 'UTF8'))});
is(blob('md5', 'cont', 'base/vol/big'), "41943040|$md5", 'a 40 MB write arrives whole');
is($node->safe_psql('postgres', q{SELECT length(ovra.read_volume_file('vol', 'big')), md5(ovra.read_volume_file('vol', 'big'))}),
	"41943040|$md5", 'a 40 MB read comes back whole');

# 40 blobs listed 7 a page, each once; the SDK sees the same names.
blob('put-many', 'many', 'm/', 40);
is($node->safe_psql('postgres', q{SELECT count(*), count(DISTINCT file_name), min(file_name), max(file_name) FROM ovra.list_volume_content('manyvol')}),
	'40|40|k0000|k0039', 'the listing crosses its pages and gives every blob once');

# Delete: gone for the SDK and for SQL.
$node->safe_psql('postgres', q{SELECT ovra.delete_volume_file('vol', 'x/hello bin')});
is(blob('list', 'cont', 'base/vol/x/'), '', 'the SDK no longer lists a deleted blob');
my ($rc, $out, $err) = $node->psql('postgres', q{SELECT ovra.read_volume_file('vol', 'x/hello bin')});
like($err, qr{Object at location base/vol/x/hello bin not found: BlobNotFound}, 'a deleted blob gives the not-found text');

# A wrong key: 403 from the service, the key in no text.
my $wrong = 'd3Jvbmcga2V5IHdyb25nIGtleSB3cm9uZyBrZXkgd3Jvbmc=';
$node->safe_psql('postgres', qq{
	CREATE SERVER wrongkey FOREIGN DATA WRAPPER dravo OPTIONS (url 'az://cont/base/', "azure.account_name" 'devstoreaccount1',
		"azure.account_key" '$wrong', "azure.endpoint" '$endpoint', "azure.allow_http" 'true');
	SELECT ovra.create_volume('wrongvol', 'wrongkey', 'vol', 'Text');
});
($rc, $out, $err) = $node->psql('postgres', q{SELECT ovra.read_volume_file('wrongvol', 'big')});
like($err, qr/status 403: (AuthorizationFailure|AuthenticationFailed)/, 'a wrong key gives 403');
unlike($err, qr/\Q$wrong\E|d3Jvbmcga2V5/, 'the key is in no text');

# A SAS made by the SDK: it works both ways and shows in no message, stderr line or log line.
my $sas = blob('sas', 'cont');
my ($signature) = $sas =~ /sig=([^&]+)/;
ok(length($signature) > 20, 'the SDK made a SAS');
$node->safe_psql('postgres', qq{
	CREATE SERVER sasloc FOREIGN DATA WRAPPER dravo OPTIONS (url 'az://cont/base/', "azure.account_name" 'devstoreaccount1',
		"azure.sas-token" '?$sas', "azure.endpoint" '$endpoint', "azure.allow_http" 'true');
	SELECT ovra.create_volume('sasvol', 'sasloc', 'vol', 'Text');
});
$node->safe_psql('postgres', q{SELECT ovra.write_volume_data('sasvol', 'by sas', 'sas wrote'::bytea)});
is(blob('hex', 'cont', 'base/vol/by sas'), unpack('H*', 'sas wrote'), 'a write with the SAS arrives');
is($node->safe_psql('postgres', q{SELECT length(ovra.read_volume_file('sasvol', 'big'))}), '41943040', 'a read with the SAS works');
my $all_err = '';
for my $statement (q{SELECT ovra.read_volume_file('sasvol', 'missing')}, q{SELECT ovra.delete_volume_file('sasvol', 'missing')},
	q{SET client_min_messages = debug5; SET log_min_messages = debug5; SELECT count(*) FROM ovra.list_volume_content('sasvol')},
	q{SET ovra.egress_allowlist = '10.0.0.0/8'; SELECT ovra.read_volume_file('sasvol', 'big')})
{
	($rc, $out, $err) = $node->psql('postgres', $statement);
	$all_err .= $err;
}
like($all_err, qr/not found: BlobNotFound/, 'a missing blob through the SAS is reported');
my $sig_plain = $signature;
$sig_plain =~ s/%([0-9A-Fa-f]{2})/chr(hex($1))/ge;
unlike($all_err, qr/\Q$signature\E|\Q$sig_plain\E/, 'the SAS is in no message or stderr line');
# The test cluster logs every statement: the test's own CREATE SERVER text is left out.
my $log = join("\n", grep { !/LOG:  statement:/ && !/^\s/ } split(/\n/, slurp_file($node->logfile)));
unlike($log, qr/\Q$signature\E|\Q$sig_plain\E/, 'the SAS is in no other line of the server log');

# The allow-list names the endpoint's host, and a container-named URL never names the container.
($rc, $out, $err) = $node->psql('postgres', q{SET ovra.egress_allowlist = '10.0.0.0/8'; SELECT ovra.read_volume_file('vol', 'big')});
like($err, qr/Generic egress_denied error: egress to host "127.0.0.1" is not permitted by ovra.egress_allowlist/,
	'an endpoint off the allow-list is refused');
$node->safe_psql('postgres', q{
	CREATE SERVER noendpoint FOREIGN DATA WRAPPER dravo OPTIONS (url 'az://privatecontainer/', "azure.account_name" 'acct',
		"azure.account_key" 'a2V5');
	SELECT ovra.create_volume('noendpointvol', 'noendpoint', 'vol', 'Text');
});
($rc, $out, $err) = $node->psql('postgres', q{SET torvane.egress_allowlist = '127.0.0.1'; SELECT ovra.read_volume_file('noendpointvol', 'f')});
like($err, qr/egress to host "acct.blob.core.windows.net" is not permitted by torvane.egress_allowlist/, 'the account host is checked');

# The server's own identity: refused on a location a plain role owns and from a user mapping; a
# mapping's identity endpoint routes the requests, so the server's options are not lent to it.
$node->safe_psql('postgres', qq{
	CREATE ROLE alice LOGIN;
	GRANT USAGE ON SCHEMA ovra TO alice;
	GRANT EXECUTE ON ALL FUNCTIONS IN SCHEMA ovra TO alice;
	GRANT USAGE ON FOREIGN DATA WRAPPER dravo TO alice;
	CREATE SERVER alices FOREIGN DATA WRAPPER dravo OPTIONS (url 'az://cont/base/', "azure.account_name" 'devstoreaccount1',
		"azure.endpoint" '$endpoint', "azure.allow_http" 'true', "azure.use_azure_cli" 'true');
	ALTER SERVER alices OWNER TO alice;
	SELECT ovra.create_volume('alicevol', 'alices', 'vol', 'Text');
	GRANT SELECT ON alicevol, vol TO alice;
	GRANT USAGE ON FOREIGN SERVER azloc TO alice;
	CREATE USER MAPPING FOR alice SERVER azloc OPTIONS ("azure.msi_endpoint" 'http://127.0.0.1:1/');
});
for my $case (
	[ 'alicevol', q{Generic MicrosoftAzure error: option 'azure_use_azure_cli' is only honoured on a storage location owned by a superuser} ],
	# The endpoint in alice's own mapping sends the requests elsewhere: the location keeps nothing of
	# the server's options (its account and key included), so it has no account to build.
	[ 'vol', q{Generic MicrosoftAzure error: no account: set azure.account_name, or azure_storage_use_emulator for the emulator} ])
{
	my ($volume, $text) = @$case;
	($rc, $out, $err) = $node->psql('postgres', "SET ROLE alice; SELECT ovra.read_volume_file('$volume', 'big')");
	like($err, qr/\Q$text\E/, "$volume as alice: $text");
}

# A cancel during a GET, a listing or the token request of the store's build that the service holds
# returns at once with the cancel's own error; the next call works.
my ($slow, $slow_port) = start_loopback_service(sub { sleep 3600; return (200, '') });
$node->safe_psql('postgres', qq{
	CREATE SERVER slow FOREIGN DATA WRAPPER dravo OPTIONS (url 'az://cont/', "azure.account_name" 'acct',
		"azure.endpoint" 'http://127.0.0.1:$slow_port', "azure.allow_http" 'true', "azure.skip_signature" 'true');
	SELECT ovra.create_volume('slowvol', 'slow', 'v', 'Text');
	CREATE SERVER slowtoken FOREIGN DATA WRAPPER dravo OPTIONS (url 'az://cont/', "azure.account_name" 'acct',
		"azure.endpoint" 'http://127.0.0.1:$slow_port', "azure.allow_http" 'true', "azure.client_id" 'c', "azure.tenant_id" 't',
		"azure.client_secret" 's', "azure.authority_host" 'http://127.0.0.1:$slow_port');
	SELECT ovra.create_volume('slowvol_token', 'slowtoken', 'v', 'Text');
});
for my $case ([ q{SELECT ovra.read_volume_file('slowvol', 'held')}, 'GET' ],
	[ q{SELECT count(*) FROM ovra.list_volume_content('slowvol')}, 'listing' ],
	[ q{SELECT ovra.read_volume_file('slowvol_token', 'held')}, 'token request' ])
{
	my ($statement, $what) = @$case;
	my $session = cancel_midway($node, $statement, '%slowvol%');
	my $result = $session->query(q{SELECT length(ovra.read_volume_file('vol', 'big'))});
	like($session->{stderr}, qr/canceling statement due to user request/, "the held $what ends with the cancel error");
	is($result, '41943040', "the next call after the $what works");
	$session->quit;
}
stop_loopback_service($slow);

# A service that ignores the marker answers every page with the same page and the same next marker:
# the listing ends with an error instead of growing for ever. The statement_timeout only keeps a
# broken build from running forever.
my ($looping, $looping_port) = start_loopback_service(sub {
	return (200, '<EnumerationResults><Blobs><Blob><Name>v/k</Name><Properties><Content-Length>1</Content-Length></Properties>'
		  . '</Blob></Blobs><NextMarker>again</NextMarker></EnumerationResults>');
});
$node->safe_psql('postgres', qq{
	CREATE SERVER looping FOREIGN DATA WRAPPER dravo OPTIONS (url 'az://cont/', "azure.account_name" 'acct',
		"azure.endpoint" 'http://127.0.0.1:$looping_port', "azure.allow_http" 'true', "azure.skip_signature" 'true');
	SELECT ovra.create_volume('loopingvol', 'looping', 'v', 'Text');
});
($rc, $out, $err) = $node->psql('postgres', q{SET statement_timeout = '120s'; SELECT count(*) FROM ovra.list_volume_content('loopingvol')});
like($err, qr/Generic MicrosoftAzure error: Error listing container cont: the service gave the same page marker twice/,
	'a listing whose next marker repeats ends with an error');
stop_loopback_service($looping);

kill 'KILL', $azurite;
waitpid($azurite, 0);
$node->stop;
done_testing();
