# Where a storage location's requests go and which secret travels with them, from SQL against the
# recording fake service standing in for S3, Azure Blob, Google Cloud Storage and their token hosts:
# a member's own mapping that points the location elsewhere gets none of the server's credentials;
# the server's own identity counts only where the server's owner is a superuser, whoever calls; with no
# allow-list a location a member owns never reaches the server's own networks; and the memory bounds
# of a listing that never ends and of a batch read whose files are larger than listed.
use strict;
use warnings FATAL => 'all';
use FakeService;
use IO::Socket::INET;
use OvraCluster;
use PostgreSQL::Test::Utils;
use POSIX ();
use Test::More;

my $object = '<?xml version="1.0"?><ListBucketResult><IsTruncated>%s</IsTruncated>%s%s</ListBucketResult>';
my $contents = '<Contents><Key>base/v/%s</Key><LastModified>2024-01-01T00:00:00.000Z</LastModified><ETag>"e"</ETag><Size>10</Size></Contents>';
my ($fake, $base, $logged) = start_fake_service({
	# A listing that names a new page every time, one object each.
	'/pages/bucket/' => { text => sprintf($object, 'true', sprintf($contents, 'k{n}'), '<NextContinuationToken>t{n}</NextContinuationToken>') },
	# Two objects listed at 10 bytes, a MiB each when read.
	'/lies/bucket/' => { text => sprintf($object, 'false', sprintf($contents, 'a') . sprintf($contents, 'b'), '') },
	'/lies/bucket/base/v/a' => { text => 'x' x 1024, repeat => 1024 },
	'/lies/bucket/base/v/b' => { text => 'y' x 1024, repeat => 1024 },
	'/server/bucket/base/v/f' => { text => 'from the server' },
});
my $port = ($base =~ /:(\d+)$/)[0];

# A plain-http proxy that records the head of every request it is sent and answers 502.
my $proxy_log = PostgreSQL::Test::Utils::tempdir . '/proxy.log';
my $proxy_socket = IO::Socket::INET->new(Listen => 16, LocalAddr => '127.0.0.1', LocalPort => 0, Proto => 'tcp', ReuseAddr => 1)
  or die "cannot listen: $!";
my $proxy_port = $proxy_socket->sockport;
my $proxy = fork() // die "fork: $!";
if ($proxy == 0)
{
	while (my $c = $proxy_socket->accept)
	{
		my $head = '';
		while (defined(my $line = <$c>)) { $head .= $line; last if $line eq "\r\n"; }
		open(my $log, '>>', $proxy_log) or die;
		print $log $head;
		close($log);
		print $c "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
		close $c;
	}
	POSIX::_exit(0);
}
close($proxy_socket);

$ENV{OVRA_TEST_LISTING_MAX_ENTRIES} = '50';
$ENV{OVRA_TEST_BATCH_READ_BYTES} = '1500000';
my $node = preloaded_cluster('storage_credentials');
my $datadir = $node->data_dir;
my $token_file = PostgreSQL::Test::Utils::tempdir . '/identity-token';
append_to_file($token_file, 'SERVER-IDENTITY-TOKEN');

