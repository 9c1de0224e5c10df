# The Azure token flows from SQL against a loopback fake of the token services and of a Blob service
# that takes their tokens: a client secret and a federated token at the authority host, the managed
# identity endpoint, and the Azure CLI through a fake `az` on the server's PATH. The server's own
# identity is refused on a location that no superuser owns; each token host passes the allow-list.
use strict;
use warnings FATAL => 'all';
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;
use File::Basename qw(dirname);

my $peers = dirname($INC{'OvraCluster.pm'}) . '/../peers';
my $tmp = PostgreSQL::Test::Utils::tempdir();

my $fake = IPC::Run::start([ 'python3', "$peers/azure_token_service.py" ], '>', \my $fake_out, '2>', \my $fake_err);
$fake->pump until $fake_out =~ /^(\d+)\n/;
my $port = $1;
my $base = "http://127.0.0.1:$port";

# A fake Azure CLI that answers only the fixed argument list.
mkdir "$tmp/bin" or die;
open(my $az, '>', "$tmp/bin/az") or die;
print $az "#!/bin/sh\n"
  . "[ \"\$*\" = 'account get-access-token --output json --resource https://storage.azure.com' ] || { echo \"bad args: \$*\" >&2; exit 2; }\n"
  . "echo '{\"accessToken\": \"token-cli\", \"tokenType\": \"Bearer\"}'\n";
close $az;
chmod 0755, "$tmp/bin/az";
append_to_file("$tmp/federated-token", "federated.jwt.value\n");
chmod 0644, "$tmp/federated-token";

$ENV{PATH} = "$tmp/bin:$ENV{PATH}";
my $node = preloaded_cluster('azure_token_flows');

my $common = qq{url 'az://cont/', "azure.account_name" 'acct', "azure.endpoint" '$base', "azure.allow_http" 'true'};
my %flows = (
	secret => qq{"azure.client_id" 'app-id', "azure.tenant_id" 'tenant-1', "azure.authority_host" '$base', "azure.client_secret" 'app-secret'},
	federated => qq{"azure.client_id" 'app-id', "azure.tenant_id" 'tenant-1', "azure.authority_host" '$base', "azure.federated_token_file" '$tmp/federated-token'},
	msi => qq{"azure.msi_endpoint" '$base/msi'},
	cli => qq{"azure.use_azure_cli" 'true'},
	none => '',);
my $sql = "CREATE EXTENSION dravo;\n";
for my $flow (sort keys %flows)
{
	my $options = $flows{$flow} ? "$common, $flows{$flow}" : $common;
	$sql .= "CREATE SERVER ${flow}loc FOREIGN DATA WRAPPER dravo OPTIONS ($options);\n"
	  . "SELECT ovra.create_volume('${flow}vol', '${flow}loc', 'v', 'Text');\n";
}
$node->safe_psql('postgres', $sql);

for my $case ([ 'secret', 'token-secret' ], [ 'federated', 'token-federated' ], [ 'msi', 'token-msi' ], [ 'cli', 'token-cli' ])
{
	my ($flow, $token) = @$case;
	is($node->safe_psql('postgres', "SELECT convert_from(ovra.read_volume_file('${flow}vol', 'f'), 'UTF8')"),
		"read with $token", "$flow: the Blob service takes the fetched token");
}

# Each token host passes the allow-list; the endpoint's host alone is not enough.
$node->safe_psql('postgres', qq{
	ALTER SERVER secretloc OPTIONS (SET "azure.authority_host" 'http://127.0.0.2:$port');
	ALTER SERVER msiloc OPTIONS (SET "azure.msi_endpoint" 'http://127.0.0.2:$port/msi');
});
for my $flow ('secret', 'msi')
{
	my ($rc, $out, $err) = $node->psql('postgres', "SET ovra.egress_allowlist = '127.0.0.1'; SELECT ovra.read_volume_file('${flow}vol', 'f')");
	like($err, qr/egress to host "127.0.0.2" is not permitted by ovra.egress_allowlist/, "$flow: the token host is checked");
}

# A refused client secret: the status, and no secret in the text.
$node->safe_psql('postgres', qq{ALTER SERVER secretloc OPTIONS (SET "azure.authority_host" '$base', SET "azure.client_secret" 'wrong-secret-text')});
my ($rc, $out, $err) = $node->psql('postgres', q{SELECT ovra.read_volume_file('secretvol', 'f')});
like($err, qr/Error fetching a token from the authority host: status 401/, 'a refused client secret gives the status');
unlike($err, qr/wrong-secret-text/, 'the secret is in no text');

# The same flows on servers a plain role owns: the server's identity is refused, nothing is fetched.
$node->safe_psql('postgres', q{
	CREATE ROLE alice LOGIN;
	GRANT USAGE ON SCHEMA ovra TO alice;
	GRANT EXECUTE ON ALL FUNCTIONS IN SCHEMA ovra TO alice;
	ALTER SERVER federatedloc OWNER TO alice;
	ALTER SERVER msiloc OWNER TO alice;
	ALTER SERVER cliloc OWNER TO alice;
	ALTER SERVER noneloc OWNER TO alice;
	GRANT SELECT ON federatedvol, msivol, clivol, nonevol TO alice;
	ALTER SERVER msiloc OPTIONS (SET "azure.msi_endpoint" 'http://127.0.0.1:1/msi');
});
for my $case (
	[ 'federated', q{option 'azure_federated_token_file' is only honoured on a storage location owned by a superuser} ],
	[ 'msi', q{option 'azure_msi_endpoint' is only honoured on a storage location owned by a superuser} ],
	[ 'cli', q{option 'azure_use_azure_cli' is only honoured on a storage location owned by a superuser} ],
	[ 'none', q{no credentials: set azure.account_key, azure.sas_token, azure.token or a client secret, or azure.skip_signature} ])
{
	my ($flow, $text) = @$case;
	($rc, $out, $err) = $node->psql('postgres', "SET ROLE alice; SELECT ovra.read_volume_file('${flow}vol', 'f')");
	like($err, qr/Generic MicrosoftAzure error: \Q$text\E/, "$flow on alice's server: refused");
}
# Nor a superuser's call: whether the server's identity counts is decided by the location's owner.
($rc, $out, $err) = $node->psql('postgres', q{SELECT convert_from(ovra.read_volume_file('clivol', 'f'), 'UTF8')});
like($err, qr/Generic MicrosoftAzure error: option 'azure_use_azure_cli' is only honoured on a storage location owned by a superuser/,
	"a superuser's call does not use the CLI on alice's server");

$fake->kill_kill;
$node->stop;
done_testing();
