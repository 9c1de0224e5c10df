# CLIP from SQL against the fixture hub process, on the ViT-B/32 shapes with random weights: unit
# vectors of 512 floats for texts and images, texts the same alone as in a batch, a 40 MB non-image failing its batch, a cancel midway
# through a batch of images, and the backend going on after each.
use strict;
use warnings FATAL => 'all';
use IPC::Run qw(start pump timeout);
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $tmp = PostgreSQL::Test::Utils::tempdir;
my $ref = "$ENV{OVRA_LOCAL_FIXTURES}/reference";
my ($in, $out, $err) = ('', '', '');
my $hub = start [ $ENV{OVRA_FIXTURE_HUB}, "$ENV{OVRA_LOCAL_FIXTURES}/hub" ], \$in, \$out, \$err, timeout(60);
pump $hub until $out =~ /^(\d+)\n/;
my $port = $1;

my $node = preloaded_cluster('clip', conf => "ovra.egress_allowlist = '127.0.0.1'\n");
$node->stop;
{
	local $ENV{HF_ENDPOINT} = "http://127.0.0.1:$port";
	$node->start;
}

my $options = qq('{"model": "ovra-fixtures/clip-vit-b32", "revision": "main", "cache_dir": "$tmp/cache"}');
my $norms = "jsonb_array_length(v), jsonb_array_length(v->0),
	 (SELECT string_agg(round(sqrt((SELECT sum((x::float8)^2) FROM jsonb_array_elements_text(e) x))::numeric, 4)::text, ',')
	    FROM jsonb_array_elements(v) e)";

my ($ret, $stdout, $stderr) = $node->psql('postgres',
	"SET ovra.download_log_level = 'notice';
	 SELECT $norms FROM ovra_test.model_encode_text('clip_local', $options, ARRAY['a photo of a cat', '']) v");
is($ret, 0, 'the texts are encoded') or diag($stderr);
is($stdout, '2|512|1.0000,1.0000', 'two unit vectors of 512');
like($stderr, qr/NOTICE:  \[clip_local\] loading ovra-fixtures\/clip-vit-b32 \(rev main\) -> /, 'the loading notice');
like($stderr, qr/NOTICE:  \[clip_local\] mmap model\.safetensors/, 'the mmap notice');

# Registered from SQL: texts padded with the end-of-text id to the longest of their batch get the
# vectors they get alone.
$node->safe_psql('postgres', "SELECT ovra.create_model('clip', 'clip_local', $options)");
my ($count, $widths, $apart) = alone_and_in_a_batch($node, 'clip');
is("$count|$widths", '3|t', 'texts of mixed lengths, alone and in a batch');
cmp_ok($apart, '<', 1e-5, 'give the same vectors');

my $images = "ARRAY[pg_read_binary_file('$ref/clip_b32_rgba.png'), pg_read_binary_file('$ref/clip_b32_grey16.png'),
                    pg_read_binary_file('$ref/clip_b32.jpg')]";
($ret, $stdout, $stderr) = $node->psql('postgres',
	"SELECT $norms FROM ovra_test.model_encode_image('clip_local', $options, $images) v");
is($ret, 0, 'the images are encoded') or diag($stderr);
is($stdout, '3|512|1.0000,1.0000,1.0000', 'three unit vectors of 512');

# 40 MB that are no image, after a good one: the batch fails with the decoder's error.
($ret, $stdout, $stderr) = $node->psql('postgres',
	"SELECT ovra_test.model_encode_image('clip_local', $options,
	   ARRAY[pg_read_binary_file('$ref/clip_b32.jpg'), convert_to(repeat('not an image ', 3200000), 'UTF8')])");
isnt($ret, 0, 'a 40 MB non-image fails the batch');
like($stderr, qr/ERROR:  Failed to guess image format/, 'with the image error');

# A long batch of images ends with the server's own cancel.
($ret, $stdout, $stderr) = $node->psql('postgres',
	"SET statement_timeout = '3s';
	 SELECT ovra_test.model_encode_image('clip_local', $options,
	   array_fill(pg_read_binary_file('$ref/clip_b32_rgb.png'), ARRAY[2000]))");
like($stderr, qr/canceling statement due to statement timeout/, 'a cancel stops the batch');

($ret, $stdout, $stderr) = $node->psql('postgres',
	"SELECT jsonb_array_length(ovra_test.model_encode_image('clip_local', $options, $images)),
	        ovra_test.model_encode_image('clip_local', $options, ARRAY[]::bytea[])");
is($stdout, '3|[]', 'the backend still encodes, and an empty batch is an empty list') or diag($stderr);

$node->stop;
$hub->kill_kill;
done_testing();