$node->safe_psql('postgres', qq{
	CREATE EXTENSION dravo;
	CREATE ROLE bob LOGIN IN ROLE ovra_users;
	CREATE ROLE alice LOGIN IN ROLE ovra_users;
	GRANT USAGE ON FOREIGN DATA WRAPPER dravo TO alice;
	-- The superuser's shared locations, each with secrets of its own.
	CREATE SERVER s3_shared FOREIGN DATA WRAPPER dravo OPTIONS (url 's3://bucket/base/', aws_endpoint '$base/server',
		allow_http 'true', aws_region 'us-east-1', aws_access_key_id 'AKIDSERVER', aws_secret_access_key 'server-secret',
		aws_session_token 'SERVER-SESSION-TOKEN');
	CREATE SERVER s3_identity FOREIGN DATA WRAPPER dravo OPTIONS (url 's3://bucket/base/', aws_endpoint '$base/server',
		allow_http 'true', aws_region 'us-east-1', aws_web_identity_token_file '$token_file',
		aws_role_arn 'arn:aws:iam::123456789012:role/r', aws_endpoint_url_sts '$base/server-sts');
	CREATE SERVER az_shared FOREIGN DATA WRAPPER dravo OPTIONS (url 'az://container/base/', "azure.endpoint" '$base',
		allow_http 'true', "azure.account_name" 'acct', "azure.sas_token" 'sv=2020-01-01&sig=SERVER-SAS-SIG');
	CREATE SERVER az_secret FOREIGN DATA WRAPPER dravo OPTIONS (url 'az://container/base/', "azure.endpoint" '$base',
		allow_http 'true', "azure.account_name" 'acct', "azure.tenant_id" 't', "azure.client_id" 'c',
		"azure.client_secret" 'SERVER-CLIENT-SECRET', "azure.authority_host" '$base/server-auth');
	CREATE SERVER gcs_shared FOREIGN DATA WRAPPER dravo OPTIONS (url 'gs://bucket/base/', google_base_url '$base/server-gcs',
		allow_http 'true', "gcs.oauth2.token" 'SERVER-GCS-TOKEN');
	CREATE SERVER s3_pages FOREIGN DATA WRAPPER dravo OPTIONS (url 's3://bucket/base/', aws_endpoint '$base/pages',
		allow_http 'true', aws_region 'us-east-1', aws_skip_signature 'true');
	CREATE SERVER s3_lies FOREIGN DATA WRAPPER dravo OPTIONS (url 's3://bucket/base/', aws_endpoint '$base/lies',
		allow_http 'true', aws_region 'us-east-1', aws_skip_signature 'true');
	-- Alice's own locations, which act as the server's identity.
	CREATE SERVER alice_sts FOREIGN DATA WRAPPER dravo OPTIONS (url 's3://bucket/base/', aws_endpoint '$base/server',
		allow_http 'true', aws_region 'us-east-1', aws_web_identity_token_file '$datadir/postgresql.auto.conf',
		aws_role_arn 'arn:aws:iam::123456789012:role/r', aws_endpoint_url_sts '$base/alice-sts');
	CREATE SERVER alice_federated FOREIGN DATA WRAPPER dravo OPTIONS (url 'az://container/base/', "azure.endpoint" '$base',
		allow_http 'true', "azure.account_name" 'acct', "azure.tenant_id" 't', "azure.client_id" 'c',
		"azure.federated_token_file" '$datadir/postgresql.auto.conf', "azure.authority_host" '$base/alice-auth');
	CREATE SERVER alice_plain FOREIGN DATA WRAPPER dravo OPTIONS (url 's3://bucket/base/', aws_endpoint '$base/server',
		allow_http 'true', aws_region 'us-east-1', aws_access_key_id 'AKIDALICE', aws_secret_access_key 'alice-secret');
	ALTER SERVER alice_sts OWNER TO alice;
	ALTER SERVER alice_federated OWNER TO alice;
	ALTER SERVER alice_plain OWNER TO alice;
});
for my $server (qw(s3_shared s3_identity az_shared az_secret gcs_shared s3_pages s3_lies alice_sts alice_federated alice_plain))
{
	$node->safe_psql('postgres', qq{
		SELECT ovra.create_volume('${server}_vol', '$server', 'v', 'Text');
		GRANT SELECT ON ${server}_vol TO bob, alice;
		GRANT USAGE ON FOREIGN SERVER $server TO bob;
	});
}
$node->safe_psql('postgres', q{ALTER SYSTEM SET ovra.egress_allowlist = '127.0.0.1, storage.googleapis.com'; SELECT pg_reload_conf();});

# Runs $sql as $role (undef: the superuser) on a new connection, on past errors; (stdout, stderr).
sub run
{
	my ($role, $sql) = @_;
	my ($ret, $stdout, $stderr) = $node->psql('postgres', $sql, on_error_stop => 0, extra_params => defined $role ? [ '-U', $role ] : []);
	return ($stdout, $stderr);
}

# Everything the fake received since the last call, one text.
sub received { return join("\n", map { "$_->{method} $_->{target} " . encode_json_headers($_->{headers}) . " $_->{body}" } $logged->()); }
sub encode_json_headers { my ($h) = @_; return join(' ', map { "$_: $h->{$_}" } sort keys %$h); }

# bob's own mapping on $server with $options, a read of the volume through it, and the mapping dropped.
sub read_through_mapping
{
	my ($server, $options) = @_;
	$logged->();
	run('bob', "CREATE USER MAPPING FOR CURRENT_USER SERVER $server OPTIONS ($options)");
	my ($stdout, $stderr) = run('bob', "SELECT ovra.read_volume_file('${server}_vol', 'f')");
	run('bob', "DROP USER MAPPING FOR CURRENT_USER SERVER $server");
	return (received(), $stderr);
}

