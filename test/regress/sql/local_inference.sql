-- Model calls as the model cache will make them: the adapter built on the backend thread, the batch
-- on the CPU pool; and ggml graphs on the pool and on the backend thread.
SET client_min_messages = warning;
CREATE EXTENSION IF NOT EXISTS ovra_test CASCADE;
RESET client_min_messages;

SELECT ovra_test.model_encode_text('dummy', '{}', ARRAY['1.5', 'text', '']);
SELECT ovra_test.model_encode_image('dummy', '{}', ARRAY['\x89504e47'::bytea, '']);
SELECT ovra_test.model_generate('dummy', '{}', ARRAY['hello', 'again']);
SELECT ovra_test.model_generate('dummy', '{}', ARRAY['x'], '{"temperature": 0.5}');
SELECT ovra_test.model_generate_tooled('dummy',
  '{"responses": [{"response": "", "tool_calls": [{"name": "f", "arguments": {"a": 1}}]}]}',
  '[{"prompt": "call f", "tools": [{"type": "function", "function": {"name": "f", "parameters": {}}}]}, {"prompt": "again"}]');

-- Empty batches, and the refusals: capability, null elements, arrays of two dimensions, settings.
SELECT ovra_test.model_encode_text('dummy', '{}', ARRAY[]::text[]);
SELECT ovra_test.model_encode_text('no_such_provider', '{}', ARRAY['a']);
SELECT ovra_test.model_encode_text('dummy', '{}', ARRAY['a', NULL]);
SELECT ovra_test.model_encode_text('dummy', '{}', ARRAY[['a'], ['b']]);
SELECT ovra_test.model_generate('dummy', '{}', ARRAY['x'], '{"no_such_key": 1}');
SELECT ovra_test.model_generate('dummy', '{}', ARRAY['x'], '{"tools": [{"type": "function", "function": {"name": "f"}}]}');
SELECT ovra_test.model_generate_tooled('dummy', '{}', '{"prompt": "x"}');
SELECT ovra_test.model_generate_tooled('dummy', '{}', '[{"tools": []}]');
SELECT ovra_test.model_encode_text(NULL, '{}', ARRAY['a']) IS NULL AS null_in_null_out;

-- The same graph gives the same numbers on the pool and on the backend thread; sizes that ggml
-- would end the process over are refused first.
SELECT ovra_test.ggml_graph(true, 3) = ovra_test.ggml_graph(false, 3) AS same_on_both_threads;
SELECT jsonb_array_length(ovra_test.ggml_graph(true, 3)) AS rows;
SELECT ovra_test.ggml_graph(true, 0);
SELECT ovra_test.ggml_graph(false, 100001);
-- Every thread but the backend's own blocks every signal, ggml's and OpenBLAS's included.
SELECT r->'unblocked' AS unblocked, (r->>'threads')::int > 1 AS has_threads
  FROM ovra_test.thread_signal_report() r;
