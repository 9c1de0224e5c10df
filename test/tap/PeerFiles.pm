# The two files a scripted test peer shares with its test: the scenario it reads again for every
# request, and the log of the requests it has had, one JSON object per line.
package PeerFiles;
use strict;
use warnings FATAL => 'all';
use Exporter 'import';
use JSON::PP;

our @EXPORT = qw(scenario_writer request_reader);

# scenario_writer($path) -> $set_routes: $set_routes->(\%routes) writes {"routes": ...} to $path,
# replacing it whole (by a rename), so the peer never reads half a scenario.
sub scenario_writer {
	my ($path) = @_;
	return sub {
		my ($routes) = @_;
		open(my $fh, '>', "$path.new") or die "cannot write $path.new: $!";
		print $fh encode_json({ routes => $routes });
		close($fh);
		rename("$path.new", $path) or die "cannot rename $path.new: $!";
	};
}

# request_reader($log) -> $requests: $requests->() gives the requests logged since its previous
# call, decoded, in arrival order.
sub request_reader {
	my ($log) = @_;
	my $seen = 0;
	return sub {
		open(my $l, '<', $log) or return ();
		# Only the lines after those already given are decoded: a log with a request of 40 MB in it
		# would take JSON::PP seconds at every call.
		my @all = grep { /\S/ } <$l>;
		close($l);
		my @new = map { decode_json($_) } @all[ $seen .. $#all ];
		$seen = @all;
		return @new;
	};
}

1;
