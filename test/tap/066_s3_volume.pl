# S3 volumes from SQL against moto's server on loopback, with boto3 as the other client of the same
# bucket; a listing that pages; hostile sizes and names; who may use which options; the allow-list;
# a cancel during a GET that a slow service holds, and a time limit; a location's proxy.
use strict;
use warnings FATAL => 'all';
use OvraCluster;
use MotoServer;
use LoopbackService;
use PostgreSQL::Test::Utils;
use Test::More;
use IO::Socket::INET;
use POSIX ();

my ($moto, $endpoint) = start_moto();
my ($port) = $endpoint =~ /:(\d+)$/;

# boto3 on the same bucket: runs `code` with `s3` bound to a client, prints what it prints.
sub boto3 {
	my ($code) = @_;
	my $script = "import boto3, hashlib\ns3 = boto3.client('s3', endpoint_url='$endpoint', region_name='us-east-1', "
	  . "aws_access_key_id='test', aws_secret_access_key='test')\n$code\n";
	my ($out, $err);
	IPC::Run::run([ 'python3', '-c', $script ], '>', \$out, '2>', \$err) or die "boto3 failed: $err";
	chomp $out;
	return $out;
}

boto3("s3.create_bucket(Bucket='bucket')");

my $node = preloaded_cluster('s3_volume');
$node->safe_psql('postgres', qq{
	CREATE EXTENSION dravo;
	CREATE SERVER s3loc FOREIGN DATA WRAPPER dravo OPTIONS (url 's3://bucket/base/', "s3.endpoint" '$endpoint',
		"s3.region" 'us-east-1', "s3.access-key-id" 'test', "s3.secret-access-key" 'test');
	SELECT ovra.create_volume('vol', 's3loc', 'vol', 'Text');
	SELECT ovra.create_volume('spaced', 's3loc', 'a b', 'Text');
	SELECT ovra.create_volume('many', 's3loc', 'many', 'Text');
});

# SQL writes as boto3 reads them, and boto3's writes as SQL reads them.
$node->safe_psql('postgres', q{SELECT ovra.write_volume_data('vol', 'x/hello.bin', '\x00ff68656c6c6f'::bytea)});
is(boto3("print(s3.get_object(Bucket='bucket', Key='base/vol/x/hello.bin')['Body'].read().hex())"), '00ff68656c6c6f',
	'boto3 reads what SQL wrote, under the location and volume path');
boto3("s3.put_object(Bucket='bucket', Key='base/vol/from boto3.txt', Body=b'boto3 wrote')");
is($node->safe_psql('postgres', q{SELECT convert_from(ovra.read_volume_file('vol', 'from boto3.txt'), 'UTF8')}),
	'boto3 wrote', 'SQL reads what boto3 wrote');

# A path piece with a space: encoded in the URL and once more in the key.
$node->safe_psql('postgres', q{SELECT ovra.write_volume_data('spaced', 'f.txt', 'z'::bytea)});
is(boto3("print([o['Key'] for o in s3.list_objects_v2(Bucket='bucket', Prefix='base/a')['Contents']])"),
	"['base/a%2520b/f.txt']", 'a volume path with a space lands at the doubly encoded key');

# 40 MB both ways, byte for byte.
$node->safe_psql('postgres', q{SELECT ovra.write_volume_data('vol', 'big', convert_to(repeat('0123456789abcdef', 2621440), 'UTF8'))});
is(boto3("print(hashlib.md5(s3.get_object(Bucket='bucket', Key='base/vol/big')['Body'].read()).hexdigest())"),
	$node->safe_psql('postgres', q{SELECT md5(repeat('0123456789abcdef', 2621440))}), 'a 40 MB write arrives whole');
is($node->safe_psql('postgres', q{SELECT length(ovra.read_volume_file('vol', 'big')), md5(ovra.read_volume_file('vol', 'big'))}),
	'41943040|' . $node->safe_psql('postgres', q{SELECT md5(repeat('0123456789abcdef', 2621440))}), 'a 40 MB read comes back whole');

