# Semantic search over knowledge bases embedded by the fake service's "words" route (hashed bag of
# words, unit length), so that rankings read by eye: what ranks first, listings, limits, filters,
# merged definitions, counts, refused arguments and rights. Then, on a knowledge base of 11,000
# rows, the search functions against the same statements written by hand over the metadata table
# with the query vector fetched from the service, and a slow service stopped by statement_timeout.
use strict;
use warnings FATAL => 'all';
use FakeService;
use HTTP::Tiny;
use JSON::PP;
use OvraCluster;
use PostgreSQL::Test::Utils;
use Test::More;
use Time::HiRes qw(time);

my $node = preloaded_cluster('skb_search', conf => "ovra.egress_allowlist = '127.0.0.1'\n");
my $width = 256;
my ($fake, $base, $requests, $set_routes) =
  start_fake_service({ '/v1/embeddings' => { width => $width, words => JSON::PP::true } });
$node->safe_psql('postgres', qq{
	CREATE SERVER IF NOT EXISTS embeddings FOREIGN DATA WRAPPER ovra_model_registry;
	CREATE FOREIGN TABLE public.words () SERVER embeddings
	  OPTIONS (config '{"url": "$base/v1/embeddings", "model": "words"}');
	CREATE SCHEMA sales;
	CREATE TABLE sales.products (id int PRIMARY KEY, price numeric(10,2) DEFAULT 0.00, label text NOT NULL);
	CREATE TABLE sales.customers (id int, email text, city text);
	CREATE VIEW sales.cities AS SELECT DISTINCT city FROM sales.customers;
	COMMENT ON TABLE sales.products IS 'what we sell';
	COMMENT ON COLUMN sales.products.price IS 'unit price of a product';
	COMMENT ON COLUMN sales.customers.email IS 'where we write to';
	SELECT ovra.create_semantic_kb('k', 'words', ARRAY['sales']);
});
my $q = sub { $node->safe_psql('postgres', $_[0]) };
my $error = sub {
	my ($rc, $out, $err) = $node->psql('postgres', $_[0]);
	$err =~ s/^.*?ERROR:\s*//s;
	$err =~ s/\n.*//s;
	return $err;
};

is($q->(q{SELECT schema_name || '.' || relation_name || '.' || column_name FROM ovra.get_metadata('k', 'price') LIMIT 1}),
	'sales.products.price', "'price' ranks sales.products.price first");
is($q->(q{SELECT relation_name || '.' || coalesce(column_name, '-') || ' ' || entity_type
		FROM ovra.search_by_comment('k', 'where do we write') LIMIT 1}),
	'customers.email Column', 'search_by_comment ranks by the comment');
is($q->(q{SELECT count(*) FROM ovra.search_by_comment('k', 'anything', top_k => 100)}), '3',
	'search_by_comment sees only the rows with a comment');
is($q->(q{SELECT count(*) FROM ovra.get_metadata('k', 'price', top_k => 100)}),
	$q->(q{SELECT count(*) FROM ovra_internal.schema_metadata_k}), 'an object with a comment comes back once');

# Listings: no model call, similarity 1, the relation's own row after its columns.
$requests->();
is($q->(q{SELECT string_agg(coalesce(column_name, '-') || ':' || similarity, ' ')
		FROM ovra.get_metadata('k', NULL, top_k => 100) WHERE relation_name = 'products'}),
	'id:1 label:1 price:1 -:1', 'in a listing the relation row follows its column rows');
is($q->(q{SELECT string_agg(definition, ' | ') FROM ovra.get_column_definitions('k', NULL, top_k => 3, "offset" => 1)}),
	'sales.cities view | sales.customers.city city text | sales.customers.email email text',
	'get_column_definitions lists with top_k and offset');
is($q->(q{SELECT string_agg(relation_name || ' ' || entity_type, ', ') FROM ovra.get_entity_definitions('k', NULL)}),
	'cities View, customers Table, products Table', 'get_entity_definitions lists tables and views');
is(scalar(grep { $_->{path} eq '/v1/embeddings' } $requests->()), 0, 'listings call no model');

# min_similarity is inclusive; offsets.
my $top = $q->(q{SELECT similarity FROM ovra.get_metadata('k', 'price') LIMIT 1});
is($q->(qq{SELECT count(*) FROM ovra.get_metadata('k', 'price', min_similarity => $top)}), '1',
	'min_similarity equal to the best similarity keeps that row');
