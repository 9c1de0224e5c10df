# The recording fake service (OVRA_FAKE_SERVICE, test/peers/fake_service.cpp) for TAP tests: started
# on a scenario of routes, with its base URL and the requests it has logged.
package FakeService;
use strict;
use warnings FATAL => 'all';
use Exporter 'import';
use IPC::Run qw(start pump timeout);
use PeerFiles;
use PostgreSQL::Test::Utils;

our @EXPORT = qw(start_fake_service);

# start_fake_service(\%routes) -> ($handle, $base, $requests, $set_routes): $requests->() gives the
# requests logged since its previous call ({method, path, authorization, body}, in arrival order);
# $set_routes->(\%routes) replaces the routes for the requests after it. Stop the service with
# $handle->kill_kill.
sub start_fake_service {
	my ($routes) = @_;
	my $tmp = PostgreSQL::Test::Utils::tempdir;
	my $log = "$tmp/requests.jsonl";
	my $scenario = "$tmp/scenario.json";
	my $set_routes = scenario_writer($scenario);
	$set_routes->($routes);
	my ($in, $out, $err) = ('', '', '');
	my $fake = start [ $ENV{OVRA_FAKE_SERVICE}, $scenario, $log ], \$in, \$out, \$err, timeout(600);
	pump $fake until $out =~ /^(\d+)\n/;
	my $base = "http://127.0.0.1:$1";
	return ($fake, $base, request_reader($log), $set_routes);
}

1;
