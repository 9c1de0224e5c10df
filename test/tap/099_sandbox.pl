# Outside files parsed in the sandbox process, from SQL as a member of ovra_users: the documents,
# images and model files that once ended every session of the server (a crash or an abort of a C
# library in the backend) or swelled a backend past 2 GB now fail their call with an error value,
# and the server, its checkpointer included, goes on. Cancels of a rendering and a decoding kill the
# sandbox process (a probe's: 110_gguf_probe_cancel.pl); a GGUF file is probed once, its verdict
# kept beside it.
use strict;
use warnings FATAL => 'all';
use IPC::Run qw(start pump timeout);
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $fixtures = "$ENV{OVRA_TEST_OUT}/tap/099_sandbox/fixtures";
system('python3', $ENV{OVRA_HOSTILE_FIXTURES}, $fixtures) == 0 or die 'the hostile fixtures could not be written';
my $ref = "$ENV{OVRA_LOCAL_FIXTURES}/reference";
my $tmp = PostgreSQL::Test::Utils::tempdir;
chmod 0777, $tmp;

# Two hubs: the fixtures' CLIP model, and the damaged GGUF file.
my @hubs;
sub hub {
	my ($tree) = @_;
	my ($in, $out, $err) = ('', '', '');
	my $h = start [ $ENV{OVRA_FIXTURE_HUB}, $tree ], \$in, \$out, \$err, timeout(60);
	pump $h until $out =~ /^(\d+)\n/;
	push @hubs, $h;
	return $1;
}
my $port = hub("$ENV{OVRA_LOCAL_FIXTURES}/hub");
my $hostile_port = hub("$fixtures/hub");

my $node = preloaded_cluster('sandbox', extension => 'ovra', conf => "ovra.egress_allowlist = '127.0.0.1'\n");
$node->stop;
{
	local $ENV{HF_ENDPOINT} = "http://127.0.0.1:$port";
	$node->start;
}
$node->safe_psql('postgres', 'CREATE ROLE member IN ROLE ovra_users; GRANT CREATE ON SCHEMA public TO member');
$node->safe_psql('postgres', "GRANT pg_read_server_files TO member; GRANT EXECUTE ON FUNCTION pg_read_binary_file(text) TO member");
my $checkpointer = $node->safe_psql('postgres', "SELECT pid FROM pg_stat_activity WHERE backend_type = 'checkpointer'");

