# The recording fake service (OVRA_FAKE_SERVICE, test/peers/fake_service.cpp) for TAP tests: started
# on a scenario of routes, with its base URL and the requests it has logged.
package FakeService;
use strict;
use warnings FATAL => 'all';
use Exporter 'import';
use IPC::Run qw(start pump timeout);
use JSON::PP;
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
	# The fake reads its scenario again for every request: each write replaces it whole.
	my $set_routes = sub {
		my ($new) = @_;
		open(my $fh, '>', "$scenario.new") or die;
		print $fh encode_json({ routes => $new });
		close($fh);
		rename("$scenario.new", $scenario) or die;
	};
	$set_routes->($routes);
	my ($in, $out, $err) = ('', '', '');
	my $fake = start [ $ENV{OVRA_FAKE_SERVICE}, $scenario, $log ], \$in, \$out, \$err, timeout(600);
	pump $fake until $out =~ /^(\d+)\n/;
	my $base = "http://127.0.0.1:$1";
	my $seen = 0;
	my $requests = sub {
		open(my $l, '<', $log) or return ();
		my @all = map { decode_json($_) } grep { /\S/ } <$l>;
		close($l);
		my @new = @all[ $seen .. $#all ];
		$seen = @all;
		return @new;
	};
	return ($fake, $base, $requests, $set_routes);
}

1;
