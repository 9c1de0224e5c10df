"""A random Llama (by default hidden 1024, 8 layers, 16 heads, 4 K/V heads, intermediate 2816,
vocabulary 32000; OVRA_BENCH_SHAPE=tinyllama for TinyLlama-1.1B's shape), written as safetensors
for our decoder and, from the same arrays, as an F32 GGUF (the precision our decoder computes in)
for llama.cpp; then greedy tokens per second for a 128-token prompt plus 128 new tokens, prompt
included, ours (argv[1]) against llama-server and, as a second figure, LlamaForCausalLM.generate
with eager attention and its cache, torch.set_num_threads(N); OPENBLAS_NUM_THREADS=N for all three.

Why transformers once measured 2.2 tokens/s here: Debian's torch is built with the generic BLAS
(BLAS_INFO=generic), so its products go through libblas.so.3, which this root resolves to OpenBLAS's
POSIX-threads build. torch.set_num_threads sizes only torch's own OpenMP team; OpenBLAS starts one
thread per CPU (15 here) of its own, and both teams spin while they wait for each other, so that a
run at 8 threads kept some 23 threads busy. With OPENBLAS_NUM_THREADS=N, as OpenBLAS documents for
programs that thread themselves, the same run made 48 tokens/s on a lightly loaded machine, where
without it the run had not ended after 140 s. llama-server gets the variable too: Debian's llama.cpp
multiplies the prompt through its BLAS module, whose OpenBLAS it does not size from -t (some 22
runnable threads at -t 8). Ours sizes OpenBLAS from the budget, as the extension's thread setting does.

llama-server runs as its users run it: `-t`/`-tb` the thread budget, one slot, the prompt given as
token ids, greedy sampling (top-k 1), EOS ignored so that all 128 tokens are made, no prompt cache;
its rate is taken from the timings it reports (prompt and generation), a warm-up request first.
Ours and llama.cpp run 5 rounds in turns, each rate the median of its rounds.
The first 16 greedy ids of both engines must be equal before anything is timed."""
import json
import os
import statistics
import subprocess
import sys
import time
import urllib.request

# OpenBLAS reads its thread count once, when the first of numpy and torch loads it.
os.environ["OPENBLAS_NUM_THREADS"] = sys.argv[3]
import gguf  # noqa: E402
import numpy as np  # noqa: E402

import torch  # noqa: E402
from transformers import LlamaConfig, LlamaForCausalLM  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "test", "peers"))
from llama_server import serve  # noqa: E402
from random_llama_gguf import vocabulary  # noqa: E402
from tiny_gguf import add_spm_vocabulary  # noqa: E402

BENCH, OUT, THREADS = sys.argv[1], sys.argv[2], int(sys.argv[3])
PROMPT, NEW = 128, 128
ROUNDS = 5
SHAPES = {
    "default": dict(hidden_size=1024, intermediate_size=2816, num_hidden_layers=8, num_attention_heads=16,
                    num_key_value_heads=4),
    "tinyllama": dict(hidden_size=2048, intermediate_size=5632, num_hidden_layers=22, num_attention_heads=32,
                      num_key_value_heads=4),
}
name = os.environ.get("OVRA_BENCH_SHAPE", "default")
out = os.path.join(OUT, name)
os.makedirs(out, exist_ok=True)
torch.manual_seed(0)
config = LlamaConfig(vocab_size=32000, max_position_embeddings=2048, rms_norm_eps=1e-5, **SHAPES[name])
model = LlamaForCausalLM._from_config(config, attn_implementation="eager").eval()
model.save_pretrained(out, safe_serialization=True)
with open(os.path.join(out, "config.json")) as f:
    text = f.read()
# Our reader takes the rotary base from "rope_theta", as released checkpoints write it.
c = json.loads(text)
c["rope_theta"] = (c.pop("rope_parameters", None) or {}).get("rope_theta", 10000.0)
with open(os.path.join(out, "config.json"), "w") as f:
    json.dump(c, f)