sub doc { "pg_read_binary_file('$fixtures/$_[0]')" }
sub run {
	my ($sql) = @_;
	my ($ret, $stdout, $stderr) = $node->psql('postgres', "SET ROLE member; $sql");
	return $ret == 0 ? $stdout : "ERROR: " . ($stderr =~ s/^.*?ERROR:  //sr =~ s/\s+$//r);
}

# --- documents ---------------------------------------------------------------------------------------
my $session = $node->background_psql('postgres', on_error_stop => 0);
$session->query_safe('SET ROLE member');
for my $round (1 .. 2) {
	is($session->query_safe("SELECT count(*) FROM ovra.pdf_to_image(" . doc('no_pages.pdf') . ", '{\"dpi\": 10}')"), '0',
		"a document of no pages renders to no rows, round $round");
	is($session->query_safe("SELECT count(*) FROM ovra.parse_pdf(" . doc('no_pages.pdf') . ")"), '0',
		"and reads to no rows, round $round");
}
$session->quit;

like(run("SELECT count(*) FROM ovra.pdf_to_image(" . doc('type3_self.pdf') . ", '{\"dpi\": 72}')"),
	qr/^(1|ERROR: PDF render error: the PDF could not be rendered: the renderer stopped with signal \d+)$/,
	'a Type3 glyph that draws itself');
# Poppler scales this one down line by line: a page, or the memory limit, never a backend of gigabytes.
like(run("SELECT count(*) FROM ovra.pdf_to_image(" . doc('huge_image.pdf') . ", '{\"dpi\": 72}')"),
	qr/^(1|ERROR: PDF render error: the PDF could not be rendered: the renderer exceeded its memory limit of 1 GiB)$/,
	'an image of 30000 x 30000 pixels');
is(run("SELECT count(*) FROM ovra.pdf_to_image(" . doc('many_q.pdf') . ", '{\"dpi\": 72}')"),
	'ERROR: PDF render error: the PDF could not be rendered: the renderer exceeded its memory limit of 1 GiB',
	'three million saved states meet it when rendered');
is(run("SELECT count(*) FROM ovra.parse_pdf(" . doc('many_q.pdf') . ")"),
	'ERROR: PDF reader (poppler) error: the PDF could not be read: the reader exceeded its memory limit of 1 GiB',
	'and when read');
$node->safe_psql('postgres', "ALTER SYSTEM SET ovra.sandbox_memory_limit = '512MB'; SELECT pg_reload_conf()");
is(run("SELECT count(*) FROM ovra.parse_pdf(" . doc('many_q.pdf') . ")"),
	'ERROR: PDF reader (poppler) error: the PDF could not be read: the reader exceeded its memory limit of 512 MiB',
	'the limit is the setting');
$node->safe_psql('postgres', "ALTER SYSTEM RESET ovra.sandbox_memory_limit; SELECT pg_reload_conf()");
is(run("SET ovra.sandbox_memory_limit = '64MB'"), "ERROR: permission denied to set parameter \"ovra.sandbox_memory_limit\"",
	'which only a superuser sets');

# --- cancels -----------------------------------------------------------------------------------------
# The sandbox processes the backend started, by their parent.
sub children_of {
	my ($pid) = @_;
	my @kids;
	opendir(my $d, '/proc') or die $!;
	for my $p (grep { /^\d+$/ } readdir($d)) {
		open(my $f, '<', "/proc/$p/stat") or next;
		my $stat = <$f>;
		push @kids, $p if $stat && $stat =~ /^\d+ \(.*\) \S (\d+) / && $1 == $pid;
	}
	return @kids;
}
sub cancel_case {
	my ($name, $sql, $like) = @_;
	my $s = $node->background_psql('postgres', on_error_stop => 0);
	my $pid = $s->query_safe('SELECT pg_backend_pid()');
	$s->query_safe('SET ROLE member');
	$s->query_until(qr/start/, "\\echo start\n$sql;\n");
	# Wait for its sandbox process, then cancel.
	my $seen = 0;
	for (1 .. 300) {
		if (children_of($pid)) { $seen = 1; last }
		select(undef, undef, undef, 0.05);
	}
	ok($seen, "$name: the sandbox process runs");
	$node->safe_psql('postgres', "SELECT pg_cancel_backend($pid)");
	$s->query("SELECT 1");
	like($s->{stderr}, qr/canceling statement due to user request/, "$name: the cancel ends the call");
	is(scalar(children_of($pid)), 0, "$name: and the sandbox process is gone");
	$s->quit;
}
cancel_case('a rendering', "SELECT count(*) FROM ovra.pdf_to_image(" . doc('fanout.pdf') . ", '{\"dpi\": 72}')");

# --- images -----------------------------------------------------------------------------------------
my $clip = qq('{"model": "ovra-fixtures/clip-vit-b32", "revision": "main", "cache_dir": "$tmp/cache"}');
$node->safe_psql('postgres', "SELECT ovra.create_model('clip', 'clip_local', $clip); GRANT ALL ON ovra.models TO member");
like(run("SELECT array_length(ovra.encode_image('clip', pg_read_binary_file('$ref/clip_b32.jpg')), 1)"), qr/^512$/,
	'an image is encoded');
is(run("SELECT array_length(ovra.encode_image('clip', " . doc('huge.tiff') . "), 1)"),
	'ERROR: the image could not be decoded: the decoder exceeded its memory limit of 1 GiB',
	'a TIFF of 432 MB of pixels in 134 bytes meets the memory limit');
cancel_case('a decoding', "SELECT count(*) FROM (SELECT ovra.encode_image('clip', pg_read_binary_file('$ref/clip_b32.jpg')) FROM generate_series(1, 100000)) s");

# --- model files ------------------------------------------------------------------------------------
# The server is restarted with the other hub (a restart of our own: the checkpointer is compared
# before it and after).
is($node->safe_psql('postgres', "SELECT pid FROM pg_stat_activity WHERE backend_type = 'checkpointer'"),
	$checkpointer, 'the checkpointer was not restarted by the documents and images');
unlike(slurp_file($node->logfile), qr/terminated by signal|was terminated/, 'no server process ended');
$node->stop;
{
	local $ENV{HF_ENDPOINT} = "http://127.0.0.1:$hostile_port";
	local $ENV{TMPDIR} = $tmp;
	$node->start;
}
$checkpointer = $node->safe_psql('postgres', "SELECT pid FROM pg_stat_activity WHERE backend_type = 'checkpointer'");
my $gguf = q('{"model": "ovra-hostile/dup-vocab", "model_file": "dup-vocab.gguf", "revision": "main"}');
my $first = run("SELECT ovra.create_model('dup', 'llamacpp_embeddings', $gguf)");
like($first, qr/^ERROR: .*failed to load model: the probe stopped with signal 6: .*GGML_ASSERT/,
	'a GGUF file whose vocabulary tables disagree fails in the probe, with llama.cpp\'s own line');
my @verdicts = glob("$tmp/.cache/huggingface/hub/*/snapshots/main/dup-vocab.gguf.ovra-probe");
is(scalar @verdicts, 1, 'the verdict is kept beside the file');
is(run("SELECT ovra.create_model('dup', 'llamacpp_embeddings', $gguf)"), $first, 'and read the next time');

# --- the server -------------------------------------------------------------------------------------
is($node->safe_psql('postgres', "SELECT pid FROM pg_stat_activity WHERE backend_type = 'checkpointer'"),
	$checkpointer, 'the checkpointer was not restarted by the model file');
unlike(slurp_file($node->logfile), qr/terminated by signal|was terminated/, 'no server process ended');

$node->stop;
$_->kill_kill for @hubs;
done_testing();