is($q->(qq{SELECT count(*) FROM ovra.get_metadata('k', 'price', min_similarity => $top + 1e-9)}), '0',
	'and just above it keeps none');
is($q->(q{SELECT count(*) FROM ovra.get_metadata('k', 'price', "offset" => 100000)}), '0', 'an offset beyond the end');
like($error->(q{SELECT * FROM ovra.get_metadata('k', 'price', "offset" => -1)}), qr/OFFSET must not be negative/,
	'a negative offset is the server\'s error');

# Entity filters.
is($q->(q{SELECT string_agg(DISTINCT entity_type, ',') FROM ovra.get_entity_definitions('k', 'price', top_k => 100)}),
	'Table,View', 'the default filter keeps tables and views');
is($q->(q{SELECT count(*) FROM ovra.get_entity_definitions('k', 'price', entity_types => ARRAY['Column'], top_k => 100)}),
	'7', 'Column selects the column rows');
is($q->(q{SELECT count(*) FROM ovra.get_entity_definitions('k', 'price', entity_types => ARRAY['table'])}), '0',
	'a label in the wrong case matches nothing');
is($q->(q{SELECT count(*) FROM ovra.get_entity_definitions('k', 'price', entity_types => '{}')}), '0',
	'an empty filter gives no rows');
is($q->(q{SELECT count(*) FROM ovra.get_entity_definitions('k', NULL, entity_types => ARRAY['Column'], top_k => 100)}),
	'7', 'and the listing filters the same way');

# Two rows of one definition text: get_metadata keeps both (their comments differ), get_column_definitions
# merges them.
$q->(q{INSERT INTO ovra_internal.schema_metadata_k
	SELECT schema_name, relation_name, column_name, entity_type, definition, 'another comment', definition_vector, NULL
	FROM ovra_internal.schema_metadata_k WHERE column_name = 'price'});
is($q->(q{SELECT count(*) FROM ovra.get_metadata('k', 'price numeric') WHERE column_name = 'price'}), '2',
	'get_metadata returns both rows');
is($q->(q{SELECT count(*) FROM ovra.get_column_definitions('k', 'price numeric', top_k => 100)
		WHERE definition LIKE 'sales.products.price %'}), '1', 'get_column_definitions merges equal definitions');
$q->(q{DELETE FROM ovra_internal.schema_metadata_k WHERE comment = 'another comment'});

# The empty text ranks with the zero vector: every similarity NaN.
is($q->(q{SELECT count(*) FILTER (WHERE similarity = 'NaN') || '/' || count(*)
		FROM ovra.get_metadata('k', '', min_similarity => 0.99, top_k => 100)}),
	'10/10', 'an empty query text gives NaN similarities, which pass any min_similarity');

# Counts, with events pending whatever the mode.
$q->(q{INSERT INTO ovra_internal.semantic_kb_state (kb_name, schema_name, relation_name, event_type)
	VALUES ('k', 'sales', 'x', 'DROP'), ('k', 'sales', 'y', 'DROP'), ('other', 'sales', 'x', 'DROP')});
is($q->(q{SELECT total || ' ' || tables || ' ' || views || ' ' || columns || ' ' || pending FROM ovra.semantic_kb_stats('k')}),
	'10 2 1 7 2', 'stats count rows by kind and the pending events');
$q->(q{DELETE FROM ovra_internal.semantic_kb_state});

