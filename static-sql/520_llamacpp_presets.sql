-- block: llamacpp_presets
-- requires: model_presets
-- llama.cpp servers and GGUF presets, each pinned to a revision of its repository. Registered
-- without validation: the files are fetched on first use, never at install.

CREATE SERVER llamacpp_generate FOREIGN DATA WRAPPER ovra_model_registry;
CREATE SERVER llamacpp_embeddings FOREIGN DATA WRAPPER ovra_model_registry;

SELECT ovra.create_model('qwen3.5-0.8b-Q8_0', 'llamacpp_generate',
  '{"model": "unsloth/Qwen3.5-0.8B-GGUF", "model_file": "Qwen3.5-0.8B-Q8_0.gguf", "revision": "6ab461498e2023f6e3c1baea90a8f0fe38ab64d0", "n_ctx": 262144, "temperature": 0.6, "top_p": 0.95}',
  validate => false);
SELECT ovra.create_model('llama-3.2-1b-instruct-Q8_0', 'llamacpp_generate',
  '{"model": "unsloth/Llama-3.2-1B-Instruct-GGUF", "model_file": "Llama-3.2-1B-Instruct-Q8_0.gguf", "revision": "b69aef112e9f895e6f98d7ae0949f72ff09aa401", "n_ctx": 131072, "temperature": 0.6, "top_p": 0.95}',
  validate => false);
SELECT ovra.create_model('bge-small-en-v1.5-f16', 'llamacpp_embeddings',
  '{"model": "unsloth/bge-small-en-v1.5-GGUF", "model_file": "bge-small-en-v1.5-f16.gguf", "revision": "395309658a295cc893b3aa279136ce84f472fc62", "n_ctx": 512}',
  validate => false);
SELECT ovra.create_model('nomic-embed-text-v1.5-Q8_0', 'llamacpp_embeddings',
  '{"model": "nomic-ai/nomic-embed-text-v1.5-GGUF", "model_file": "nomic-embed-text-v1.5.Q8_0.gguf", "revision": "0188c9bf409793f810680a5a431e7b899c46104c", "n_ctx": 2048}',
  validate => false);
SELECT ovra.create_model('bge-m3-f16', 'llamacpp_embeddings',
  '{"model": "CompendiumLabs/bge-m3-gguf", "model_file": "bge-m3-f16.gguf", "revision": "1864f47f9824dace6802faf1ff83c5558ba8207b", "n_ctx": 8192}',
  validate => false);
SELECT ovra.create_model('qwen3-embedding-0.6b-Q8_0', 'llamacpp_embeddings',
  '{"model": "Qwen/Qwen3-Embedding-0.6B-GGUF", "model_file": "Qwen3-Embedding-0.6B-Q8_0.gguf", "revision": "370f27d7550e0def9b39c1f16d3fbaa13aa67728", "n_ctx": 16384}',
  validate => false);
SELECT ovra.create_model('qwen3-embedding-4b-Q8_0', 'llamacpp_embeddings',
  '{"model": "Qwen/Qwen3-Embedding-4B-GGUF", "model_file": "Qwen3-Embedding-4B-Q8_0.gguf", "revision": "f4602530db1d980e16da9d7d3a70294cf5c190be", "n_ctx": 20480}',
  validate => false);