# --- A member's mapping that points the location elsewhere ----------------------------------------
# Each spelling of S3's endpoint alone: the server's keys and token stay home, so nothing is signed
# and nothing is sent.
for my $key ('"s3.endpoint"', 'aws_endpoint', 'endpoint', 'endpoint_url', 'aws_endpoint_url', 'aws_endpoint_url_s3')
{
	my ($seen, $stderr) = read_through_mapping('s3_shared', "$key '$base/member', allow_http 'true'");
	unlike($seen, qr/SERVER-SESSION-TOKEN|AKIDSERVER/, "S3 $key in a member's mapping: the server's credentials are not sent");
	like($stderr, qr/no credentials|only honoured on a storage location owned by a superuser/,
		"S3 $key: the location has none of its own, and the server's identity is not lent to it") or diag($seen);
}
# With the member's own keys: only those reach the member's endpoint.
my ($seen, $stderr) = read_through_mapping('s3_shared',
	"aws_endpoint '$base/member', allow_http 'true', aws_access_key_id 'AKIDBOB', aws_secret_access_key 'bob-secret'");
like($seen, qr{^GET /member/bucket/base/v/f .*Credential=AKIDBOB/}m, "the member's own key signs the request to its endpoint");
unlike($seen, qr/SERVER-SESSION-TOKEN|AKIDSERVER/, "and no credential of the server's goes with it");
# A proxy: the request it carries is the member's alone.
unlink $proxy_log;
($seen, $stderr) = read_through_mapping('s3_shared',
	"aws_proxy_url 'http://127.0.0.1:$proxy_port', aws_endpoint '$base/member', allow_http 'true', "
	  . "aws_access_key_id 'AKIDBOB', aws_secret_access_key 'bob-secret', aws_region 'us-east-1'");
my $proxied = -e $proxy_log ? slurp_file($proxy_log) : '';
like($proxied, qr/Credential=AKIDBOB/, 'through a proxy of the mapping: the member\'s key');
unlike($proxied, qr/SERVER-SESSION-TOKEN|AKIDSERVER/, 'and nothing of the server\'s');
# The token host: the server's web identity is never exchanged at the member's STS.
($seen, $stderr) = read_through_mapping('s3_identity', "aws_endpoint_url_sts '$base/member-sts'");
unlike($seen, qr/member-sts|SERVER-IDENTITY-TOKEN/, "S3's token host in a member's mapping: the server's identity is not sent");
# Azure's endpoint: the server's SAS stays home.
($seen, $stderr) = read_through_mapping('az_shared',
	"\"azure.endpoint\" 'http://127.0.0.1:$port', \"azure.account_name\" 'acct', allow_http 'true', \"azure.skip_signature\" 'true'");
like($seen, qr{^GET /acct/container/base/v/f}m, "Azure's endpoint in a member's mapping: the request goes there");
unlike($seen, qr/SERVER-SAS-SIG/, 'without the server\'s SAS');
# Azure's authority host: the server's client secret is never posted there.
($seen, $stderr) = read_through_mapping('az_secret', "\"azure.authority_host\" '$base/member-auth'");
unlike($seen, qr/member-auth|SERVER-CLIENT-SECRET/, "Azure's authority host in a member's mapping: the client secret is not sent");
# GCS's base URL: the server's bearer token stays home.
($seen, $stderr) = read_through_mapping('gcs_shared', "google_base_url '$base/member-gcs', allow_http 'true', google_skip_signature 'true'");
like($seen, qr{^GET /member-gcs/storage/v1/b/bucket/o/}m, "GCS's base URL in a member's mapping: the request goes there");
unlike($seen, qr/SERVER-GCS-TOKEN/, 'without the server\'s token');
# Every other key that decides where a store's requests (or its token fetches) go, each alone in a
# member's mapping: nothing of the server's reaches the fake or the proxy, wherever the request went.
my $server_secret = qr/SERVER-SESSION-TOKEN|AKIDSERVER|SERVER-SAS-SIG|SERVER-CLIENT-SECRET|SERVER-GCS-TOKEN|SERVER-IDENTITY-TOKEN/;
my $proxy_option = "'http://127.0.0.1:$proxy_port'";
my %shared = (proxy_url => $proxy_option, proxy_excludes => "'*'", allow_http => "'true'", allow_invalid_certificates => "'true'");
for my $case (
	(map { [ 's3_shared', $_ ] }
		"aws_metadata_endpoint '$base/member-imds'", "aws_container_credentials_full_uri '$base/member-ecs'",
		"aws_container_credentials_relative_uri '/member-ecs'", "aws_region 'us-east-1'", "aws_default_region 'us-east-1'",
		"aws_virtual_hosted_style_request 'true'", "aws_s3_express 'true'", "url 's3://bucket/base/'",
		map { "aws_$_ $shared{$_}" } sort keys %shared),
	[ 's3_identity', "aws_endpoint '$base/member'" ],
	(map { [ 'az_shared', $_ ] }
		"\"azure.account_name\" 'acct'", "\"azure.use_emulator\" 'true'", "\"azure.use_fabric_endpoint\" 'true'",
		"\"azure.msi_endpoint\" '$base/member-msi'", "\"azure.fabric_token_service_url\" '$base/member-fabric'",
		"\"azure.fabric_workload_host\" '127.0.0.1'", "url 'az://container/base/'",
		map { "\"azure.$_\" $shared{$_}" } sort keys %shared),
	[ 'az_secret', "\"azure.endpoint\" '$base/member'" ],
	(map { [ 'gcs_shared', $_ ] } "url 'gs://bucket/base/'", map { "google_$_ $shared{$_}" } sort keys %shared))
{
	my ($server, $options) = @$case;
	unlink $proxy_log;
	($seen, $stderr) = read_through_mapping($server, $options);
	$seen .= -e $proxy_log ? slurp_file($proxy_log) : '';
	unlike($seen, $server_secret, "$server, $options in a member's mapping: no credential of the server's is sent");
}
# The superuser's own use of the shared location still carries its credentials home.
$logged->();
my ($stdout) = run(undef, q{SELECT convert_from(ovra.read_volume_file('s3_shared_vol', 'f'), 'UTF8')});
is($stdout, 'from the server', "the server's own location reads with its keys");
like(received(), qr{^GET /server/bucket/base/v/f .*x-amz-security-token: SERVER-SESSION-TOKEN}m, 'its token goes to its own endpoint');

