# Text retrieval over volume sources with real peers: the same encoded text files on a file://
# location and in a bucket of moto's S3 server come back decoded as Python's codecs decode them;
# Image and Pdf volumes give NULL values; a role without SELECT on the volume is refused.
use strict;
use warnings FATAL => 'all';
use File::Basename qw(dirname);
use IO::Socket::INET;
use JSON::PP;
use OvraCluster;
use MotoServer;
use PostgreSQL::Test::Utils;
use Test::More;

my $peers = dirname($INC{'OvraCluster.pm'}) . '/../peers';
my ($moto, $endpoint) = start_moto();

# The encoding fixtures of encoding_vs_codecs.py, written as txt/fNN.txt under the local root and
# put into the bucket under base/txt/, with an image and a PDF beside them; prints
# {file name: [fixture name, hex of the UTF-8 text Python's codecs decode]}.
my $root = PostgreSQL::Test::Utils::tempdir;
my $script = <<"PY";
import json, pathlib, sys
sys.path.insert(0, '$peers')
import boto3
from encoding_vs_codecs import fixtures
s3 = boto3.client('s3', endpoint_url='$endpoint', region_name='us-east-1',
                  aws_access_key_id='test', aws_secret_access_key='test')
s3.create_bucket(Bucket='bucket')
root = pathlib.Path('$root')
expected = {}
files = [('txt/f%02d.txt' % i, data) for i, (name, data, text) in enumerate(fixtures())]
for i, (name, data, text) in enumerate(fixtures()):
    expected['f%02d.txt' % i] = [name, text.encode('utf-8').hex()]
files += [('img/a.png', bytes.fromhex('89504e470d0a1a0a')), ('pdf/a.pdf', b'%PDF-1.4\\n%%EOF\\n')]
for key, data in files:
    (root / key).parent.mkdir(parents=True, exist_ok=True)
    (root / key).write_bytes(data)
    s3.put_object(Bucket='bucket', Key='base/' + key, Body=data)
print(json.dumps(expected))
PY
my ($out, $err);
IPC::Run::run([ 'python3', '-c', $script ], '>', \$out, '2>', \$err) or die "fixtures failed: $err";
my $expected = decode_json($out);
my @files = sort keys %$expected;

my $node = preloaded_cluster('retrieve_text_volumes', conf => "dravo.allowed_local_fs_paths = '$root'\n");
$node->safe_psql('postgres', qq{
	CREATE EXTENSION dravo;
	CREATE SERVER disk FOREIGN DATA WRAPPER dravo OPTIONS (url 'file://$root/');
	CREATE SERVER s3loc FOREIGN DATA WRAPPER dravo OPTIONS (url 's3://bucket/base/', "s3.endpoint" '$endpoint',
		"s3.region" 'us-east-1', "s3.access-key-id" 'test', "s3.secret-access-key" 'test');
	CREATE ROLE reader LOGIN;
	GRANT ovra_users TO reader;
	GRANT USAGE ON FOREIGN SERVER disk, s3loc TO reader;
});