# A listing of 2,500 keys pages through (1,000 a page).
boto3("for i in range(2500): s3.put_object(Bucket='bucket', Key=f'base/many/k{i:04d}', Body=b'z')");
is($node->safe_psql('postgres', q{SELECT count(*), count(DISTINCT file_name), min(file_name), max(file_name), sum(size) FROM ovra.list_volume_content('many')}),
	'2500|2500|k0000|k2499|2500', 'the listing gives every key once');

# A deleted object is not found.
$node->safe_psql('postgres', q{SELECT ovra.delete_volume_file('vol', 'x/hello.bin')});
my ($rc, $out, $err) = $node->psql('postgres', q{SELECT ovra.read_volume_file('vol', 'x/hello.bin')});
like($err, qr/Object at location base\/vol\/x\/hello.bin not found: NoSuchKey/, 'a deleted object gives the not-found text');

# The allow-list: the endpoint's host is named; nothing is sent.
($rc, $out, $err) = $node->psql('postgres', q{SET ovra.egress_allowlist = '10.0.0.0/8'; SELECT ovra.read_volume_file('vol', 'big')});
like($err, qr/Generic egress_denied error: egress to host "127.0.0.1" is not permitted by ovra.egress_allowlist/,
	'an endpoint off the allow-list is refused');

# Options that act as the server's own identity: refused on a location that a plain role owns, and
# from a user mapping; no secret in any text.
$node->safe_psql('postgres', qq{
	CREATE ROLE alice LOGIN;
	GRANT USAGE ON SCHEMA ovra TO alice;
	GRANT EXECUTE ON ALL FUNCTIONS IN SCHEMA ovra TO alice;
	GRANT USAGE ON FOREIGN DATA WRAPPER dravo TO alice;
	CREATE SERVER alices FOREIGN DATA WRAPPER dravo OPTIONS (url 's3://bucket/base/', "s3.endpoint" '$endpoint',
		"s3.region" 'us-east-1', "s3.access-key-id" 'test', "s3.secret-access-key" 'test', aws_metadata_endpoint 'http://127.0.0.1:1');
	ALTER SERVER alices OWNER TO alice;
	SELECT ovra.create_volume('alicevol', 'alices', 'vol', 'Text');
	GRANT SELECT ON alicevol, vol TO alice;
	GRANT USAGE ON FOREIGN SERVER s3loc TO alice;
	CREATE USER MAPPING FOR alice SERVER s3loc OPTIONS (role_arn 'arn:aws:iam::1:role/x');
	CREATE SERVER nokeys FOREIGN DATA WRAPPER dravo OPTIONS (url 's3://bucket/base/', "s3.endpoint" '$endpoint', "s3.region" 'us-east-1');
	ALTER SERVER nokeys OWNER TO alice;
	SELECT ovra.create_volume('nokeysvol', 'nokeys', 'vol', 'Text');
	GRANT SELECT ON nokeysvol TO alice;
});
for my $case (
	[ 'alicevol', q{Generic S3 error: option 'aws_metadata_endpoint' is only honoured on a storage location owned by a superuser} ],
	[ 'vol', q{Generic S3 error: option 'aws_role_arn' is only honoured on a storage location owned by a superuser} ],
	[ 'nokeysvol', q{Generic S3 error: no credentials: set s3.access-key-id and s3.secret-access-key, or s3.allow-anonymous} ])
{
	my ($volume, $text) = @$case;
	($rc, $out, $err) = $node->psql('postgres', "SET ROLE alice; SELECT ovra.read_volume_file('$volume', 'big')");
	like($err, qr/\Q$text\E/, "$volume as alice: $text");
}
($rc, $out, $err) = $node->psql('postgres', q{SELECT length(ovra.read_volume_file('alicevol', 'big'))});
like($err, qr/Generic S3 error: option 'aws_metadata_endpoint' is only honoured on a storage location owned by a superuser/,
	"nor for a superuser's call: whether the host's identity counts is decided by the location's owner");

