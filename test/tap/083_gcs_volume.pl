# Google Cloud Storage volumes from SQL against our JSON API fake on loopback: writes and reads (40 MB
# both ways), a listing that pages, delete; a bearer token and a service-account key (its JWT checked
# by the fake); who may use which credential; the allow-list on the public host and on
# google_base_url's; no token in any text; and a cancel during a GET that a slow service holds.
use strict;
use warnings FATAL => 'all';
use OvraCluster;
use LoopbackService;
use PostgreSQL::Test::Utils;
use Test::More;
use File::Basename qw(dirname);
use IPC::Run ();

my $peers = dirname($INC{'OvraCluster.pm'}) . '/../peers';
my $tmp = PostgreSQL::Test::Utils::tempdir();
system("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out $tmp/key.pem 2>/dev/null") == 0 or die 'genpkey';
system("openssl pkey -in $tmp/key.pem -pubout -out $tmp/pub.pem 2>/dev/null") == 0 or die 'pkey';

my ($fake_out, $fake_err) = ('', '');
my $fake = IPC::Run::start([ 'python3', "$peers/gcs_fake.py", '--token', 'sql-token-SECRET', '--public-key', "$tmp/pub.pem",
	'--page-size', '3' ], '>', \$fake_out, '2>', \$fake_err);
$fake->pump until $fake_out =~ /^(\d+)\n/;
my $port = $1;
my $base = "http://127.0.0.1:$port";

my $node = preloaded_cluster('gcs_volume');
$node->safe_psql('postgres', qq{
	CREATE EXTENSION dravo;
	CREATE SERVER gcsloc FOREIGN DATA WRAPPER dravo OPTIONS (url 'gs://bkt/base/', google_base_url '$base',
		allow_http 'true', "gcs.oauth2.token" 'sql-token-SECRET');
	SELECT ovra.create_volume('vol', 'gcsloc', 'vol', 'Text');
	SELECT ovra.create_volume('many', 'gcsloc', 'many', 'Text');
});

$node->safe_psql('postgres', q{SELECT ovra.write_volume_data('vol', 'x/hello.bin', '\x00ff68656c6c6f'::bytea)});
is($node->safe_psql('postgres', q{SELECT encode(ovra.read_volume_file('vol', 'x/hello.bin'), 'hex')}), '00ff68656c6c6f',
	'a write reads back');
my $md5 = $node->safe_psql('postgres', q{SELECT md5(repeat('0123456789abcdef', 2621440))});
$node->safe_psql('postgres', q{SELECT ovra.write_volume_data('vol', 'big', convert_to(repeat('0123456789abcdef', 2621440), 'UTF8'))});
is($node->safe_psql('postgres', q{SELECT length(ovra.read_volume_file('vol', 'big')), md5(ovra.read_volume_file('vol', 'big'))}),
	"41943040|$md5", 'a 40 MB object goes and comes back whole');

# Ten files, three a page: four pages.
$node->safe_psql('postgres', "SELECT ovra.write_volume_data('many', 'k' || i, 'z'::bytea) FROM generate_series(0, 9) i");
is($node->safe_psql('postgres', q{SELECT count(*), count(DISTINCT file_name), sum(size) FROM ovra.list_volume_content('many')}),
	'10|10|10', 'the listing pages through every file once');

$node->safe_psql('postgres', q{SELECT ovra.delete_volume_file('vol', 'x/hello.bin')});
my ($rc, $out, $err) = $node->psql('postgres', q{SELECT ovra.read_volume_file('vol', 'x/hello.bin')});
like($err, qr/Object at location base\/vol\/x\/hello.bin not found: No such object/, 'a deleted object is not found');

