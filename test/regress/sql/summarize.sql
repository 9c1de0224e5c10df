-- Summarization over the built-in dummy model (it answers "Hello world!" to every prompt): the
-- options as summarize_text reads them, the order of its checks, the builder, the aggregate and its
-- state type from SQL.
\set SHOW_CONTEXT never
SET client_min_messages = warning;
CREATE EXTENSION IF NOT EXISTS ovra_test CASCADE;
RESET client_min_messages;
\i in/helpers/outcome.sql

-- summarize_text: each statement's result, or its error as SQLSTATE and message.
CREATE TEMP TABLE summarize_call (n serial, stmt text);
INSERT INTO summarize_call (stmt) VALUES
  -- the empty text is the empty summary, with no model access at all
  ($$SELECT ovra.summarize_text('', '{"model": "no_such_model"}')$$),
  ($$SELECT ovra.summarize_text('', '{"model": "no_such_model", "chunk_config": {"desired_length": 1}}')$$),
  ($$SELECT ovra.summarize_text('text', '{"model": "no_such_model"}')$$),
  ($$SELECT ovra.summarize_text(' ', '{"model": "dummy"}')$$),
  ($$SELECT ovra.summarize_text('text')$$),
  ($$SELECT ovra.summarize_text('', '{}')$$),
  -- strict: NULL in, NULL out
  ($$SELECT coalesce(ovra.summarize_text(NULL, '{"model": "dummy"}'), '<NULL>')$$),
  ($$SELECT coalesce(ovra.summarize_text('text', NULL), '<NULL>')$$),
  -- reading the options
  ($$SELECT ovra.summarize_text('text', '{"model": "dummy", "strategy": "REDUCE", "reduction_factor": 0}')$$),
  ($$SELECT ovra.summarize_text('text', '{"model": "dummy", "strategy": "Append"}')$$),
  ($$SELECT ovra.summarize_text('text', '{"model": "dummy", "strategy": "Summarize"}')$$),
  ($$SELECT ovra.summarize_text('text', '{"model": "dummy", "strategy": 1}')$$),
  ($$SELECT ovra.summarize_text('text', '{"model": "dummy", "inference_config": {"foo": 1, "seed": 2}}')$$),
  ($$SELECT ovra.summarize_text('text', '{"model": "dummy", "foo": 1, "chunk_config": {"bar": 2}}')$$),
  ($$SELECT ovra.summarize_text('text', '["dummy", {"desired_length": 100}, "p", {"seed": 1}, "reduce", 4]')$$),
  ($$SELECT ovra.summarize_text('text', '["dummy", null, null, null, null]')$$),
  ($$SELECT ovra.summarize_text('text', '{"model": "dummy", "reduction_factor": -1}')$$),
  ($$SELECT ovra.summarize_text('text', '{"model": "dummy", "reduction_factor": 1.5}')$$),
  ($$SELECT ovra.summarize_text('text', '{"model": "dummy", "model": "other"}')$$),
  ($$SELECT ovra.summarize_text('text', '{"model": null}')$$),
  ($$SELECT ovra.summarize_text('text', '"dummy"')$$),
  ($$SELECT ovra.summarize_text('text', '{"model": "dummy", "chunk_config": {"desired_length": 0}}')$$),
  ($$SELECT ovra.summarize_text('text', '{"model": "dummy", "chunk_config": {"desired_length": 10, "max_length": 5}}')$$),
  ($$SELECT ovra.summarize_text('text', '{"model": "dummy", "chunk_config": null, "prompt": null, "strategy": null}')$$),
  -- the checks in order: model, prompt prefix, factor 0, factor against desired_length, iteration prefix
  ($$SELECT ovra.summarize_text('text', '{"model": "no_such_model", "chunk_config": {"desired_length": 1}}')$$),
  ($$SELECT ovra.summarize_text('text', '{"model": "dummy", "chunk_config": {"desired_length": 1, "strategy": "words"}, "strategy": "reduce"}')$$),
  ($$SELECT ovra.summarize_text('text', '{"model": "dummy", "chunk_config": {"desired_length": 3, "strategy": "words"}, "strategy": "reduce"}')$$),
  ($$SELECT ovra.summarize_text('text', '{"model": "dummy", "chunk_config": {"desired_length": 2, "strategy": "words"}, "strategy": "reduce"}')$$),
  ($$SELECT ovra.summarize_text('text', '{"model": "dummy", "chunk_config": {"desired_length": 1000}, "strategy": "reduce", "reduction_factor": 0}')$$),
  ($$SELECT ovra.summarize_text('text', '{"model": "dummy", "chunk_config": {"desired_length": 10, "strategy": "words"}, "strategy": "reduce", "reduction_factor": 10}')$$),
  ($$SELECT ovra.summarize_text('text', '{"model": "dummy", "chunk_config": {"desired_length": 30}, "strategy": "reduce"}')$$),
  ($$SELECT ovra.summarize_text('text', '{"model": "dummy", "chunk_config": {"desired_length": 30}, "strategy": "reduce", "reduction_factor": 2}')$$),
  ($$SELECT ovra.summarize_text('text', '{"model": "dummy", "chunk_config": {"desired_length": 5}, "prompt": "long"}')$$),
  -- append ignores the factor; without chunk_config strategy and factor are ignored
  ($$SELECT ovra.summarize_text('text', '{"model": "dummy", "chunk_config": {"desired_length": 2, "strategy": "words"}, "reduction_factor": 0}')$$),
  ($$SELECT ovra.summarize_text('text', '{"model": "dummy", "strategy": "reduce", "reduction_factor": 0}')$$),
  -- text of white space alone yields no chunk: the empty summary
  ($$SELECT quote_literal(ovra.summarize_text(repeat(' ', 500), '{"model": "dummy", "chunk_config": {"desired_length": 20}}'))$$),
  ($$SELECT quote_literal(ovra.summarize_text(repeat(E' \n', 500), '{"model": "dummy", "chunk_config": {"desired_length": 100}, "strategy": "reduce"}'))$$),
  -- a model whose provider does not generate text
  ($$SELECT ovra.summarize_text('text', '{"model": "emb_only"}')$$),
  -- reduce with a shrinking model: two chunks, then the last call
  ($$SELECT ovra.summarize_text(repeat('word ', 40), '{"model": "dummy", "chunk_config": {"desired_length": 150}, "strategy": "reduce"}')$$),
  -- 40 MB: 41 chunks of one batch, their answers joined by 40 line feeds
  ($$SELECT length(ovra.summarize_text(repeat('x', 40000000), '{"model": "dummy", "chunk_config": {"desired_length": 1000000}}'))::text$$);
