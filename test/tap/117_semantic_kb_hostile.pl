# Semantic knowledge bases under hostile sizes and interruptions: a 40 MB table comment crawled and
# a 40 MB Live COMMENT; a refresh over 10^4 relations cancelled by statement_timeout leaves the
# metadata table as it was; the backend killed with kill -9 in the middle of a refresh leaves the
# registry and the metadata as they were before the call.
use strict;
use warnings FATAL => 'all';
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;

my $node = preloaded_cluster('skb_hostile', conf => "restart_after_crash = on\n");

# 40 MB comments.
$node->safe_psql('postgres', q{
	CREATE SCHEMA big;
	CREATE TABLE big.t (x int);
	SELECT format('COMMENT ON TABLE big.t IS %L', repeat('abcdefgh', 5000000)) \gexec
	SELECT ovra.create_semantic_kb('big', 'dummy', ARRAY['big']);
});
is( $node->safe_psql('postgres', q{
		SELECT octet_length(comment), comment_vector IS NOT NULL FROM ovra_internal.schema_metadata_big
		WHERE column_name IS NULL}),
	'40000000|t', 'a 40 MB table comment is crawled whole');
$node->safe_psql('postgres', q{
	CREATE SCHEMA live;
	SELECT ovra.create_semantic_kb('live', 'dummy', ARRAY['live'], 'Live');
	CREATE TABLE live.t (x int);
	SELECT format('COMMENT ON COLUMN live.t.x IS %L', repeat('ijklmnop', 5000000)) \gexec
});
is( $node->safe_psql('postgres', q{
		SELECT octet_length(comment), comment_vector IS NOT NULL FROM ovra_internal.schema_metadata_live
		WHERE column_name = 'x'}),
	'40000000|t', 'a 40 MB Live column comment arrives whole');

# 10^4 relations, added after the knowledge base saw the first one.
$node->safe_psql('postgres', q{
	CREATE SCHEMA many;
	CREATE TABLE many.t0 (a int, b text);
	SELECT ovra.create_semantic_kb('many', 'dummy', ARRAY['many']);
	SELECT format('CREATE TABLE many.t%s (a int, b text)', i) FROM generate_series(1, 9999) i \gexec
});
my $before = 'SELECT (SELECT count(*) FROM ovra_internal.schema_metadata_many) || \'/\' ||'
  . ' (SELECT string_agg(name || \':\' || auto_processing, \',\' ORDER BY name) FROM ovra_internal.semantic_knowledge_bases)';
my $state = $node->safe_psql('postgres', $before);
like($state, qr{^3/}, 'the knowledge base holds the first table');

my ($rc, $stdout, $stderr) = $node->psql('postgres', q{
	SET statement_timeout = '500ms';
	SELECT ovra.refresh_semantic_kb('many');
});
like($stderr, qr/canceling statement due to statement timeout/, 'the refresh is cancelled');
is($node->safe_psql('postgres', $before), $state, 'the cancelled refresh left the metadata as it was');

# The backend killed in the middle of a refresh.
my $session = $node->background_psql('postgres', on_error_stop => 0);
my $pid = $session->query_safe('SELECT pg_backend_pid()');
$session->query_until(qr/start/, "\\echo start\nSELECT ovra.refresh_semantic_kb('many');\n");
$node->poll_query_until('postgres',
	"SELECT state = 'active' AND query LIKE '%refresh_semantic_kb%' FROM pg_stat_activity WHERE pid = $pid")
  or die 'the refresh never ran';
# Well inside the refresh: a crawl of these 10^4 tables takes about a second on an idle machine.
select(undef, undef, undef, 0.25);
expect_kill($pid);
my $log = -s $node->logfile;
kill 'KILL', $pid;
$node->wait_for_log(qr/all server processes terminated; reinitializing/, $log);
eval { $session->quit };
$node->poll_query_until('postgres', 'SELECT true') or die 'the server did not come back';
is($node->safe_psql('postgres', $before), $state, 'after recovery registry and metadata are as before the call');

# And the next refresh works.
$node->safe_psql('postgres', q{SELECT ovra.refresh_semantic_kb('many')});
is($node->safe_psql('postgres', 'SELECT count(*) FROM ovra_internal.schema_metadata_many'), '30000',
	'a full refresh crawls every relation');

$node->stop;
done_testing();