# Refused arguments, each before anything is read.
my %refused = (
	q{SELECT * FROM ovra.get_metadata('nope', 'x', top_k => 0)} =>
	  'Invalid parameters: top_k (the number of results to return) must be at least 1, got 0. Pass a positive integer, e.g. top_k => 5.',
	q{SELECT * FROM ovra.get_entity_definitions('nope', NULL, top_k => -3)} =>
	  'Invalid parameters: top_k (the number of results to return) must be at least 1, got -3. Pass a positive integer, e.g. top_k => 5.',
	q{SELECT * FROM ovra.get_metadata('nope', 'x')} => q{Semantic knowledge base 'nope' not found},
	q{SELECT * FROM ovra.get_column_definitions(NULL, 'x')} => 'argument "kb_name" must not be null',
	q{SELECT * FROM ovra.search_by_comment('k', NULL)} => 'argument "query_text" must not be null',
	q{SELECT * FROM ovra.get_metadata('k', 'x', top_k => NULL)} => 'argument "top_k" must not be null',
	q{SELECT * FROM ovra.search_by_comment('k', 'x', "offset" => NULL)} => 'argument "offset" must not be null',
	q{SELECT * FROM ovra.get_entity_definitions('k', 'x', entity_types => NULL)} =>
	  'argument "entity_types" must not be null',
	q{SELECT * FROM ovra.semantic_kb_stats('nope')} => 'relation "ovra_internal.schema_metadata_nope" does not exist',
);
$requests->();
for my $sql (sort keys %refused) {
	is($error->($sql), $refused{$sql}, "refused: $sql");
}
is(scalar(grep { $_->{path} eq '/v1/embeddings' } $requests->()), 0, 'no refused call reached the model');

# A member has no rights on knowledge bases.
$q->(q{CREATE ROLE skb_reader LOGIN IN ROLE ovra_users});
my ($rc, $out, $err) = $node->psql('postgres', q{SELECT * FROM ovra.get_metadata('k', 'price')},
	extra_params => [ '-U', 'skb_reader' ]);
like($err, qr/permission denied for (table|schema)/, "a member's get_metadata is refused");

# 11,000 rows: 1,000 tables of ten columns named from a small vocabulary, a tenth commented.
my @vocabulary = qw(price amount customer order invoice date name email address city country product
  quantity discount tax total status created updated shipping payment method currency region store
  supplier stock warehouse account balance);
my $seed = 7;
my $next = sub { $seed = ($seed * 1103515245 + 12345) % 2147483648; return $seed };
my $word = sub { $vocabulary[ $next->() % @vocabulary ] };
my $ddl = "CREATE SCHEMA big;\n";
for my $t (1 .. 1000) {
	my $name = sprintf('t%04d_%s', $t, $word->());
	my @columns = map { sprintf('c%d_%s_%s int', $_, $word->(), $word->()) } 1 .. 10;
	$ddl .= "CREATE TABLE big.$name (" . join(', ', @columns) . ");\n";
	next unless $t % 10 == 0;
	my ($first) = split / /, $columns[0];
	$ddl .= sprintf("COMMENT ON TABLE big.%s IS '%s %s %s';\n", $name, $word->(), $word->(), $word->());
	$ddl .= sprintf("COMMENT ON COLUMN big.%s.%s IS '%s %s';\n", $name, $first, $word->(), $word->());
}
$q->($ddl);
$q->(q{SELECT ovra.create_semantic_kb('big', 'words', ARRAY['big'])});
is($q->(q{SELECT count(*) FROM ovra_internal.schema_metadata_big}), '11000', 'the large knowledge base holds 11,000 rows');
is($q->(q{SELECT count(*) FROM ovra.get_metadata('big', 'price', top_k => 1000000)}), '11000',
	'top_k => 1000000 returns every row');

my $http = HTTP::Tiny->new(timeout => 60);
my $fetch_vector = sub {
	my ($text) = @_;
	my $answer = $http->post("$base/v1/embeddings", { content => encode_json({ input => [$text], model => 'words' }),
		headers => { 'Content-Type' => 'application/json' } });
	die "POST: $answer->{status}" unless $answer->{success};
	return '[' . join(',', @{ decode_json($answer->{content})->{data}[0]{embedding} }) . ']';
};
my $vector_schema = $q->(q{SELECT n.nspname FROM pg_extension e JOIN pg_namespace n ON n.oid = e.extnamespace
	WHERE e.extname = 'vector'});