SELECT ovra.create_model('emb_only', 'embeddings', '{"url": "http://127.0.0.1:1/v1/embeddings", "model": "m"}', validate => false);
SELECT n, stmt, pg_temp.outcome(stmt) AS outcome FROM summarize_call ORDER BY n;

-- The DEBUG1 line with the options as read.
SET client_min_messages = debug1;
SELECT ovra.summarize_text('text', '{"model": "dummy", "chunk_config": {"desired_length": 50}, "strategy": "Reduce", "inference_config": {"temperature": 0.5}}');
RESET client_min_messages;

-- The builder: only the arguments given, null members removed at any depth, nothing checked.
SELECT ovra.summarize_text_config('m');
SELECT ovra.summarize_text_config('m', ovra.chunk_text_config(100, overlap_length => 10), 'p', 'REDUCE', 4,
                                   ovra.inference_config(temperature => 0, extra_args => '{"a": null}'));
SELECT ovra.summarize_text_config(NULL, reduction_factor => -1);
SELECT pg_temp.outcome($$SELECT ovra.summarize_text('x', ovra.summarize_text_config('dummy', strategy => 'reduce', reduction_factor => -1)::json)$$);
SELECT ovra.summarize_text('x', ovra.summarize_text_config('dummy', ovra.chunk_text_config(100), 'p', 'reduce', 4, ovra.inference_config(seed => 1))::json);
SELECT p.provolatile, p.proparallel, p.procost, p.proconfig, pg_get_function_arguments(p.oid) AS arguments
FROM pg_proc p WHERE p.oid = 'ovra.summarize_text_config'::regproc;