# From a superuser's server: credentials from the instance metadata service (a small fake: the
# session token first) and from a web identity exchanged at moto's STS; a denied STS host fails.
my ($imds, $imds_port) = start_loopback_service(sub {
	my ($path) = @_;
	return (200, 'imds-session-token') if $path eq '/latest/api/token';
	return (200, "the-role\n") if $path eq '/latest/meta-data/iam/security-credentials/';
	return (200, '{"AccessKeyId": "ASIAIMDS", "SecretAccessKey": "imds-secret", "Token": "imds-token"}')
	  if $path eq '/latest/meta-data/iam/security-credentials/the-role';
	return (404, '{}');
});
my $token_file = $node->data_dir . '/web-identity-token';
append_to_file($token_file, "header.payload.signature\n");
$node->safe_psql('postgres', qq{
	CREATE SERVER imds FOREIGN DATA WRAPPER dravo OPTIONS (url 's3://bucket/base/', "s3.endpoint" '$endpoint',
		"s3.region" 'us-east-1', aws_metadata_endpoint 'http://127.0.0.1:$imds_port');
	SELECT ovra.create_volume('imdsvol', 'imds', 'vol', 'Text');
	CREATE SERVER webid FOREIGN DATA WRAPPER dravo OPTIONS (url 's3://bucket/base/', "s3.endpoint" '$endpoint',
		"s3.region" 'us-east-1', web_identity_token_file '$token_file', role_arn 'arn:aws:iam::123456789012:role/r',
		endpoint_url_sts '$endpoint');
	SELECT ovra.create_volume('webidvol', 'webid', 'vol', 'Text');
});
is($node->safe_psql('postgres', q{SELECT length(ovra.read_volume_file('imdsvol', 'big'))}), '41943040',
	'credentials from the instance metadata service');
is($node->safe_psql('postgres', q{SELECT length(ovra.read_volume_file('webidvol', 'big'))}), '41943040',
	'credentials from a web identity at STS');
$node->safe_psql('postgres', "ALTER SERVER webid OPTIONS (SET endpoint_url_sts 'http://127.0.0.2:$port')");
($rc, $out, $err) = $node->psql('postgres', q{SET ovra.egress_allowlist = '127.0.0.1'; SELECT ovra.read_volume_file('webidvol', 'big')});
like($err, qr/egress to host "127.0.0.2" is not permitted by ovra.egress_allowlist/, 'a denied STS host fails the build');
unlike($err, qr/header\.payload|imds-secret/, 'no token or secret in the text');
stop_loopback_service($imds);

# A cancel during a GET or a listing that the service holds returns at once; the next call works.
my ($slow, $slow_port) = start_loopback_service(sub { sleep 3600; return (200, '') });
$node->safe_psql('postgres', qq{
	CREATE SERVER slow FOREIGN DATA WRAPPER dravo OPTIONS (url 's3://bucket/', "s3.endpoint" 'http://127.0.0.1:$slow_port',
		"s3.region" 'us-east-1', "s3.allow-anonymous" 'true');
	SELECT ovra.create_volume('slowvol', 'slow', 'v', 'Text');
});
# The service answers one request at a time and holds the first, so the listing waits as well.
for my $case ([ q{SELECT ovra.read_volume_file('slowvol', 'held')}, 'GET' ],
	[ q{SELECT count(*) FROM ovra.list_volume_content('slowvol')}, 'listing' ])
{
	my ($statement, $what) = @$case;
	my $session = cancel_midway($node, $statement, '%slowvol%');
	my $result = $session->query(q{SELECT length(ovra.read_volume_file('vol', 'big'))});
	like($session->{stderr}, qr/canceling statement due to user request/, "the held $what ends with the cancel error");
	is($result, '41943040', "the next call after the $what works");
	$session->quit;
}

# A location's time limit ends a request that the service holds, with the transport error.
$node->safe_psql('postgres', q{ALTER SERVER slow OPTIONS (ADD timeout '1s')});
($rc, $out, $err) = $node->psql('postgres', q{SELECT ovra.read_volume_file('slowvol', 'held')});
like($err, qr/Generic S3 error: Error performing GET request: /, 'the time limit ends a held GET');
stop_loopback_service($slow);

