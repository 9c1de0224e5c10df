# ovra.perform_ocr through the model cache, against the dummy provider and a recording fake of a
# PaddleOCR service: rows numbered in the service's order, the option and model errors, an answer
# without a list, an empty list, a cancel; the cache stays usable after each failure.
use strict;
use warnings FATAL => 'all';
use IPC::Run qw(start pump timeout);
use JSON::PP;
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $detections = [ map { { text_prediction => { text => $_, confidence => 0.9 },
	bounding_box => { points => [ { x => 0, y => 0 } ] } } } ('first line', 'second', 'third') ];
my $usage = { images_size_mb => 0.001 };
my $tmp = PostgreSQL::Test::Utils::tempdir;
my $log = "$tmp/requests.jsonl";
open(my $fh, '>', "$tmp/scenario.json") or die;
print $fh encode_json({ routes => {
	'/ocr' => { body => { data => [ { index => 0, text_detections => $detections } ], usage => $usage } },
	'/none' => { body => { data => [], usage => $usage } },
	'/empty' => { body => { data => [ { index => 0, text_detections => [] } ], usage => $usage } },
	'/slow' => { delay_ms => 120000, body => { data => [], usage => $usage } },
	'/v1/embeddings' => { width => 4 },
} });
close($fh);

my ($in, $out, $err) = ('', '', '');
my $fake = start [ $ENV{OVRA_FAKE_SERVICE}, "$tmp/scenario.json", $log ], \$in, \$out, \$err, timeout(600);
pump $fake until $out =~ /^(\d+)\n/;
my $base = "http://127.0.0.1:$1";

sub request_count {
	open(my $l, '<', $log) or return 0;
	my $n = grep { /\S/ } <$l>;
	close($l);
	return $n;
}

my $node = preloaded_cluster('perform_ocr');
$node->safe_psql('postgres', qq{
	CREATE SERVER IF NOT EXISTS nim_paddle_ocr FOREIGN DATA WRAPPER ovra_model_registry;
	CREATE SERVER IF NOT EXISTS dummy FOREIGN DATA WRAPPER ovra_model_registry;
	CREATE SERVER IF NOT EXISTS embeddings FOREIGN DATA WRAPPER ovra_model_registry;
	CREATE FOREIGN TABLE paddle () SERVER nim_paddle_ocr OPTIONS (config '{"url": "$base/ocr"}');
	CREATE FOREIGN TABLE paddle_none () SERVER nim_paddle_ocr OPTIONS (config '{"url": "$base/none"}');
	CREATE FOREIGN TABLE paddle_empty () SERVER nim_paddle_ocr OPTIONS (config '{"url": "$base/empty"}');
	CREATE FOREIGN TABLE paddle_slow () SERVER nim_paddle_ocr OPTIONS (config '{"url": "$base/slow"}');
	CREATE FOREIGN TABLE dum () SERVER dummy OPTIONS (config '{}');
	CREATE FOREIGN TABLE emb () SERVER embeddings OPTIONS (config '{"url": "$base/v1/embeddings"}');
	CREATE FUNCTION png() RETURNS bytea LANGUAGE sql AS
	  \$\$ SELECT decode('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==', 'base64') \$\$;
});

sub rows {
	my ($options) = @_;
	my ($rc, $stdout, $stderr) = $node->psql('postgres',
		"SELECT string_agg(part_id || ':' || text, '|' ORDER BY part_id) FROM ovra.perform_ocr(png(), $options)");
	return $rc == 0 ? $stdout : ($stderr =~ /ERROR:\s+(.*)/)[0];
}

is(rows(q{'{}'}), 'missing field `model`', 'the empty options lack the model');
is(rows(q{ovra.ocr_config('dum')::json}), '0:OCR dummy result...', 'the dummy provider gives its one text');
is(rows(q{ovra.ocr_config('paddle')::json}), '0:first line|1:second|2:third', "the service's texts in its order");
is(request_count(), 1, 'one request per image');

my $before = request_count();
like(rows(q{ovra.ocr_config('emb')::json}), qr/embeddings.*OCR|OCR.*embeddings/, 'an embedding model names the provider and OCR');
is(request_count(), $before, 'and nothing is sent');
is(rows(q{ovra.ocr_config('x')::json}), 'Model not found: x', 'an unregistered model');
is(rows(q{'{"model": "paddle", "x": 1}'}), 'Invalid parameters: unknown field(s) in JSON config: x', 'an unknown key');
like(rows(q{ovra.ocr_config(NULL)::json}), qr/invalid type: null/, 'ocr_config(NULL) builds a document the reader refuses');
is($node->safe_psql('postgres', q{SELECT ovra.ocr_config(NULL), ovra.ocr_config('m')}), '{"model": null}|{"model": "m"}',
	'the builder keeps nulls');

is(rows(q{ovra.ocr_config('paddle_none')::json}), 'No result found', 'an answer without a list');
is(rows(q{ovra.ocr_config('paddle_empty')::json}), '', 'an empty list is no rows');
is(rows(q{ovra.ocr_config('paddle')::json}), '0:first line|1:second|2:third', 'the cache stays usable');

my ($rc, $stdout, $stderr) = $node->psql('postgres',
	"SET statement_timeout = '300ms'; SELECT * FROM ovra.perform_ocr(png(), ovra.ocr_config('paddle_slow')::json)");
like($stderr, qr/canceling statement due to statement timeout/, 'a statement timeout stops a held request');
is(rows(q{ovra.ocr_config('paddle')::json}), '0:first line|1:second|2:third', 'and the next call works');
is($node->safe_psql('postgres', q{SELECT count(*) FROM ovra.perform_ocr(NULL, '{}')}), '0', 'strict');

$node->stop;
$fake->kill_kill;
done_testing();