-- The aggregate. The group's text and row count show through an aggregate over the same
-- transition function without the final one.
CREATE AGGREGATE pg_temp.gathered(text, json) (
  SFUNC = ovra.summ_txt_agg_summ_txt_agg_state, STYPE = ovra.summarizetextaggregatestate,
  INITCOND = '{ "accumulated_text": "", "row_count": 0 }');
CREATE TEMP TABLE row_in (grp int, n int, input text, options json);
INSERT INTO row_in VALUES
  (1, 1, 'a', '{"model": "dummy"}'), (1, 2, '', '{"model": "dummy"}'), (1, 3, 'b', '{"model": "dummy"}'),
  (2, 1, '', '{"model": "dummy"}'), (2, 2, 'a', '{"bad": 1}'),
  (3, 1, 'skipped', NULL), (3, 2, NULL, '{"model": "dummy"}'), (3, 3, 'kept', '{"model": "dummy", "prompt": "p"}'),
  (3, 4, 'later', '{"model": "other", "unknown": true}'), (3, 5, 'last', '"not even an object"'),
  (4, 1, '', '{"model": "dummy"}'), (4, 2, '', '{"model": "no_such_model"}'),
  (5, 1, NULL, NULL);
SELECT grp, pg_temp.gathered(input, options ORDER BY n)::text AS state,
       quote_literal(ovra.summarize_text_aggregate(input, options ORDER BY n)) AS summary
FROM row_in GROUP BY grp ORDER BY grp;
SELECT quote_literal(ovra.summarize_text_aggregate(input, options)) AS no_rows FROM row_in WHERE false;
-- A window frame reads the state back while rows are still being added (a running frame) or
-- starts it again for each row (a moving frame): each row's state equals the one-pass state of
-- the same rows, and the summary likewise.
CREATE TEMP TABLE window_in AS SELECT n, repeat(chr(96 + n), n) AS input FROM generate_series(1, 6) n;
SELECT count(*) FILTER (WHERE running = one_pass) AS running_equal,
       count(*) FILTER (WHERE moving = moving_one_pass) AS moving_equal,
       count(*) FILTER (WHERE summary = summary_one_pass) AS summary_equal, count(*) AS all_rows
FROM (
  SELECT w.n,
         pg_temp.gathered(input, '{"model": "dummy"}') OVER (ORDER BY n)::text AS running,
         (SELECT pg_temp.gathered(input, '{"model": "dummy"}' ORDER BY n)::text FROM window_in i WHERE i.n <= w.n) AS one_pass,
         pg_temp.gathered(input, '{"model": "dummy"}') OVER (ORDER BY n ROWS BETWEEN 1 PRECEDING AND CURRENT ROW)::text AS moving,
         (SELECT pg_temp.gathered(input, '{"model": "dummy"}' ORDER BY n)::text FROM window_in i WHERE i.n BETWEEN w.n - 1 AND w.n) AS moving_one_pass,
         ovra.summarize_text_aggregate(input, '{"model": "dummy"}') OVER (ORDER BY n) AS summary,
         (SELECT ovra.summarize_text_aggregate(input, '{"model": "dummy"}' ORDER BY n) FROM window_in i WHERE i.n <= w.n) AS summary_one_pass
  FROM window_in w) s;
SELECT n, pg_temp.gathered(input, '{"model": "dummy"}') OVER (ORDER BY n ROWS BETWEEN 1 PRECEDING AND CURRENT ROW)::text AS state
FROM window_in WHERE n <= 3 ORDER BY n;