# The location's proxy carries its requests (this one answers with the URL it was asked for), and a
# proxy outside the allow-list is refused before anything is sent.
my ($proxy, $proxy_port) = start_loopback_service(sub { my ($path) = @_; return (200, $path) });
$node->safe_psql('postgres', qq{
	CREATE SERVER proxied FOREIGN DATA WRAPPER dravo OPTIONS (url 's3://bucket/base/', "s3.endpoint" '$endpoint',
		"s3.region" 'us-east-1', "s3.allow-anonymous" 'true', proxy_url 'http://127.0.0.1:$proxy_port');
	SELECT ovra.create_volume('proxiedvol', 'proxied', 'vol', 'Text');
});
is($node->safe_psql('postgres', q{SELECT convert_from(ovra.read_volume_file('proxiedvol', 'f.txt'), 'UTF8')}),
	"$endpoint/bucket/base/vol/f.txt", 'the proxy is asked for the object');
$node->safe_psql('postgres', q{ALTER SERVER proxied OPTIONS (SET proxy_url 'http://10.1.1.1:3128')});
($rc, $out, $err) = $node->psql('postgres', q{SET ovra.egress_allowlist = '127.0.0.1'; SELECT ovra.read_volume_file('proxiedvol', 'f.txt')});
like($err, qr/Generic egress_denied error: egress to host "10.1.1.1" is not permitted by ovra.egress_allowlist/,
	'a proxy off the allow-list is refused');
stop_loopback_service($proxy);

# A service whose error is 40 MB: the message carries the start of its words, not all of them.
my ($huge, $huge_port) = start_loopback_service(
	sub { return (404, '<Error><Code>NoSuchKey</Code><Message>' . ('m' x (40 * 1024 * 1024)) . '</Message></Error>') });
$node->safe_psql('postgres', qq{
	CREATE SERVER huge FOREIGN DATA WRAPPER dravo OPTIONS (url 's3://bucket/', "s3.endpoint" 'http://127.0.0.1:$huge_port',
		"s3.region" 'us-east-1', "s3.allow-anonymous" 'true');
	SELECT ovra.create_volume('hugevol', 'huge', 'v', 'Text');
});
($rc, $out, $err) = $node->psql('postgres', q{SELECT ovra.read_volume_file('hugevol', 'x')});
like($err, qr/Object at location v\/x not found: NoSuchKey: m+\.\.\./, 'a 40 MB error body is named by its start');
cmp_ok(length($err), '<', 2048, 'and the message stays short');
stop_loopback_service($huge);

# A listing page that never ends (one key's text streamed until the client hangs up) ends the
# listing with the page's bound, not with the server's memory; the statement_timeout only keeps a
# broken build from running forever.
my $endless_socket = IO::Socket::INET->new(Listen => 8, LocalAddr => '127.0.0.1', LocalPort => 0, Proto => 'tcp', ReuseAddr => 1)
  or die "listen: $!";
my $endless_port = $endless_socket->sockport;
my $endless = fork() // die "fork: $!";
if ($endless == 0)
{
	$SIG{PIPE} = 'IGNORE';
	while (my $c = $endless_socket->accept)
	{
		binmode $c;
		while (defined(my $line = <$c>)) { last if $line eq "\r\n"; }
		print $c "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nConnection: close\r\n\r\n"
		  . '<?xml version="1.0" encoding="UTF-8"?><ListBucketResult><IsTruncated>false</IsTruncated><Contents><Key>';
		my $piece = 'k' x 65536;
		1 while print $c $piece;
		close $c;
	}
	POSIX::_exit(0);
}
close $endless_socket;
$node->safe_psql('postgres', qq{
	CREATE SERVER endless FOREIGN DATA WRAPPER dravo OPTIONS (url 's3://bucket/', "s3.endpoint" 'http://127.0.0.1:$endless_port',
		"s3.region" 'us-east-1', "s3.allow-anonymous" 'true');
	SELECT ovra.create_volume('endlessvol', 'endless', 'v', 'Text');
});
($rc, $out, $err) = $node->psql('postgres', q{SET statement_timeout = '300s'; SELECT count(*) FROM ovra.list_volume_content('endlessvol')});
like($err, qr/Generic S3 error: Error listing bucket bucket: a page of the listing exceeds 67108864 bytes/,
	'an endless listing page ends with the page bound');