# A wrong token: the service's 401, the token in no text.
$node->safe_psql('postgres', q{CREATE SERVER wrong FOREIGN DATA WRAPPER dravo OPTIONS (url 'gs://bkt/base/', google_base_url '}
	  . $base . q{', allow_http 'true', "gcs.oauth2.token" 'wrong-token-SECRET'); SELECT ovra.create_volume('wrongvol', 'wrong', 'vol', 'Text')});
($rc, $out, $err) = $node->psql('postgres', q{SELECT ovra.read_volume_file('wrongvol', 'big')});
like($err, qr/status 401: Invalid Credentials/, 'a wrong token gives 401');
unlike($err, qr/SECRET/, 'no token in the text');

# A service-account key given inline (any role may), and as a file (a superuser's server only).
my $pem = slurp_file("$tmp/key.pem");
my $key = qq({"type": "service_account", "client_email": "sql\@test.iam.gserviceaccount.com", "private_key_id": "k1", )
  . qq("token_uri": "$base/token", "private_key": ") . join('\n', split(/\n/, $pem)) . qq(\\n"});
append_to_file("$tmp/sa.json", $key);
chmod 0644, "$tmp/sa.json";
chmod 0755, $tmp;
(my $quoted = $key) =~ s/'/''/g;
$node->safe_psql('postgres', qq{
	CREATE SERVER keyed FOREIGN DATA WRAPPER dravo OPTIONS (url 'gs://bkt/base/', google_base_url '$base', allow_http 'true',
		google_service_account_key '$quoted');
	SELECT ovra.create_volume('keyedvol', 'keyed', 'vol', 'Text');
	CREATE SERVER filed FOREIGN DATA WRAPPER dravo OPTIONS (url 'gs://bkt/base/', google_base_url '$base', allow_http 'true',
		google_application_credentials '$tmp/sa.json');
	SELECT ovra.create_volume('filedvol', 'filed', 'vol', 'Text');
});
is($node->safe_psql('postgres', q{SELECT length(ovra.read_volume_file('keyedvol', 'big'))}), '41943040',
	'a token from the inline key works');
is($node->safe_psql('postgres', q{SELECT length(ovra.read_volume_file('filedvol', 'big'))}), '41943040',
	'a token from the key file works on a superuser\'s server');
my $stats = `python3 -c "import urllib.request; print(urllib.request.urlopen('$base/_stats').read().decode())"`;
like($stats, qr/"jwt_verified": [2-9].*"jwt_rejected": 0/, 'the fake verified each JWT');

# Who may use what: a plain role's server may not name files or fall back to the metadata server.
$node->safe_psql('postgres', qq{
	CREATE ROLE alice LOGIN;
	GRANT USAGE ON SCHEMA ovra TO alice;
	GRANT EXECUTE ON ALL FUNCTIONS IN SCHEMA ovra TO alice;
	GRANT USAGE ON FOREIGN DATA WRAPPER dravo TO alice;
	CREATE SERVER alicefile FOREIGN DATA WRAPPER dravo OPTIONS (url 'gs://bkt/base/', google_base_url '$base', allow_http 'true',
		google_service_account '$tmp/sa.json');
	CREATE SERVER alicenone FOREIGN DATA WRAPPER dravo OPTIONS (url 'gs://bkt/base/', google_base_url '$base', allow_http 'true');
	CREATE SERVER alicekey FOREIGN DATA WRAPPER dravo OPTIONS (url 'gs://bkt/base/', google_base_url '$base', allow_http 'true',
		google_service_account_key '$quoted');
	ALTER SERVER alicefile OWNER TO alice;
	ALTER SERVER alicenone OWNER TO alice;
	ALTER SERVER alicekey OWNER TO alice;
	SELECT ovra.create_volume('alicefilevol', 'alicefile', 'vol', 'Text');
	SELECT ovra.create_volume('alicenonevol', 'alicenone', 'vol', 'Text');
	SELECT ovra.create_volume('alicekeyvol', 'alicekey', 'vol', 'Text');
	GRANT SELECT ON alicefilevol, alicenonevol, alicekeyvol, vol TO alice;
	GRANT USAGE ON FOREIGN SERVER gcsloc TO alice;
	CREATE USER MAPPING FOR alice SERVER gcsloc OPTIONS (application_credentials '$tmp/sa.json');
});
for my $case (
	[ 'alicefilevol', q{Generic GCS error: option 'google_service_account' is only honoured on a storage location owned by a superuser} ],
	[ 'vol', q{Generic GCS error: option 'google_application_credentials' is only honoured on a storage location owned by a superuser} ],
	[ 'alicenonevol', q{Generic GCS error: no credentials: set gcs.oauth2.token or google_service_account_key, or google_skip_signature} ])
{
	my ($volume, $text) = @$case;
	($rc, $out, $err) = $node->psql('postgres', "SET ROLE alice; SELECT ovra.read_volume_file('$volume', 'big')");
	like($err, qr/\Q$text\E/, "$volume as alice: $text");
}
# A plain role's server reaches a loopback service only through an allow-list a superuser set.
is($node->psql('postgres', q{SET ovra.egress_allowlist = 'storage.googleapis.com, 127.0.0.1'; SET ROLE alice;
	SELECT length(ovra.read_volume_file('alicekeyvol', 'big'))}, stdout => \$out), 0,
	'an inline key works on a plain role\'s server');
is($out, '41943040', 'and reads the object');
($rc, $out, $err) = $node->psql('postgres', q{SELECT length(ovra.read_volume_file('alicefilevol', 'big'))});
like($err, qr/Generic GCS error: option 'google_service_account' is only honoured on a storage location owned by a superuser/,
	'a superuser\'s call may not name the key file on a plain role\'s server either: the owner decides');

# The allow-list: the public host is checked, and google_base_url's host as well.
for my $case ([ '127.0.0.1', 'storage.googleapis.com' ], [ 'storage.googleapis.com', '127.0.0.1' ])
{
	my ($list, $host) = @$case;
	($rc, $out, $err) = $node->psql('postgres', "SET ovra.egress_allowlist = '$list'; SELECT ovra.read_volume_file('vol', 'big')");
	like($err, qr/Generic egress_denied error: egress to host "\Q$host\E" is not permitted by ovra.egress_allowlist/,
		"allow-list $list: $host refused");
}
is($node->safe_psql('postgres', q{SET ovra.egress_allowlist = 'storage.googleapis.com, 127.0.0.1'; SELECT length(ovra.read_volume_file('vol', 'big'))}),
	'41943040', 'both hosts listed: the read works');
# The key's token_uri is a host the store reaches: a denied one fails the build.
$node->safe_psql('postgres', "ALTER SERVER keyed OPTIONS (SET google_base_url 'http://localhost:$port')");
($rc, $out, $err) = $node->psql('postgres', q{SET ovra.egress_allowlist = 'storage.googleapis.com, localhost'; SELECT ovra.read_volume_file('keyedvol', 'big')});
like($err, qr/egress to host "127.0.0.1" is not permitted/, 'a denied token_uri host fails');
unlike($err, qr/PRIVATE KEY|SECRET/, 'no key or token in the text');

# A cancel during a GET that the service holds returns at once; the next call works.
my ($slow, $slow_port) = start_loopback_service(sub { sleep 3600; return (200, '') });
$node->safe_psql('postgres', qq{
	CREATE SERVER slow FOREIGN DATA WRAPPER dravo OPTIONS (url 'gs://bkt/', google_base_url 'http://127.0.0.1:$slow_port',
		allow_http 'true', google_skip_signature 'true');
	SELECT ovra.create_volume('slowvol', 'slow', 'v', 'Text');
});
my $session = cancel_midway($node, q{SELECT ovra.read_volume_file('slowvol', 'held')}, '%slowvol%');
my $result = $session->query(q{SELECT length(ovra.read_volume_file('vol', 'big'))});
like($session->{stderr}, qr/canceling statement due to user request/, 'the held GET ends with the cancel error');
is($result, '41943040', 'the next call works');
$session->quit;
stop_loopback_service($slow);

$fake->kill_kill;
$node->stop;
done_testing();