-- Errors of the aggregate are raised at XX000: the first row's options, read even for an empty text.
SELECT pg_temp.outcome($$SELECT ovra.summarize_text_aggregate(t, o::json) FROM (VALUES ('', '{"model": "dummy", "foo": 1}'), ('a', '{"model": "dummy"}')) v(t, o)$$);
SELECT pg_temp.outcome($$SELECT ovra.summarize_text_aggregate(t, o::json) FROM (VALUES ('a', '{"model": "dummy", "inference_config": {"foo": 1}}')) v(t, o)$$);
SELECT pg_temp.outcome($$SELECT ovra.summarize_text_aggregate(t, o::json) FROM (VALUES ('a', '{"model": "dummy", "strategy": "x"}')) v(t, o)$$);
SELECT pg_temp.outcome($$SELECT ovra.summarize_text_aggregate(t, o::json) FROM (VALUES ('a', '{"prompt": "p"}')) v(t, o)$$);
SELECT pg_temp.outcome($$SELECT ovra.summarize_text_aggregate(t, o::json) FROM (VALUES ('a', '{"model": "no_such_model"}')) v(t, o)$$);
SELECT pg_temp.outcome($$SELECT ovra.summarize_text_aggregate(t, o::json) FROM (VALUES ('a', '{"model": "dummy", "chunk_config": {"desired_length": 30}, "strategy": "reduce"}')) v(t, o)$$);
-- Called as plain functions.
SELECT pg_temp.outcome($$SELECT ovra.summ_txt_agg_summ_txt_agg_state('{"accumulated_text": "", "row_count": 0}', 'a', '{"model": "dummy"}')::text$$);
SELECT pg_temp.outcome($$SELECT ovra.summ_txt_agg_summ_txt_agg_finalize('{"accumulated_text": "a", "row_count": 1}')$$);
-- Forged initial states: the count never wraps; text without options; a state that does not decode.
CREATE AGGREGATE pg_temp.from_last(text, json) (
  SFUNC = ovra.summ_txt_agg_summ_txt_agg_state, STYPE = ovra.summarizetextaggregatestate,
  FINALFUNC = ovra.summ_txt_agg_summ_txt_agg_finalize,
  INITCOND = '{"accumulated_text": "", "row_count": 2147483646, "options": {"model": "dummy"}}');
CREATE AGGREGATE pg_temp.without_options(text, json) (
  SFUNC = ovra.summ_txt_agg_summ_txt_agg_state, STYPE = ovra.summarizetextaggregatestate,
  FINALFUNC = ovra.summ_txt_agg_summ_txt_agg_finalize, INITCOND = '{"accumulated_text": "x", "row_count": 1}');
SELECT pg_temp.outcome($$SELECT pg_temp.from_last(t, '{}') FROM (VALUES ('a')) v(t)$$);
SELECT pg_temp.outcome($$SELECT pg_temp.from_last(t, '{}') FROM (VALUES ('a'), ('b')) v(t)$$);
SELECT pg_temp.outcome($$SELECT pg_temp.without_options(t, '{}') FROM (VALUES ('a')) v(t)$$);
-- Options that JSON can hold and the stored state could not read back are refused when written.
SELECT pg_temp.outcome(format($$SELECT ovra.summarize_text_aggregate('a', %L) $$,
  '{"model": "dummy", "inference_config": {"extra_args": ' || repeat('[', 125) || repeat(']', 125) || '}}'));
SELECT pg_temp.outcome(format($$SELECT ovra.summarize_text_aggregate('a', %L) $$,
  '{"model": "dummy", "inference_config": {"extra_args": ' || repeat('[', 124) || repeat(']', 124) || '}}'));

-- Forty rows of a megabyte each, and a cancel midway through a larger group leaves the session usable.
SELECT length(pg_temp.gathered(repeat('y', 1000000), '{"model": "dummy"}')::text) AS gathered_length,
       ovra.summarize_text_aggregate(repeat('y', 1000000), '{"model": "dummy"}') AS summary
FROM generate_series(1, 40);
SET statement_timeout = '200ms';
SELECT ovra.summarize_text_aggregate(repeat('z', 1000000), '{"model": "dummy"}') FROM generate_series(1, 100000);
RESET statement_timeout;
SELECT ovra.summarize_text_aggregate(t, '{"model": "dummy"}') FROM (VALUES ('still here')) v(t);

-- The state type: text form in and out, and the bytes the server stores.
CREATE FUNCTION pg_temp.state_in(t text) RETURNS text LANGUAGE plpgsql AS $$
DECLARE
  result text;
BEGIN
  EXECUTE format('SELECT %L::ovra.summarizetextaggregatestate::text', t) INTO result;
  RETURN result;
