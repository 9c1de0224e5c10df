-- Builders of model option documents: keys named like the parameters, NULL arguments and null
-- members left out, nothing checked; and every builder's document read by its reader.
SET client_min_messages = warning;
CREATE EXTENSION IF NOT EXISTS ovra_test CASCADE;
RESET client_min_messages;

SELECT ovra.bert_config('m');
SELECT ovra.bert_config(NULL);
SELECT ovra.inference_config();
SELECT ovra.nim_clip_config(), ovra.nim_ocr_config(), ovra.nim_reranking_config();
SELECT ovra.completions_config('m', max_tokens => ovra.max_tokens_config(256, 'default'));
SELECT ovra.completions_config('m', max_tokens => ovra.max_tokens_config(256));
-- A bare number is passed on; the reader refuses it when the model is built.
SELECT ovra.completions_config('m', max_tokens => '256');
SELECT ovra_test.read_model_options('completions', ovra.completions_config('m', max_tokens => '256'));
SELECT ovra.inference_config(extra_args => '{"a": null, "b": [null, 1], "c": {"d": null}}', repeat_penalty => 1.1);
SELECT ovra.embeddings_config('m', is_corvel_model => false, tls_config => '{"ca_path": null, "insecure_skip_verify": true}');
-- A bad value is the reader's to report, not the builder's.
SELECT ovra.inference_config(seed => -1);
SELECT ovra_test.read_model_options('inference_config', ovra.inference_config(seed => -1));
-- Only the signature is checked: a required argument must be named, an unknown name fails.
SELECT ovra.completions_config();
SELECT ovra.bert_config('m', modle => 'x');

-- Properties of all fourteen.
SELECT p.proname, p.provolatile, p.proparallel, p.procost, l.lanname, p.proconfig,
       pg_get_function_arguments(p.oid) AS arguments
FROM pg_proc p JOIN pg_language l ON l.oid = p.prolang
WHERE p.pronamespace = 'ovra'::regnamespace AND p.prorettype = 'jsonb'::regtype
  AND p.proname IN ('inference_config', 'max_tokens_config', 'embeddings_config', 'completions_config',
                    'bert_config', 'clip_config', 'llama_config', 't5_config', 'gemini_config', 'nim_clip_config',
                    'nim_ocr_config', 'nim_reranking_config', 'openrouter_chat_config', 'openrouter_embeddings_config')
ORDER BY p.proname;

-- Every builder with every argument set: its reader takes every key it wrote.
CREATE TEMP TABLE built (reader text, doc jsonb);
INSERT INTO built VALUES
  ('inference_config', ovra.inference_config('p', 0.5, 64, 0.9, 7, 1.1, 32, true, '{"x": 1}')),
  ('max_tokens_config', ovra.max_tokens_config(256, 'both')),
  ('embeddings', ovra.embeddings_config('m', 'k', NULL, 'https://e.test/v1', 4, 16, 'passage', 'query',
                                        '{"insecure_skip_verify": false, "ca_path": "/ca.pem"}', true)),
  ('embeddings', ovra.embeddings_config('m', basic_auth => 'u:p')),
  ('completions', ovra.completions_config('m', 'k', NULL, 'https://c.test/v1', 4, ovra.max_tokens_config(9, 'legacy'),
                                          true, 'p', 0.2, 0.8, 3, false, '{"stream": false}')),
  ('bert_local', ovra.bert_config('m', 'main', '/cache')),
  ('clip_local', ovra.clip_config('m', 'main', '/cache', 336)),
  ('llama_instruct_local', ovra.llama_config('m', 'main', '/cache', 'p', true, 'w.safetensors', 5, 0.3, 0.7, 32,
                                             false, 1.2, 16)),
  ('t5_local', ovra.t5_config('m', 'main', 0.1, 5, 128, 1.05, 8, '/path', '/cache', 0.95)),
  ('gemini', ovra.gemini_config('k', 'g', 'https://g.test/', 2, -1)),
  ('nim_clip', ovra.nim_clip_config('k', NULL, 'c', 'https://n.test/v1', true)),
  ('nim_clip', ovra.nim_clip_config(basic_auth => 'u:p')),
  ('nim_paddle_ocr', ovra.nim_ocr_config('k', NULL, 'https://n.test/ocr', 'o', false)),
  ('nim_reranking', ovra.nim_reranking_config(NULL, 'u:p', 'r', 'https://n.test/r', true)),
  ('openrouter_chat', ovra.openrouter_chat_config('m', 'k', 'https://o.test/v1', 3, ovra.max_tokens_config(100))),
  ('openrouter_embeddings', ovra.openrouter_embeddings_config('m', 'k', 'https://o.test/e', 3, 10));
SELECT reader, ovra_test.read_model_options(reader, doc) FROM built;
-- The reader fills what the builder left out.
SELECT ovra_test.read_model_options('openrouter_chat', ovra.openrouter_chat_config('m', max_tokens => ovra.max_tokens_config(100)));
