-- How OVRAError reaches the user: ERROR 22000 with the message alone; strict options by path.
SET client_min_messages = warning;
CREATE EXTENSION IF NOT EXISTS ovra_test CASCADE;
RESET client_min_messages;
\set VERBOSITY verbose

-- Message only: no DETAIL, no HINT (advice is part of the text).
SELECT ovra_test.raise_error('state_table', 's.t');
SELECT * FROM ovra_test.error_fields($$SELECT ovra_test.raise_error('missing_step', '')$$);
SELECT * FROM ovra_test.error_fields($$SELECT ovra_test.raise_error('model', 'm1')$$);
SELECT * FROM ovra_test.error_fields($$SELECT ovra_test.raise_error('step_options', 'chunk_config.x')$$);
SELECT * FROM ovra_test.error_fields($$SELECT ovra_test.raise_error('any', 'failure')$$);
\set VERBOSITY default
SELECT ovra_test.raise_error('pdf_pages', 'bad font');

-- A set-returning function that fails does so before its first row; an empty result is no error.
SELECT * FROM ovra_test.numbers_or_error(3, 0);
SELECT * FROM ovra_test.numbers_or_error(3, 2);
SELECT count(*) FROM ovra_test.numbers_or_error(0, 0);

-- Strict options: unknown keys by dotted path, type errors first, defaults written back.
SELECT ovra_test.strict_options('{}');
SELECT ovra_test.strict_options('{"chunk_config": {"chunk_size": 10}, "label": null}');
SELECT ovra_test.strict_options('{"b": 1, "a": 2}');
SELECT ovra_test.strict_options('{"chunk_config": {"x": 1}}');
SELECT ovra_test.strict_options('{"tools": [{"name": "f", "parameters": {"free": 1}, "extra": null}]}');
SELECT ovra_test.strict_options('{"a.b": 1}');
SELECT ovra_test.strict_options('{"zzz": 1, "chunk_config": {"chunk_size": -1}}');
SELECT ovra_test.strict_options('{"tools": [{"name": "f"}]}');
SELECT ovra_test.strict_options('null');
SELECT ovra_test.strict_options('[{"chunk_size": 5}, null, "l"]');
-- json arguments keep the last of duplicate keys; the empty object gives the defaults.
SELECT ovra_test.strict_options_json('{"label": "first", "label": "last"}');
SELECT ovra_test.strict_options_json('{}');

-- Depth: JSON nested beyond the limit is refused cleanly, at any depth.
SELECT ovra_test.strict_options((repeat('[', 200) || repeat(']', 200))::jsonb);
SELECT ovra_test.strict_options((repeat('[', 100000) || repeat(']', 100000))::jsonb);
SELECT ovra_test.strict_options_json((repeat('[', 200) || repeat(']', 200))::json);
SELECT ovra_test.merge_json('{}', (repeat('{"a":', 150) || '1' || repeat('}', 150))::jsonb);
-- A number no double holds is refused the same way, wherever it stands.
SELECT ovra_test.merge_json('{}', '{"free": 1e400}');
