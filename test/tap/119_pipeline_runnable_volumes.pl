# Volume passes of the pipeline runnable against real peers, a file:// volume with fractional
# mtimes and an S3 volume on moto's server: the ledger's timestamps against what os.stat and boto3
# report, what a second pass selects, retries, a changed object, whitespace and Latin-1 files, and
# the clean-up of removed objects (a knowledge base row of another pipeline stays).
use strict;
use warnings FATAL => 'all';
use OvraCluster;
use MotoServer;
use PostgreSQL::Test::Utils;
use Test::More;
use IO::Socket::INET;

my ($moto, $endpoint) = start_moto();

# The text form of a last-modified time, from nanoseconds since the epoch.
my $python_fmt = <<'PY';
import time
def fmt(ns):
    s, frac = divmod(ns, 10**9)
    base = time.strftime('%Y-%m-%d %H:%M:%S', time.gmtime(s))
    if frac == 0: return base + ' UTC'
    if frac % 10**6 == 0: return base + '.%03d UTC' % (frac // 10**6)
    if frac % 10**3 == 0: return base + '.%06d UTC' % (frac // 10**3)
    return base + '.%09d UTC' % frac
PY

sub python {
	my ($code) = @_;
	my ($out, $err);
	IPC::Run::run([ 'python3', '-c', "$python_fmt\n$code\n" ], '>', \$out, '2>', \$err) or die "python failed: $err";
	chomp $out;
	return $out;
}

sub boto3 {
	my ($code) = @_;
	return python("import boto3\ns3 = boto3.client('s3', endpoint_url='$endpoint', region_name='us-east-1', "
		  . "aws_access_key_id='test', aws_secret_access_key='test')\n$code");
}
boto3("s3.create_bucket(Bucket='bucket')");

my $root = PostgreSQL::Test::Utils::tempdir;
mkdir "$root/files" or die;
my $node = preloaded_cluster('pipeline_runnable_volumes', conf => "dravo.allowed_local_fs_paths = '$root'\n");
$node->safe_psql('postgres', qq{
	CREATE EXTENSION dravo;
	CREATE SERVER disk FOREIGN DATA WRAPPER dravo OPTIONS (url 'file://$root/');
	SELECT ovra.create_volume('files', 'disk', 'files', 'Text');
	CREATE SERVER s3loc FOREIGN DATA WRAPPER dravo OPTIONS (url 's3://bucket/base/', "s3.endpoint" '$endpoint',
		"s3.region" 'us-east-1', "s3.access-key-id" 'test', "s3.secret-access-key" 'test');
	SELECT ovra.create_volume('objects', 's3loc', 'objects', 'Text');
});

my %put = (
	files => sub {
		my ($name, $bytes, $mtime) = @_;
		open(my $fh, '>:raw', "$root/files/$name") or die;
		print $fh $bytes;
		close $fh;
		system('touch', '-d', $mtime, "$root/files/$name") == 0 or die 'touch';
	},
	objects => sub {
		my ($name, $bytes) = @_;
		my $hex = unpack('H*', $bytes);
		boto3("s3.put_object(Bucket='bucket', Key='base/objects/$name', Body=bytes.fromhex('$hex'))");
	});
my %remove = (
	files => sub { unlink "$root/files/$_[0]" or die },
	objects => sub { boto3("s3.delete_object(Bucket='bucket', Key='base/objects/$_[0]')") });
# Every object's last-modified time as the other client reports it: "name=text" lines in name order.
my %listed = (
	files => sub {
		python("import os\nfor n in sorted(os.listdir('$root/files')): print(n + '=' + fmt(os.stat('$root/files/' + n).st_mtime_ns))");
	},
	objects => sub {
		boto3("import calendar\nfor o in sorted(s3.list_objects_v2(Bucket='bucket', Prefix='base/objects/').get('Contents', []), key=lambda o: o['Key']):\n"
			  . "    t = o['LastModified']\n"
			  . "    print(o['Key'][len('base/objects/'):] + '=' + fmt((calendar.timegm(t.utctimetuple()) * 10**6 + t.microsecond) * 1000))");
	});

for my $volume ('files', 'objects')
{
	my $p = "p_$volume";
	$node->safe_psql('postgres', qq{
		SET client_min_messages = warning;
		SELECT ovra.create_pipeline('$p', '$volume', 'ChunkText', auto_processing => 'Disabled', batch_size => 2,
		  step_1_options => '{"desired_length": 50, "intermediate_destination": {"enabled": true}}',
		  step_2 => 'KnowledgeBase', step_2_options => '{"model": "dummy", "data_format": "Text"}');
	});
	my $id = $node->safe_psql('postgres', "SELECT id FROM ovra.pipeline_registry WHERE name = '$p'");
	my $ledger = "public.ovra_pipeline_state_$id";
	my $mid = "public.pipeline_${p}_step_1";
	my $kb = "public.pipeline_$p";
	my $errors = "public.pipeline_${p}_errors";
	my $ledger_lines = sub {
		$node->safe_psql('postgres',
			"SELECT string_agg(source_id || '=' || source_timestamp_processed, E'\\n' ORDER BY source_id COLLATE \"C\") FROM $ledger");
	};
	my $pass = sub { $node->safe_psql('postgres', "SET ovra.pipeline_error_warnings = off; SELECT ovra_test.pipeline_volume_pass('$p')") };

	$put{$volume}->('a.txt', 'alpha beta', '2024-03-01 08:15:02.25');
	$put{$volume}->('b.txt', 'gamma delta', '2024-03-01 08:15:03');
	$put{$volume}->('blank.txt', "  \n\t \n", '2024-03-01 08:15:04.123456789');
	$put{$volume}->('latin.txt', "caf\xe9 cr\xe8me br\xfbl\xe9e", '2024-03-01 08:15:05.123456');

	# The first pass selects every object, in listing batches of two.
	is($pass->(), '2', "$volume: four objects in two listing batches");
	is($ledger_lines->(), $listed{$volume}->(), "$volume: every ledger timestamp is the other client's last-modified time");
	like($ledger_lines->(), qr/a\.txt=\S+ \S+\.\d{3} UTC/, "$volume: fractions are kept") if $volume eq 'files';
	is($node->safe_psql('postgres', "SELECT string_agg(DISTINCT last_seen_in_run::text, ',') FROM $ledger"), '1',
		"$volume: all seen in run 1");
	is($node->safe_psql('postgres', "SELECT string_agg(DISTINCT source_id, ',' ORDER BY source_id) FROM $kb WHERE pipeline_id = $id"),
		'a.txt,b.txt,latin.txt', "$volume: the readable objects are embedded");
	is($node->safe_psql('postgres', "SELECT string_agg(source_id || ': ' || error_message || ' ' || error_category, E'\\n') FROM $errors"),
		'blank.txt: File is empty or contains only whitespace RecordPermanent', "$volume: a whitespace file is an item error");
	is($node->safe_psql('postgres', "SELECT value FROM $mid WHERE source_id = 'latin.txt'"), "caf\xc3\xa9 cr\xc3\xa8me br\xc3\xbbl\xc3\xa9e",
		"$volume: a Latin-1 file is decoded in batches");
	my ($rc, $out, $err) = $node->psql('postgres', "SELECT ovra_test.pipeline_all_values('$p')");
	like($err, qr/ERROR:  invalid utf-8 sequence of 1 bytes from index 3/, "$volume: but fails a whole read as UTF-8");

	# An unchanged second pass selects nothing (a tampered output stays) and records run 2.
	$node->safe_psql('postgres', "UPDATE $mid SET value = 'tampered'");
	is($pass->(), '2', "$volume: second pass");
	is($node->safe_psql('postgres', "SELECT count(*) FILTER (WHERE value = 'tampered') || '/' || count(*) FROM $mid"), '3/3',
		"$volume: nothing was selected");
	is($node->safe_psql('postgres', "SELECT count(*) FROM $errors"), '1', "$volume: the whitespace file was not read again");
	is($node->safe_psql('postgres', "SELECT string_agg(DISTINCT last_seen_in_run::text, ',') FROM $ledger"), '2',
		"$volume: all seen in run 2");

	# A retry flag and a changed object are selected again; the flag is cleared and the new time
	# recorded; an object listed but not selected keeps its row as it was.
	$node->safe_psql('postgres', "UPDATE $ledger SET retry_requested_at = now() WHERE source_id = 'a.txt'");
	sleep 1 if $volume eq 'objects';    # a new LastModified second
	$put{$volume}->('b.txt', 'gamma delta epsilon', '2024-03-02 09:00:00.5');
	my $latin_before = $node->safe_psql('postgres', "SELECT source_timestamp_processed, retry_requested_at FROM $ledger WHERE source_id = 'latin.txt'");
	is($pass->(), '2', "$volume: third pass");
	is($node->safe_psql('postgres', "SELECT string_agg(source_id || '=' || value, ',' ORDER BY source_id) FROM $mid WHERE value <> 'tampered'"),
		'a.txt=alpha beta,b.txt=gamma delta epsilon', "$volume: the flagged and the changed object were processed");
	is($node->safe_psql('postgres', "SELECT count(*) FROM $ledger WHERE retry_requested_at IS NOT NULL"), '0', "$volume: the flag is cleared");
	is($ledger_lines->(), $listed{$volume}->(), "$volume: the changed object's new time is recorded");
	is($node->safe_psql('postgres', "SELECT source_timestamp_processed, retry_requested_at FROM $ledger WHERE source_id = 'latin.txt'"),
		$latin_before, "$volume: an unselected object keeps its row");

	# A removed object loses its ledger, intermediate, error and (this pipeline's) vector rows.
	$node->safe_psql('postgres', qq{
		INSERT INTO $kb (pipeline_id, source_id, part_ids, value) VALUES (-7, 'blank.txt', '{0,0}', '[1,2,3]'), (-7, 'b.txt', '{0,0}', '[1,2,3]');
		INSERT INTO $errors (source_id, pipeline_step, step_operation, error_message) VALUES ('b.txt', 2, 'KnowledgeBase', 'old');
	});
	$remove{$volume}->('b.txt');
	$remove{$volume}->('blank.txt');
	is($pass->(), '1', "$volume: fourth pass");
	is($node->safe_psql('postgres', "SELECT string_agg(source_id, ',' ORDER BY source_id) FROM $ledger"), 'a.txt,latin.txt',
		"$volume: the removed objects' ledger rows are gone");
	is($node->safe_psql('postgres', "SELECT string_agg(DISTINCT source_id, ',' ORDER BY source_id) FROM $mid"), 'a.txt,latin.txt',
		"$volume: and their intermediate rows");
	is($node->safe_psql('postgres', "SELECT count(*) FROM $errors"), '0', "$volume: and their error rows");
	is($node->safe_psql('postgres', "SELECT string_agg(DISTINCT pipeline_id || ':' || source_id, ',' ORDER BY pipeline_id || ':' || source_id) FROM $kb"),
		"-7:b.txt,-7:blank.txt,$id:a.txt,$id:latin.txt", "$volume: and their vectors, other pipelines' rows kept");

	# An empty listing empties the ledger.
	$remove{$volume}->($_) for ('a.txt', 'latin.txt');
	is($pass->(), '0', "$volume: an empty listing");
	is($node->safe_psql('postgres', "SELECT count(*) FROM $ledger") . '/' . $node->safe_psql('postgres', "SELECT count(*) FROM $kb WHERE pipeline_id = $id"),
		'0/0', "$volume: no ledger rows and no vectors left");
	is($node->safe_psql('postgres', "SELECT ovra_test.pipeline_current_run_id('$p')"), '6', "$volume: five passes, run 6");
	next unless $volume eq 'files';

	# A local file whose name is not UTF-8 is left out of the pass, which goes on with the others.
	$put{$volume}->("bad\xffname.txt", 'hidden', '2024-03-01 08:15:02');
	$put{$volume}->('ok.txt', 'fine', '2024-03-01 08:15:02');
	($rc, $out, $err) = $node->psql('postgres', "SELECT ovra_test.pipeline_volume_pass('$p')");
	is($out, '1', 'a name that is not UTF-8 does not fail the pass');
	like($err, qr/WARNING:  Pipeline p_files skips 1 objects whose names are not UTF-8/, 'and is warned about');
	is($node->safe_psql('postgres', "SELECT string_agg(source_id, ',') FROM $ledger"), 'ok.txt', 'the other object is recorded');
}

stop_moto($moto);
done_testing();