EXCEPTION WHEN OTHERS THEN
  RETURN SQLSTATE || ': ' || regexp_replace(SQLERRM, 'function \d+', 'function <oid>');
END $$;
SELECT t AS input, pg_temp.state_in(t) AS state FROM (VALUES
  ('{ "accumulated_text": "", "row_count": 0 }'),
  ('{"row_count": -7, "accumulated_text": "a\nb\"c\\\u0001é", "x": {"y": [1]}}'),
  ('["t", 2147483647, {"model": "m", "chunk_config": [10], "strategy": "Reduce", "zzz": 1, "inference_config": {"seed": 1, "bad": 2}}]'),
  ('{"accumulated_text": "", "row_count": 0, "options": {"model": "m"}}'),
  ('{"accumulated_text": "", "row_count": 0} trailing'),
  ('{"accumulated_text": "", "row_count": 0, "row_count": 1}'),
  ('{"accumulated_text": ""}'),
  ('{"accumulated_text": "", "row_count": 2147483648}'),
  ('{"accumulated_text": "", "row_count": 0, "options": {"prompt": "p"}}'),
  ('[]'),
  ('')) v(t);
-- A text computed at run time reaches the input function through a cast that does not look at
-- what the function gives: refused there too, with the same error.
CREATE TEMP TABLE state_text (t text);
INSERT INTO state_text VALUES ('[]');
SELECT regexp_replace(pg_temp.outcome('SELECT t::ovra.summarizetextaggregatestate::text FROM state_text'),
                      'function \d+', 'function <oid>') AS computed;
SELECT encode(ovra.summarizetextaggregatestate_send('{ "accumulated_text": "", "row_count": 0 }'), 'hex') AS initial,
       encode(ovra.summarizetextaggregatestate_send('{"accumulated_text": "é", "row_count": -1, "options": {"model": "m", "inference_config": {"temperature": 0.5}}}'), 'hex') AS with_options;
SELECT coalesce(ovra.summarizetextaggregatestate_in(NULL)::text, '<NULL>') AS null_in;
-- A stored value is detoasted before it is read: a column of the type, compressed and out of line.
CREATE TEMP TABLE stored_state (s ovra.summarizetextaggregatestate);
INSERT INTO stored_state SELECT format('{"accumulated_text": "%s", "row_count": 1}', repeat('abc', 100000))::ovra.summarizetextaggregatestate;
SELECT pg_column_compression(s) IS NOT NULL AS compressed, length(s::text) FROM stored_state;
SELECT t.typname, t.typlen, t.typstorage, t.typalign FROM pg_type t WHERE t.oid = 'ovra.summarizetextaggregatestate'::regtype;
SELECT a.aggtransfn, a.aggfinalfn, a.aggcombinefn, a.aggserialfn, a.aggmtransfn, a.agginitval, a.aggfinalmodify, p.proparallel
FROM pg_aggregate a JOIN pg_proc p ON p.oid = a.aggfnoid WHERE a.aggfnoid = 'ovra.summarize_text_aggregate'::regproc;
SELECT p.proname, p.proisstrict, p.provolatile, p.proparallel, p.proconfig
FROM pg_proc p WHERE p.pronamespace = 'ovra'::regnamespace
  AND (p.proname LIKE 'summarizetextaggregatestate%' OR p.proname LIKE 'summ_txt_agg%' OR p.proname = 'summarize_text')
ORDER BY p.proname;

-- A role outside ovra_users may not summarize; a member may.
CREATE ROLE summ_outsider;
CREATE ROLE summ_member IN ROLE ovra_users;
SET ROLE summ_outsider;
SELECT ovra.summarize_text('a', '{"model": "dummy"}');
SELECT ovra.summarize_text_aggregate('a', '{"model": "dummy"}');
RESET ROLE;
SET ROLE summ_member;
SELECT ovra.summarize_text('a', '{"model": "dummy"}'), ovra.summarize_text_aggregate('a', '{"model": "dummy"}');
RESET ROLE;
DROP ROLE summ_outsider;
DROP ROLE summ_member;
SELECT ovra.delete_model('emb_only') IS NOT NULL AS deleted;
