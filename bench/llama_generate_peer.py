"""A random Llama (by default hidden 1024, 8 layers, 16 heads, 4 K/V heads, intermediate 2816,
vocabulary 32000; OVRA_BENCH_SHAPE=tinyllama for TinyLlama-1.1B's shape); then greedy tokens per
second for a 128-token prompt plus 128 new tokens, ours (argv[1]) against LlamaForCausalLM.generate
with eager attention and its cache, torch.set_num_threads(N)."""
import os
import subprocess
import sys
import time

import torch
from transformers import LlamaConfig, LlamaForCausalLM

BENCH, OUT, THREADS = sys.argv[1], sys.argv[2], int(sys.argv[3])
PROMPT, NEW = 128, 128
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
import json  # noqa: E402
c = json.loads(text)
c["rope_theta"] = (c.pop("rope_parameters", None) or {}).get("rope_theta", 10000.0)
with open(os.path.join(out, "config.json"), "w") as f:
    json.dump(c, f)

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
res = subprocess.run([BENCH, out, str(PROMPT), str(NEW), str(THREADS)], check=True, capture_output=True,
                     text=True).stdout.split()
ours = int(res[0]) / float(res[1])
print(f"{name}: {PROMPT}-token prompt + {NEW} greedy tokens at {THREADS} threads: "
      f"ours {ours:.1f} tokens/s, transformers eager {torch_rate:.1f} tokens/s")
print(f"ratio {ours / torch_rate:.2f}")