# A knowledge base over each volume, its vectors written by hand: the dummy model embeds "n" to
# [n, n, n], so with L1 the file given vector [i, i, i] is the i-th hit of the query "0".
sub volume_kb {
	my ($name, $server, $dir, $format, @keys) = @_;
	# PDFs are embedded through their parsed text.
	my $kb = "jsonb_build_object('model', 'dummy', 'data_format', '" . ($format eq 'Pdf' ? 'Text' : $format)
	  . "', 'distance_operator', 'L1')";
	my $steps = $format eq 'Pdf'
	  ? "'ParsePdf', step_2 => 'KnowledgeBase', step_2_options => $kb"
	  : "'KnowledgeBase', step_1_options => $kb";
	my $rows = join(', ', map { "('$keys[$_]', '{0}', '[$_,$_,$_]')" } 0 .. $#keys);
	$node->safe_psql('postgres', qq{
		SET client_min_messages = warning;
		SELECT ovra.create_volume('$name', '$server', '$dir', '$format');
		SELECT ovra.create_pipeline('$name', '$name', $steps);
		INSERT INTO public.pipeline_$name (pipeline_id, source_id, part_ids, value)
		SELECT (SELECT id FROM ovra.pipeline_registry WHERE name = '$name'), k, p::bigint[], v::vector
		FROM (VALUES $rows) r(k, p, v);
		GRANT SELECT ON public.pipeline_$name TO reader;
	});
}

for my $loc ([ 'local', 'disk' ], [ 's3', 's3loc' ])
{
	my ($tag, $server) = @$loc;
	volume_kb("${tag}_txt", $server, 'txt', 'Text', @files);
	volume_kb("${tag}_img", $server, 'img', 'Image', 'a.png');
	volume_kb("${tag}_pdf", $server, 'pdf', 'Pdf', 'a.pdf');

	my $got = $node->safe_psql('postgres', qq{
		SELECT key || ' ' || encode(convert_to(value, 'UTF8'), 'hex')
		FROM ovra.retrieve_text('public.pipeline_${tag}_txt', '0', ${\ scalar @files})});
	my %got = map { split / /, $_, 2 } split /\n/, $got;
	is(scalar keys %got, scalar @files, "$tag: a hit for every text file");
	for my $file (@files)
	{
		my ($fixture, $hex) = @{ $expected->{$file} };
		is($got{$file} // 'missing', $hex, "$tag: $fixture decodes as Python's codecs decode it");
	}
	for my $format ('img', 'pdf')
	{
		is($node->safe_psql('postgres', qq{
			SELECT string_agg(key || ' ' || coalesce(value, 'NULL') || ' ' || intermediate_steps::text, ',')
			FROM ovra.retrieve_text('public.pipeline_${tag}_$format', '0')}),
			($format eq 'img' ? 'a.png' : 'a.pdf') . ' NULL []', "$tag: a $format volume gives NULL");
	}

	# SELECT on the vector table alone: the volume's files stay closed.
	my ($rc, $o, $e) = $node->psql('postgres',
		qq{SET ROLE reader; SELECT count(*) FROM ovra.retrieve_text('public.pipeline_${tag}_txt', '0')});
	like($e, qr/permission denied for volume public\.${tag}_txt/, "$tag: a role without SELECT on the volume is refused");
	$node->safe_psql('postgres', "GRANT SELECT ON ${tag}_txt TO reader");
	is($node->safe_psql('postgres',
		qq{SET ROLE reader; SELECT count(value) FROM ovra.retrieve_text('public.pipeline_${tag}_txt', '0', 100)}),
		scalar @files, "$tag: with SELECT on the volume the role reads every file");
}

# A session keeps the definitions it read; another session's change reaches it: a renamed pipeline,
# a key column of another type (the kept comparison as integer would now fail), and within a
# REPEATABLE READ transaction the definition its snapshot sees, the new one after it.
$node->safe_psql('postgres', q{
	SET client_min_messages = warning;
	CREATE TABLE public.notes (id int PRIMARY KEY, body text);
	INSERT INTO public.notes VALUES (1, 'note one');
	SELECT ovra.create_pipeline('notes', 'public.notes', 'KnowledgeBase', 'id', 'body',
		step_1_options => jsonb_build_object('model', 'dummy', 'data_format', 'Text', 'distance_operator', 'L1'));
	INSERT INTO public.pipeline_notes (pipeline_id, source_id, part_ids, value)
	SELECT id, '1', '{0}', '[0,0,0]' FROM ovra.pipeline_registry WHERE name = 'notes';
});
my $kept = $node->background_psql('postgres');
my $hit = q{SELECT key || ' ' || value || ' ' || pipeline_name FROM ovra.retrieve_text('public.pipeline_notes', '0')};
is($kept->query_safe($hit), '1 note one notes', 'a session reads the definition');
$node->safe_psql('postgres', q{UPDATE ovra.pipeline_registry SET name = 'notes_renamed' WHERE name = 'notes'});
is($kept->query_safe($hit), '1 note one notes_renamed', "another session's rename is read by the next call");
$node->safe_psql('postgres', q{ALTER TABLE public.notes ALTER COLUMN id TYPE text});
is($kept->query_safe($hit), '1 note one notes_renamed', "another session's new key type is read by the next call");
$kept->query_safe('BEGIN ISOLATION LEVEL REPEATABLE READ');
is($kept->query_safe($hit), '1 note one notes_renamed', 'a repeatable read transaction reads the definition');
$node->safe_psql('postgres', q{UPDATE ovra.pipeline_registry SET name = 'notes' WHERE name = 'notes_renamed'});
is($kept->query_safe($hit), '1 note one notes_renamed', 'within it, the definition of its snapshot');
$kept->query_safe('COMMIT');
is($kept->query_safe($hit), '1 note one notes', 'after it, the definition as it now stands');
$kept->quit;

stop_moto($moto);
done_testing();