# --- The server's identity is the server owner's to use ----------------------------------------
for my $case (
	[ 'alice_sts_vol', qr/option '(aws_web_identity_token_file|aws_endpoint_url_sts|aws_role_arn)' is only honoured on a storage location owned by a superuser/ ],
	[ 'alice_federated_vol', qr/option 'azure_federated_token_file' is only honoured on a storage location owned by a superuser/ ])
{
	my ($volume, $text) = @$case;
	$logged->();
	($stdout, $stderr) = run(undef, "SELECT ovra.read_volume_file('$volume', 'f')");
	like($stderr, $text, "a superuser reading $volume is refused its owner's identity options");
	is(received(), '', 'and nothing, the data directory\'s files least of all, is sent');
}

# --- No allow-list: a location a member owns stays off the server's own networks ------------------
$node->safe_psql('postgres', q{ALTER SYSTEM RESET ovra.egress_allowlist; SELECT pg_reload_conf();});
$logged->();
for my $role (undef, 'bob')
{
	($stdout, $stderr) = run($role, q{SELECT ovra.read_volume_file('alice_plain_vol', 'f')});
	like($stderr, qr/egress to address "127\.0\.0\.1" is not permitted: with no egress allow-list set/,
		'a location alice owns may not reach a loopback address, for ' . ($role // 'the superuser'));
}
is(received(), '', 'nothing reached the fake');
($stdout, $stderr) = run('bob', q{SELECT convert_from(ovra.read_volume_file('s3_shared_vol', 'f'), 'UTF8')});
is($stdout, 'from the server', "a superuser's location keeps reaching it") or diag($stderr);
# A member's mapping that points the superuser's location elsewhere makes it the member's choice.
($seen, $stderr) = read_through_mapping('s3_shared',
	"aws_endpoint '$base/member', allow_http 'true', aws_access_key_id 'AKIDBOB', aws_secret_access_key 'bob-secret'");
like($stderr, qr/egress to address "127\.0\.0\.1" is not permitted/, "a member's rerouting mapping may not reach it either");
is($seen, '', 'and sends nothing');
$node->safe_psql('postgres', q{ALTER SYSTEM SET ovra.egress_allowlist = '127.0.0.1, storage.googleapis.com'; SELECT pg_reload_conf();});

# --- Memory ------------------------------------------------------------------------------------
($stdout, $stderr) = run(undef, q{SET statement_timeout = '60s'; SELECT count(*) FROM ovra.list_volume_content('s3_pages_vol')});
like($stderr, qr/the listing passes the limit of 50 entries/, 'a listing that never ends stops at its limit');
($stdout, $stderr) = run(undef, q{SELECT count(*) FROM ovra_test.volume_read_all('public', 's3_lies_vol')});
like($stderr, qr/the files read together hold more than the 1500000 bytes one batch may hold/,
	'files larger than listed stop a batch read at its limit, counted as they arrive');
($stdout, $stderr) = run(undef, q{SELECT count(*) FROM ovra_test.volume_read_batch('public', 's3_lies_vol', ARRAY['a'])});
is($stdout, '1', 'one of them alone fits') or diag($stderr);

kill 'KILL', $proxy;
waitpid($proxy, 0);
$fake->kill_kill;
$node->stop;
done_testing();
