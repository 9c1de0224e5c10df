# PDF page text and page images from SQL on the fixtures of test/peers/pdf_fixtures.py: pages and
# part_id under partial parsing, encrypted and damaged files, the reader's messages beside
# renderings in the same backend, a cancel midway through 40 MB and 200 pages and within one page
# that runs long, the pixel limit without memory growth, where libpdfium.so is looked for on every
# call, and the backend's thread count across renderings.
use strict;
use warnings FATAL => 'all';
use File::Copy qw(copy);
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $fixtures = "$ENV{OVRA_TEST_OUT}/tap/077_pdf/fixtures";
system('python3', $ENV{OVRA_PDF_FIXTURES}, $fixtures) == 0 or die 'the PDF fixtures could not be written';
my $empty = PostgreSQL::Test::Utils::tempdir;

my $node = preloaded_cluster('pdf', extension => 'ovra');
sub doc { "pg_read_binary_file('$fixtures/$_[0]')" }

sub run {
	my ($sql) = @_;
	my ($ret, $stdout, $stderr) = $node->psql('postgres', $sql);
	return $ret == 0 ? $stdout : "ERROR: " . ($stderr =~ s/^.*?ERROR:  //sr =~ s/\s+$//r);
}

# --- text ------------------------------------------------------------------------------------------
is(run("SELECT string_agg(part_id || ':' || split_part(text, E'\\n', 1), '|' ORDER BY part_id) FROM ovra.parse_pdf(" . doc('sentences.pdf') . ")"),
	'0:The quick brown fox jumps over the lazy dog.|1:Sphinx of black quartz, judge my vow.|2:The five boxing wizards jump quickly.',
	'one row per page, part_id from 0');
# Poppler skips the broken page-tree entry, so the third page is the one it cannot create.
is(run("SELECT string_agg(part_id || ':' || btrim(text, E' \\n\\f'), '|' ORDER BY part_id) FROM ovra.parse_pdf(" . doc('broken_page.pdf') . ")"),
	'0:First page|1:Third page', 'partial parsing drops the failed page and part_id closes up');
is(run("SELECT count(*) FROM ovra.parse_pdf(" . doc('broken_page.pdf') . ", '{\"method\": \"Structured\", \"allow_partial_parsing\": false}')"),
	"ERROR: Some pages could not be parsed:\n- 'PDF reader (poppler) error: the page could not be loaded' on pages: [3]",
	'strict parsing lists the failed page');
is(run("SELECT count(*) FROM ovra.parse_pdf(" . doc('encrypted.pdf') . ")"),
	'ERROR: PDF reader (poppler) error: the document is encrypted', 'an encrypted document');
my $truncated = run("SELECT count(*) FROM ovra.parse_pdf(" . doc('truncated.pdf') . ")");
like($truncated, qr/^ERROR: PDF reader \(poppler\) error: \S/, 'truncated bytes');
# The page renderer shares poppler's process-wide settings, which the reader keeps once it has read:
# renderings before and after in the same backend leave the reader naming poppler's own message.
my $mixed = $node->background_psql('postgres', on_error_stop => 0);
for my $round (1 .. 2) {
	$mixed->{stderr} = '';
	is($mixed->query_safe("SELECT count(*) FROM ovra.pdf_to_image(" . doc('letter.pdf') . ", '{\"dpi\": 10}')"), '1', "a rendering, round $round");
	$mixed->query("SELECT count(*) FROM ovra.parse_pdf(" . doc('truncated.pdf') . ")");
	is('ERROR: ' . ($mixed->{stderr} =~ s/^.*?ERROR:  //sr =~ s/\s+$//r), $truncated, "truncated bytes after a rendering, round $round");
}
$mixed->quit;
is(run("SELECT count(*), min(part_id), max(part_id) FROM ovra.parse_pdf(" . doc('long.pdf') . ")"), '200|0|199', '200 pages');

# A cancel lands while 40 MB of pages are read (by the pool's workers, a quarter second at the
# least); the backend goes on.
is(run("SET statement_timeout = '100ms'; SELECT count(*) FROM ovra.parse_pdf(" . doc('big.pdf') . ")"),
	'ERROR: canceling statement due to statement timeout', 'a cancel ends the page loop');
is(run("SELECT count(*) FROM ovra.parse_pdf(" . doc('big.pdf') . ")"), '200', 'the same 40 MB read whole');
# One page whose 2 MB of compressed contents hold half a billion operators: the cancel lands within
# the page, not minutes later once it is read.
is(run("SET statement_timeout = '100ms'; SELECT count(*) FROM ovra.parse_pdf(" . doc('endless_page.pdf') . ")"),
	'ERROR: canceling statement due to statement timeout', 'a cancel ends a page that runs long');

# --- images ----------------------------------------------------------------------------------------
is(run("SET statement_timeout = '500ms'; SELECT count(*) FROM ovra.pdf_to_image(" . doc('long.pdf') . ")"),
	'ERROR: canceling statement due to statement timeout', 'a cancel ends a 200-page rendering');
is(run("SELECT string_agg(part_id::text, ',' ORDER BY part_id) FROM ovra.pdf_to_image(" . doc('long.pdf') . ", '{\"dpi\": 10, \"first_page\": 3, \"last_page\": 5}')"),
	'0,1,2', 'pages 3 to 5');
is(run("SELECT count(*) FROM ovra.pdf_to_image(" . doc('long.pdf') . ", '{\"dpi\": 10, \"first_page\": 3, \"max_pages\": 2}')"),
	'2', 'max_pages from first_page');
is(run("SELECT count(*) FROM ovra.pdf_to_image(" . doc('broken_page.pdf') . ", '{\"dpi\": 10}')"),
	'2', 'the walk ends silently at the page that cannot be loaded');
is(run("SELECT count(*) FROM ovra.pdf_to_image(" . doc('encrypted.pdf') . ")"),
	'ERROR: PDF render error: the document needs a password', 'a document that needs a password');
like(run("SELECT count(*) FROM ovra.pdf_to_image(" . doc('truncated.pdf') . ")"), qr/^ERROR: PDF render error: /,
	'truncated bytes');

# One session: its threads and its peak memory before and after. Neither the renderer nor the
# binding leaves a thread behind; libvips keeps the workers of its PNG encodings for reuse.
my $session = $node->background_psql('postgres', on_error_stop => 0);
my $pid = $session->query_safe('SELECT pg_backend_pid()');
sub threads {
	opendir(my $d, "/proc/$pid/task") or die $!;
	my %names;
	for my $t (grep { /^\d+$/ } readdir($d)) { $names{$t} = slurp_file("/proc/$pid/task/$t/comm") =~ s/\s+$//r }
	return \%names;
}
sub peak_kb { open(my $f, '<', "/proc/$pid/status") or die $!; my ($kb) = map { /^VmHWM:\s+(\d+)/ ? $1 : () } <$f>; return $kb }
my $before = threads();
is($session->query_safe("SELECT count(*) FROM ovra.pdf_to_image(" . doc('sentences.pdf') . ", '{\"dpi\": 150}')"), '3', 'three pages');
# A thread the image library has just started still carries the backend's name until it names
# itself, so the count is read again for a while before it is judged.
sub own_threads {
	my $want = join(',', sort keys %$before);
	my $t;
	for (1 .. 50) {
		$t = threads();
		last if join(',', sort grep { $t->{$_} ne 'libvips worker' } keys %$t) eq $want;
		select(undef, undef, undef, 0.1);
	}
	return [ map { "$_ $t->{$_}" } sort grep { $t->{$_} ne 'libvips worker' } keys %$t ];
}
my $before_named = [ map { "$_ $before->{$_}" } sort keys %$before ];
is_deeply(own_threads(), $before_named, 'a rendering leaves no thread but the image library\'s workers');
for my $round (1 .. 3) {
	$session->query_safe("SELECT count(*) FROM ovra.pdf_to_image(" . doc('form.pdf') . ", '{\"dpi\": 150}')");
	$session->query_safe("SELECT count(*) FROM ovra.pdf_to_image(" . doc('form.pdf') . ", '{\"dpi\": 150, \"format\": {\"type\": \"jpeg\"}}')");
}
is_deeply(own_threads(), $before_named, 'nor do six more');
my $peak = peak_kb();
$session->query('SELECT count(*) FROM ovra.pdf_to_image(' . doc('letter.pdf') . ", '{\"dpi\": 20000}')");
like($session->{stderr}, qr/ERROR:  PDF render error: Rendering error: page 1 would be 170000 x 220000 pixels, over the limit of 268435456 pixels/,
	'dpi 20000 is refused by the pixel limit');
cmp_ok(peak_kb() - $peak, '<', 32 * 1024, 'and nothing large was allocated for it');
$session->quit;

# --- where libpdfium.so is looked for ---------------------------------------------------------------
sub restart_with_dir {
	my ($dir) = @_;
	$node->stop;
	local $ENV{OVRA_PDFIUM_DIR} = $dir;
	$node->start;
}
restart_with_dir($empty);
$session = $node->background_psql('postgres', on_error_stop => 0);
$session->query('SELECT count(*) FROM ovra.pdf_to_image(' . doc('letter.pdf') . ", '{\"dpi\": 10}')");
like($session->{stderr}, qr/ERROR:  An error occurred creating pipeline 'pdf_to_images': .*libpdfium\.so/,
	'a directory without the library, though the installed one exists');
copy($ENV{OVRA_PDFIUM_BUILT}, "$empty/libpdfium.so") or die $!;
$session->{stderr} = '';
is($session->query_safe("SELECT count(*) FROM ovra.pdf_to_image(" . doc('letter.pdf') . ", '{\"dpi\": 10}')"), '1',
	'a library put there later is found by the next call');
$session->quit;

restart_with_dir($ENV{OVRA_PDFIUM_WITHOUT_FFLDRAW});
like(run("SELECT count(*) FROM ovra.pdf_to_image(" . doc('letter.pdf') . ", '{\"dpi\": 10}')"),
	qr/^ERROR: An error occurred creating pipeline 'pdf_to_images': .*FPDF_FFLDraw/, 'a library that lacks a function');

$node->stop;
done_testing();
