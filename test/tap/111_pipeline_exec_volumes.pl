# The destination writers into volumes with real peers: a file:// volume and an S3 volume on moto's
# server, read back with boto3 and read_volume_file; the volume's INSERT right. And a step's errors
# taking one statement as pg_stat_statements counts them.
use strict;
use warnings FATAL => 'all';
use OvraCluster;
use MotoServer;
use PostgreSQL::Test::Utils;
use Test::More;
use IO::Socket::INET;

my ($moto, $endpoint) = start_moto();

sub boto3 {
	my ($code) = @_;
	my $script = "import boto3\ns3 = boto3.client('s3', endpoint_url='$endpoint', region_name='us-east-1', "
	  . "aws_access_key_id='test', aws_secret_access_key='test')\n$code\n";
	my ($out, $err);
	IPC::Run::run([ 'python3', '-c', $script ], '>', \$out, '2>', \$err) or die "boto3 failed: $err";
	chomp $out;
	return $out;
}
boto3("s3.create_bucket(Bucket='bucket')");

my $root = PostgreSQL::Test::Utils::tempdir;
mkdir "$root/v" or die;
my $node = preloaded_cluster('pipeline_exec_volumes',
	conf => "dravo.allowed_local_fs_paths = '$root'\nshared_preload_libraries = 'dravo, ovra, pg_stat_statements'\n"
	  . "pg_stat_statements.track = all\n");
$node->safe_psql('postgres', qq{
	CREATE EXTENSION dravo;
	CREATE EXTENSION pg_stat_statements;
	CREATE SERVER disk FOREIGN DATA WRAPPER dravo OPTIONS (url 'file://$root/');
	SELECT ovra.create_volume('localvol', 'disk', 'v', 'Text');
	CREATE SERVER s3loc FOREIGN DATA WRAPPER dravo OPTIONS (url 's3://bucket/base/', "s3.endpoint" '$endpoint',
		"s3.region" 'us-east-1', "s3.access-key-id" 'test', "s3.secret-access-key" 'test');
	SELECT ovra.create_volume('s3vol', 's3loc', 'out', 'Text');
});

for my $volume ('localvol', 's3vol')
{
	my $dest = qq{'{"Volume": {"schema": "public", "volume": "$volume"}}'};
	$node->safe_psql('postgres', qq{
		SELECT ovra_test.upsert_text($dest, 'doc.txt', '{}', 'abc');
		SELECT ovra_test.upsert_bytes($dest, 'raw.bin', '{}', 'abc'::bytea);
		SELECT ovra_test.upsert_bytes($dest, 'a.pdf', '{0}', '\\x89504e47'::bytea);
		SELECT ovra_test.upsert_text($dest, 'reports/q1.pdf', '{3,1}', 'chunk');
	});
	is($node->safe_psql('postgres', qq{SELECT encode(ovra.read_volume_file('$volume', 'doc.txt'), 'hex')}), '6162630a',
		"$volume: text abc is four bytes ending in a line feed");
	is($node->safe_psql('postgres', qq{SELECT encode(ovra.read_volume_file('$volume', 'raw.bin'), 'hex')}), '616263',
		"$volume: bytes abc are three bytes");
	is($node->safe_psql('postgres', qq{SELECT encode(ovra.read_volume_file('$volume', 'a.pdf.part.0'), 'hex')}), '89504e47',
		"$volume: a.pdf with part ids [0] is a.pdf.part.0");
	is($node->safe_psql('postgres', qq{SELECT string_agg(file_name, ',' ORDER BY file_name) FROM ovra.list_volume_content('$volume')}),
		'a.pdf.part.0,doc.txt,raw.bin,reports/q1.pdf.part.3.1', "$volume: one object per item, named by its id");
}
is(slurp_file("$root/v/doc.txt"), "abc\n", 'the local object on disk');
is(boto3("print(s3.get_object(Bucket='bucket', Key='base/out/doc.txt')['Body'].read().hex())"), '6162630a',
	'boto3 reads the text object');
is(boto3("print(s3.get_object(Bucket='bucket', Key='base/out/a.pdf.part.0')['Body'].read().hex())"), '89504e47',
	'boto3 reads the part object');

# A rolled-back batch leaves its objects: volume writes are not transactional.
$node->safe_psql('postgres', q{
	BEGIN;
	SELECT ovra_test.upsert_text('{"Volume": {"schema": "public", "volume": "localvol"}}', 'rolled', '{}', 'stays');
	ROLLBACK;
});
is(slurp_file("$root/v/rolled"), "stays\n", 'an object written by a rolled-back transaction stays');

# The volume's INSERT right decides: SELECT alone is refused before anything is written.
$node->safe_psql('postgres', q{
	CREATE ROLE reader LOGIN;
	GRANT USAGE ON SCHEMA ovra, ovra_test TO reader;
	GRANT SELECT ON localvol TO reader;
	GRANT USAGE ON FOREIGN SERVER disk TO reader;
});
my ($rc, $out, $err) = $node->psql('postgres',
	q{SET ROLE reader; SELECT ovra_test.upsert_text('{"Volume": {"schema": "public", "volume": "localvol"}}', 'denied', '{}', 'x')});
like($err, qr/permission denied for volume public\.localvol/, 'no INSERT on the volume: permission denied');
ok(!-e "$root/v/denied", 'and nothing is written');

# Two item errors and a pipeline error: one INSERT as pg_stat_statements counts them.
$node->safe_psql('postgres', q{
	CREATE TABLE public.pipeline_docs_errors (
	  id BIGSERIAL PRIMARY KEY, source_id TEXT, part_ids BIGINT[], pipeline_step SMALLINT NOT NULL,
	  step_operation ovra.PipelineStepOperation NOT NULL, error_message TEXT NOT NULL,
	  error_category ovra.ErrorBlocking DEFAULT 'PipelinePermanent', failed_at TIMESTAMPTZ DEFAULT NOW(),
	  retry_count INTEGER DEFAULT 0, last_retry_at TIMESTAMPTZ);
	SELECT pg_stat_statements_reset();
	SET ovra.pipeline_error_warnings = off;
	SELECT ovra_test.log_step_errors('{"name": "docs", "source": {"Table": {"schema": "public"}}}', 2::smallint, 'ChunkText',
	  '[{"source_id": "a", "message": "x"}, {"source_id": "b", "part_ids": [1], "message": "y"}, {"message": "z"}]');
});
is($node->safe_psql('postgres', q{SELECT sum(calls), sum(rows) FROM pg_stat_statements WHERE query ILIKE 'INSERT INTO %pipeline_docs_errors%'}),
	'1|3', 'three errors, one statement');
is($node->safe_psql('postgres', q{SELECT count(DISTINCT failed_at) FROM public.pipeline_docs_errors}), '1', 'one failed_at');

stop_moto($moto);
done_testing();