def write_gguf(path):
    """The same tensors under llama.cpp's names. Its rotary embedding pairs neighbouring features
    where the checkpoint pairs the two halves of each head, so the Q and K rows are reordered per
    head, as llama.cpp's own converter does."""
    def permute(w, heads):
        return w.reshape(heads, 2, w.shape[0] // heads // 2, *w.shape[1:]).swapaxes(1, 2).reshape(w.shape)

    sd = {k: v.detach().float().numpy() for k, v in model.state_dict().items()}
    heads, kv_heads = config.num_attention_heads, config.num_key_value_heads
    writer = gguf.GGUFWriter(path, "llama")
    writer.add_context_length(config.max_position_embeddings)
    writer.add_embedding_length(config.hidden_size)
    writer.add_block_count(config.num_hidden_layers)
    writer.add_feed_forward_length(config.intermediate_size)
    writer.add_head_count(heads)
    writer.add_head_count_kv(kv_heads)
    writer.add_rope_dimension_count(config.hidden_size // heads)
    writer.add_rope_freq_base(10000.0)
    writer.add_layer_norm_rms_eps(config.rms_norm_eps)
    writer.add_file_type(gguf.LlamaFileType.ALL_F32)
    add_spm_vocabulary(writer, *vocabulary())
    writer.add_tensor("token_embd.weight", sd["model.embed_tokens.weight"])
    writer.add_tensor("output_norm.weight", sd["model.norm.weight"])
    writer.add_tensor("output.weight", sd["lm_head.weight"])
    for i in range(config.num_hidden_layers):
        p = f"model.layers.{i}."
        writer.add_tensor(f"blk.{i}.attn_norm.weight", sd[p + "input_layernorm.weight"])
        writer.add_tensor(f"blk.{i}.attn_q.weight", permute(sd[p + "self_attn.q_proj.weight"], heads))
        writer.add_tensor(f"blk.{i}.attn_k.weight", permute(sd[p + "self_attn.k_proj.weight"], kv_heads))
        writer.add_tensor(f"blk.{i}.attn_v.weight", sd[p + "self_attn.v_proj.weight"])
        writer.add_tensor(f"blk.{i}.attn_output.weight", sd[p + "self_attn.o_proj.weight"])
        writer.add_tensor(f"blk.{i}.ffn_norm.weight", sd[p + "post_attention_layernorm.weight"])
        writer.add_tensor(f"blk.{i}.ffn_gate.weight", sd[p + "mlp.gate_proj.weight"])
        writer.add_tensor(f"blk.{i}.ffn_up.weight", sd[p + "mlp.up_proj.weight"])
        writer.add_tensor(f"blk.{i}.ffn_down.weight", sd[p + "mlp.down_proj.weight"])
    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()


gguf_file = os.path.join(out, "model.gguf")
write_gguf(gguf_file)

ids_file = os.path.join(out, "ours-ids.json")


def ours_rate():
    res = subprocess.run([BENCH, out, str(PROMPT), str(NEW), str(THREADS), ids_file], check=True, capture_output=True,
                         text=True).stdout.split()
    return int(res[0]) / float(res[1])


def complete(base):
    body = {"prompt": list(range(1, PROMPT + 1)), "n_predict": NEW, "ignore_eos": True, "samplers": ["top_k"],
            "top_k": 1, "temperature": 0.0, "cache_prompt": False, "return_tokens": True}
    req = urllib.request.Request(base + "/completion", json.dumps(body).encode(), {"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=600) as r:
        return json.load(r)


args = ["-m", gguf_file, "-t", str(THREADS), "-tb", str(THREADS), "-np", "1", "-c", str(2 * (PROMPT + NEW)),
        "--no-webui"]
# The rounds alternate, so that a change of the machine's load reaches both engines alike; each
# rate is the median of its rounds.
ours_rates, llama_rates = [], []
with serve(args, os.path.join(out, "llama-server.log")) as (base, _):
    answer = complete(base)  # also the warm-up
    their_ids = answer["tokens"]
    ours_rates.append(ours_rate())
    with open(ids_file) as f:
        our_ids = json.load(f)
    same = our_ids[:16] == their_ids[:16]
    print(f"greedy ids, first 16: ours {our_ids[:16]}, llama.cpp {their_ids[:16]}: {'equal' if same else 'NOT EQUAL'}")
    if not same:
        sys.exit(1)
    for r in range(ROUNDS):
        t = complete(base)["timings"]
        llama_rates.append(NEW / ((t["prompt_ms"] + t["predicted_ms"]) / 1000))
        if r > 0:
            ours_rates.append(ours_rate())
ours = statistics.median(ours_rates)
llama_rate = statistics.median(llama_rates)

torch.set_num_threads(THREADS)
ids = torch.arange(1, PROMPT + 1).unsqueeze(0)


def theirs():
    with torch.inference_mode():
        model.generate(ids, attention_mask=torch.ones_like(ids), do_sample=False, max_new_tokens=NEW,
                       min_new_tokens=NEW, use_cache=True, pad_token_id=0)


theirs()
start = time.perf_counter()
theirs()
torch_rate = NEW / (time.perf_counter() - start)
print(f"{name}: {PROMPT}-token prompt + {NEW} greedy tokens at {THREADS} threads: ours {ours:.1f} tokens/s, "
      f"llama.cpp {llama_rate:.1f} tokens/s, transformers eager {torch_rate:.1f} tokens/s")
print(f"ratio ours/transformers {ours / torch_rate:.2f}")
print(f"ratio ours/llama.cpp {ours / llama_rate:.2f}")
