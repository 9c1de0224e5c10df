-- ovra.chunk_text: rows in text order, the option checks' messages, and the builder's documents.
SELECT * FROM ovra.chunk_text('hello world');
SELECT count(*) FROM ovra.chunk_text('');
SELECT count(*) FROM ovra.chunk_text(E'  \n\r\n \t  \n');
SELECT * FROM ovra.chunk_text(E'Roses are red.\n\nViolets are blue, sugar is sweet.', '{"desired_length": 40}');
SELECT * FROM ovra.chunk_text('one two three four five six seven', '{"desired_length": 10, "overlap_length": 4}');
SELECT * FROM ovra.chunk_text('one two three four five six seven', '{"desired_length": 3, "strategy": "WORDS"}');
SELECT * FROM ovra.chunk_text('one two three four five', '[2, 3, 1, "words"]');
-- Strict: a NULL argument gives no rows.
SELECT count(*) FROM ovra.chunk_text(NULL);
SELECT count(*) FROM ovra.chunk_text('x', NULL);

-- The checks, in order, and the reader's own errors.
SELECT * FROM ovra.chunk_text('x', '{"desired_length": 0}');
SELECT * FROM ovra.chunk_text('x', '{"desired_length": 10, "max_length": 9}');
SELECT count(*) FROM ovra.chunk_text('x', '{"desired_length": 10, "max_length": 10}');
SELECT * FROM ovra.chunk_text('x', '{"desired_length": 10, "overlap_length": 10}');
SELECT count(*) FROM ovra.chunk_text('x', '{"desired_length": 10, "overlap_length": 9}');
SELECT * FROM ovra.chunk_text('x', '{"desired_length": 10, "max_length": 5, "overlap_length": 20}');
SELECT * FROM ovra.chunk_text('x', '{"desired_length": 0, "foo": 1}');
SELECT * FROM ovra.chunk_text('x', '{"desired_length": 10, "foo": 1, "bar": 2}');
SELECT count(*) FROM ovra.chunk_text('x', '{"max_length": 2000}');
SELECT * FROM ovra.chunk_text('x', '{"max_length": 500}');
SELECT * FROM ovra.chunk_text('x y', '{"max_length": null, "strategy": null}');
SELECT * FROM ovra.chunk_text('x', '{"strategy": "sentences"}');
SELECT * FROM ovra.chunk_text('x', '{"desired_length": -5}');
SELECT * FROM ovra.chunk_text('x', '{"desired_length": 1.5}');
SELECT * FROM ovra.chunk_text('x', '{"desired_length": "10"}');
SELECT * FROM ovra.chunk_text('x', '[100, 200, 10, "words", 1]');
SELECT * FROM ovra.chunk_text('x', '{"desired_length": 0, "desired_length": 3}');
SELECT * FROM ovra.chunk_text('x', '{"strategy": "words", "strategy": null}');
SELECT * FROM ovra.chunk_text('x', '"words"');
SELECT * FROM ovra.chunk_text('x', 'null');

-- The builder: only the arguments given, nothing checked; the reader decides.
SELECT ovra.chunk_text_config(500);
SELECT ovra.chunk_text_config(500, NULL, 50, 'words');
SELECT ovra.chunk_text_config(NULL);
SELECT ovra.chunk_text_config(-1);
SELECT * FROM ovra.chunk_text('a b c d e f', ovra.chunk_text_config(2, 3, 1, 'Words')::json);
SELECT * FROM ovra.chunk_text('x', ovra.chunk_text_config(NULL)::json);
SELECT * FROM ovra.chunk_text('x', ovra.chunk_text_config(-1)::json);

-- A large text: every row is there, in order, each within the maximum.
SELECT count(*) AS chunks, min(length(chunk)) > 0 AS non_empty, max(length(chunk)) <= 1000 AS within,
       bool_and(part_id = rn - 1) AS numbered
FROM (SELECT part_id, chunk, row_number() OVER (ORDER BY part_id) AS rn
      FROM ovra.chunk_text(repeat('Lorem ipsum dolor sit amet. ', 400000))) c;

-- Runs of 1 to 3000 line feeds, four times over (18 MB): one line-break level per run length once
-- made each cut walk all 3000 of them.
SELECT count(*) AS chunks, max(length(chunk)) <= 1000 AS within, bool_and(chunk <> '') AS non_empty
FROM ovra.chunk_text((SELECT repeat(string_agg('x y. ' || repeat(E'\n', n), ''), 4) FROM generate_series(1, 3000) n));

-- Millions of one-character chunks are stored as they are cut: the backend's peak memory grows
-- by far less than the 600 MB that two lists of them besides the rows once took.
CREATE TEMP TABLE peak AS
  SELECT (regexp_match(pg_read_file('/proc/self/status'), 'VmHWM:\s+(\d+)'))[1]::bigint AS kb;
SELECT count(*) FROM ovra.chunk_text(repeat('a ', 5000000), '{"desired_length": 1}');
SELECT (regexp_match(pg_read_file('/proc/self/status'), 'VmHWM:\s+(\d+)'))[1]::bigint - kb < 200000 AS peak_grew_below_200_mb
FROM peak;

-- The DEBUG1 line.
SET client_min_messages = debug1;
SELECT count(*) FROM ovra.chunk_text('x', '{"desired_length": 5, "strategy": "Words"}');
RESET client_min_messages;

-- A cancel while a 40 MB text is chunked ends the statement and leaves the session usable.
SET statement_timeout = '100ms';
SELECT count(*) FROM ovra.chunk_text(repeat('word ', 8000000), '{"desired_length": 3, "max_length": 100000}');
RESET statement_timeout;
SELECT count(*) FROM ovra.chunk_text('still here');
