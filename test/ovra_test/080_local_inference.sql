-- block: local_inference
-- requires: header

CREATE FUNCTION ovra_test.model_encode_text(provider text, options jsonb, texts text[]) RETURNS jsonb
  AS 'MODULE_PATHNAME', 'ovra_test_model_encode_text' LANGUAGE C;
CREATE FUNCTION ovra_test.model_encode_image(provider text, options jsonb, images bytea[]) RETURNS jsonb
  AS 'MODULE_PATHNAME', 'ovra_test_model_encode_image' LANGUAGE C;
CREATE FUNCTION ovra_test.model_generate(provider text, options jsonb, prompts text[], inference jsonb DEFAULT NULL)
  RETURNS jsonb AS 'MODULE_PATHNAME', 'ovra_test_model_generate' LANGUAGE C;
CREATE FUNCTION ovra_test.model_generate_tooled(provider text, options jsonb, prompts jsonb, inference jsonb DEFAULT NULL)
  RETURNS jsonb AS 'MODULE_PATHNAME', 'ovra_test_model_generate_tooled' LANGUAGE C;
CREATE FUNCTION ovra_test.ggml_graph(on_pool boolean, repeat int DEFAULT 1) RETURNS jsonb
  AS 'MODULE_PATHNAME', 'ovra_test_ggml_graph' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.thread_signal_report() RETURNS jsonb
  AS 'MODULE_PATHNAME', 'ovra_test_thread_signal_report' LANGUAGE C;
CREATE FUNCTION ovra_test.local_load(model text, revision text, cache_dir text) RETURNS jsonb
  AS 'MODULE_PATHNAME', 'ovra_test_local_load' LANGUAGE C STRICT;