is($node->safe_psql('postgres', q{SELECT length(ovra.read_volume_file('vol', 'big'))}), '41943040', 'the store works on');
stop_loopback_service($endless);

# A page nested far deeper than a listing is refused (every open element costs the parser dozens of
# times its bytes), not parsed to its end.
my ($deep, $deep_port) =
  start_loopback_service(sub { return (200, '<ListBucketResult>' . ('<a>' x 1000) . ('</a>' x 1000) . '</ListBucketResult>') });
$node->safe_psql('postgres', qq{
	CREATE SERVER deep FOREIGN DATA WRAPPER dravo OPTIONS (url 's3://bucket/', "s3.endpoint" 'http://127.0.0.1:$deep_port',
		"s3.region" 'us-east-1', "s3.allow-anonymous" 'true');
	SELECT ovra.create_volume('deepvol', 'deep', 'v', 'Text');
});
($rc, $out, $err) = $node->psql('postgres', q{SELECT count(*) FROM ovra.list_volume_content('deepvol')});
like($err, qr/Generic S3 error: Error parsing the listing of bucket bucket: elements nested deeper than 32/,
	'a listing nested 1000 deep is refused');
stop_loopback_service($deep);

# A service that ignores the continuation token answers every page with the same page and the same
# next token: the listing ends with an error instead of growing for ever. The statement_timeout
# only keeps a broken build from running forever.
my ($looping, $looping_port) = start_loopback_service(sub {
	return (200, '<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>again</NextContinuationToken>'
		  . '<Contents><Key>v/k</Key><Size>1</Size></Contents></ListBucketResult>');
});
$node->safe_psql('postgres', qq{
	CREATE SERVER looping FOREIGN DATA WRAPPER dravo OPTIONS (url 's3://bucket/', "s3.endpoint" 'http://127.0.0.1:$looping_port',
		"s3.region" 'us-east-1', "s3.allow-anonymous" 'true');
	SELECT ovra.create_volume('loopingvol', 'looping', 'v', 'Text');
});
($rc, $out, $err) = $node->psql('postgres', q{SET statement_timeout = '120s'; SELECT count(*) FROM ovra.list_volume_content('loopingvol')});
like($err, qr/Generic S3 error: Error listing bucket bucket: the service gave the same page token twice/,
	'a listing whose next token repeats ends with an error');
stop_loopback_service($looping);

# An endpoint for S3 alone is the location's endpoint: no region probe at AWS, and its host is the
# one the build checks.
$node->safe_psql('postgres', qq{
	CREATE SERVER s3only FOREIGN DATA WRAPPER dravo OPTIONS (url 's3://bucket/base/', aws_endpoint_url_s3 '$endpoint',
		allow_http 'true', "s3.access-key-id" 'test', "s3.secret-access-key" 'test');
	SELECT ovra.create_volume('s3onlyvol', 's3only', 'vol', 'Text');
});
is($node->safe_psql('postgres', q{SET ovra.egress_allowlist = '127.0.0.1'; SELECT length(ovra.read_volume_file('s3onlyvol', 'big'))}),
	'41943040', 'an endpoint for S3 alone is reached without a region probe at AWS');
($rc, $out, $err) =
  $node->psql('postgres', q{SET ovra.egress_allowlist = 's3.amazonaws.com'; SELECT ovra.read_volume_file('s3onlyvol', 'big')});
like($err, qr/egress to host "127.0.0.1" is not permitted by ovra.egress_allowlist/, 'and its host is the one checked');

stop_moto($moto);
$node->stop;
done_testing();
