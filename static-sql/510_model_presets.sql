-- block: model_presets
-- requires: model_registry
-- The provider servers and the built-in models. Nothing is downloaded or probed at install: the
-- models are registered without validation and take every setting from their provider's defaults.
-- hf_tei and hf_tei_reranking get no server: their models need one made by a role allowed to.

CREATE SERVER t5_local FOREIGN DATA WRAPPER ovra_model_registry;
CREATE SERVER llama_instruct_local FOREIGN DATA WRAPPER ovra_model_registry;
CREATE SERVER gemini FOREIGN DATA WRAPPER ovra_model_registry;
CREATE SERVER embeddings FOREIGN DATA WRAPPER ovra_model_registry;
CREATE SERVER completions FOREIGN DATA WRAPPER ovra_model_registry;
CREATE SERVER openai_embeddings FOREIGN DATA WRAPPER ovra_model_registry;
CREATE SERVER openai_completions FOREIGN DATA WRAPPER ovra_model_registry;
CREATE SERVER nim_completions FOREIGN DATA WRAPPER ovra_model_registry;
CREATE SERVER nim_embeddings FOREIGN DATA WRAPPER ovra_model_registry;
CREATE SERVER nim_clip FOREIGN DATA WRAPPER ovra_model_registry;
CREATE SERVER nim_reranking FOREIGN DATA WRAPPER ovra_model_registry;
CREATE SERVER nim_paddle_ocr FOREIGN DATA WRAPPER ovra_model_registry;
CREATE SERVER openrouter_chat FOREIGN DATA WRAPPER ovra_model_registry;
CREATE SERVER openrouter_embeddings FOREIGN DATA WRAPPER ovra_model_registry;
CREATE SERVER bert_local FOREIGN DATA WRAPPER ovra_model_registry;
CREATE SERVER clip_local FOREIGN DATA WRAPPER ovra_model_registry;
CREATE SERVER dummy FOREIGN DATA WRAPPER ovra_model_registry;

SELECT ovra.create_model('bert', 'bert_local', validate => false);
SELECT ovra.create_model('clip', 'clip_local', validate => false);
SELECT ovra.create_model('t5', 't5_local', validate => false);
SELECT ovra.create_model('llama', 'llama_instruct_local', validate => false);
SELECT ovra.create_model('dummy', 'dummy', validate => false);
