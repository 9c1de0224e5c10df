# The bucket-region probe from SQL: an unsigned HTTPS HEAD to the bucket's host on the global
# endpoint (here a TLS fake on loopback, trusted through SSL_CERT_FILE), its region used for the
# store, and its failures in the probe's own words.
use strict;
use warnings FATAL => 'all';
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;
use IO::Socket::INET;

my $dir = PostgreSQL::Test::Utils::tempdir;
append_to_file("$dir/ext.cnf", "subjectAltName=DNS:found.localhost,DNS:gone.localhost,DNS:bare.localhost\nbasicConstraints=CA:FALSE\n");
system("cd $dir && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 "
	  . "-subj /CN=ovra-probe-ca 2>/dev/null && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout srv.key "
	  . "-out srv.csr -subj /CN=localhost 2>/dev/null && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
	  . "-out srv.pem -days 2 -extfile ext.cnf 2>/dev/null") == 0
  or die 'openssl could not make the certificates';

my $s = IO::Socket::INET->new(Listen => 1, LocalAddr => '127.0.0.1', LocalPort => 0, Proto => 'tcp') or die "listen: $!";
my $port = $s->sockport;
close $s;
append_to_file("$dir/probe.py", <<"PY");
import http.server, ssl
class H(http.server.BaseHTTPRequestHandler):
    def do_HEAD(self):
        host = self.headers.get('Host', '')
        with open('$dir/seen', 'a') as f:
            f.write(self.command + ' ' + host + ' ' + str('Authorization' in self.headers) + '\\n')
        if host.startswith('gone.'):
            self.send_response(404)
        elif host.startswith('found.'):
            self.send_response(200)
            self.send_header('x-amz-bucket-region', 'eu-north-1')
        else:
            self.send_response(200)
        self.send_header('Content-Length', '0')
        self.end_headers()
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(('127.0.0.1', $port), H)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain('$dir/srv.pem', '$dir/srv.key')
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
PY
my $fake = fork() // die "fork: $!";
if ($fake == 0) { exec('python3', "$dir/probe.py") or die "exec: $!"; }
for (1 .. 200) { last if IO::Socket::INET->new(PeerAddr => "127.0.0.1:$port"); select(undef, undef, undef, 0.05); }

$ENV{OVRA_TEST_S3_GLOBAL_HOST} = "localhost:$port";
$ENV{SSL_CERT_FILE} = "$dir/ca.pem";
my $node = preloaded_cluster('s3_region_probe');
$node->safe_psql('postgres', q{
	CREATE EXTENSION dravo;
	CREATE SERVER found FOREIGN DATA WRAPPER dravo OPTIONS (url 's3://found/base/', "s3.allow-anonymous" 'true');
	CREATE SERVER gone FOREIGN DATA WRAPPER dravo OPTIONS (url 's3://gone/', "s3.allow-anonymous" 'true');
	CREATE SERVER bare FOREIGN DATA WRAPPER dravo OPTIONS (url 's3://bare/', "s3.allow-anonymous" 'true');
	CREATE SERVER untrusted FOREIGN DATA WRAPPER dravo OPTIONS (url 's3://untrusted/', "s3.allow-anonymous" 'true');
	CREATE SERVER withregion FOREIGN DATA WRAPPER dravo OPTIONS (url 's3://gone/', "s3.region" 'eu-west-1', "s3.allow-anonymous" 'true');
	SELECT ovra.create_volume(name, name, 'v', 'Text') FROM unnest(ARRAY['found', 'gone', 'bare', 'untrusted', 'withregion']) AS name;
});

# The allow-list admits the global and bucket hosts but not the regional endpoint, so a build that
# took the detected region stops there, naming it. The certificate does not name the untrusted
# bucket's host: its request fails.
for my $case (
	[ 'found', q{Generic egress_denied error: egress to host "s3.eu-north-1.amazonaws.com" is not permitted by ovra.egress_allowlist} ],
	[ 'gone', q{Generic S3 error: Bucket 'gone' not found} ],
	[ 'bare', q{Generic S3 error: Failed to parse the region for bucket 'bare'} ],
	[ 'untrusted', q{Generic S3 error: Failed to resolve region for bucket 'untrusted'} ],
	[ 'withregion', q{Generic egress_denied error: egress to host "s3.eu-west-1.amazonaws.com" is not permitted by ovra.egress_allowlist} ])
{
	my ($volume, $text) = @$case;
	my ($rc, $out, $err) = $node->psql('postgres',
		"SET ovra.egress_allowlist = 'localhost, .localhost'; SELECT ovra.read_volume_file('$volume', 'f')");
	like($err, qr/\Q$text\E/, "$volume: $text");
}
my $seen = slurp_file("$dir/seen");
is($seen, "HEAD found.localhost:$port False\nHEAD gone.localhost:$port False\nHEAD bare.localhost:$port False\n",
	'one unsigned HEAD per build on the bucket host; none with a region');

# The bucket's host is checked on its own: an exact entry for the global host does not admit it.
my ($rc, $out, $err) = $node->psql('postgres', q{SET ovra.egress_allowlist = 'localhost'; SELECT ovra.read_volume_file('found', 'f')});
like($err, qr/egress to host "found.localhost" is not permitted by ovra.egress_allowlist/, 'the bucket host is checked');

kill 'KILL', $fake;
waitpid($fake, 0);
$node->stop;
done_testing();