my $top_k = 50;
# Rows as "key|similarity"; groups of equal similarity compared as sets, the last (cut by the limit)
# as a subset of the hand-written statement's rows of that similarity (it returns every row).
my $compare = sub {
	my ($ours, $raw) = @_;
	my @ours = map { [ split /\|/ ] } split /\n/, $ours;
	my @raw = map { [ split /\|/ ] } split /\n/, $raw;
	return 'row count' unless @ours == $top_k;
	for my $i (0 .. $#ours) {
		return "similarity at $i: $ours[$i][1] vs $raw[$i][1]" unless abs($ours[$i][1] - $raw[$i][1]) <= 1e-12;
	}
	my %raw_by;
	push @{ $raw_by{ $_->[1] } }, $_->[0] for @raw;
	my %ours_by;
	push @{ $ours_by{ $_->[1] } }, $_->[0] for @ours;
	my $last = $ours[-1][1];
	for my $s (keys %ours_by) {
		my %theirs = map { $_ => 1 } @{ $raw_by{$s} || [] };
		my @missing = grep { !$theirs{$_} } @{ $ours_by{$s} };
		return "rows at $s not in the raw result: @missing" if @missing;
		return "tie group $s differs" if $s ne $last && @{ $ours_by{$s} } != keys %theirs;
	}
	return '';
};
my ($worst_metadata, $worst_entities) = ('', '');
for my $n (1 .. 50) {
	my $text = join(' ', map { $word->() } 1 .. 1 + $n % 4);
	my $literal = $fetch_vector->($text);
	my $quoted = $text =~ s/'/''/gr;
	my $ours = $q->(qq{SELECT concat_ws('.', schema_name, relation_name, column_name) || '|' || similarity
		FROM ovra.get_metadata('big', '$quoted', top_k => $top_k)});
	my $raw = $q->(qq{
		SELECT concat_ws('.', schema_name, relation_name, column_name) || '|' || max(s) FROM (
		  SELECT m.*, 1 - (m.definition_vector OPERATOR("$vector_schema".<=>) '$literal'::"$vector_schema".vector) AS s
		  FROM ovra_internal.schema_metadata_big m
		  UNION ALL
		  SELECT m.*, 1 - (m.comment_vector OPERATOR("$vector_schema".<=>) '$literal'::"$vector_schema".vector)
		  FROM ovra_internal.schema_metadata_big m WHERE m.comment_vector IS NOT NULL) c
		GROUP BY schema_name, relation_name, column_name, entity_type, definition, comment, definition_vector
		ORDER BY max(s) DESC});
	my $diff = $compare->($ours, $raw);
	$worst_metadata ||= $diff ? "'$text': $diff" : '';
	$ours = $q->(qq{SELECT schema_name || '.' || relation_name || '|' || similarity
		FROM ovra.get_entity_definitions('big', '$quoted', top_k => $top_k)});
	$raw = $q->(qq{
		SELECT schema_name || '.' || relation_name || '|' || max(s) FROM (
		  SELECT m.*, 1 - (m.definition_vector OPERATOR("$vector_schema".<=>) '$literal'::"$vector_schema".vector) AS s
		  FROM ovra_internal.schema_metadata_big m WHERE m.entity_type::text IN ('Table', 'View')
		  UNION ALL
		  SELECT m.*, 1 - (m.comment_vector OPERATOR("$vector_schema".<=>) '$literal'::"$vector_schema".vector)
		  FROM ovra_internal.schema_metadata_big m
		  WHERE m.comment_vector IS NOT NULL AND m.entity_type::text IN ('Table', 'View')) c
		GROUP BY schema_name, relation_name, entity_type, definition, comment
		ORDER BY max(s) DESC});
	$diff = $compare->($ours, $raw);
	$worst_entities ||= $diff ? "'$text': $diff" : '';
}
is($worst_metadata, '', 'get_metadata equals the hand-written statement for 50 query texts');
is($worst_entities, '', 'get_entity_definitions equals the hand-written statement for 50 query texts');

# A 40 MB query text to a service that answers after 20 s: statement_timeout stops the call.
$set_routes->({ '/v1/embeddings' => { width => $width, words => JSON::PP::true, delay_ms => 20000 } });
my $started = time;
($rc, $out, $err) = $node->psql('postgres', q{
	SET statement_timeout = '1s';
	SELECT count(*) FROM ovra.get_metadata('k', repeat('price ', 7000000));
});
my $took = time - $started;
like($err, qr/canceling statement due to statement timeout/, 'a slow model call is cancelled by statement_timeout');
cmp_ok($took, '<', 10, 'long before the service answers');
$set_routes->({ '/v1/embeddings' => { width => $width, words => JSON::PP::true } });
is($q->(q{SELECT count(*) FROM ovra.get_metadata('k', 'price', top_k => 1)}), '1', 'and the next search works');

$fake->kill_kill;
$node->stop;
done_testing();
