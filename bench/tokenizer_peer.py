#!/usr/bin/env python3
"""Tokens per second on one thread, ours against python3-tokenizers' encode_batch
(RAYON_NUM_THREADS=1), on the BERT and Llama-3 shapes of the fixtures, 10,000 texts of about 64
tokens. usage: tokenizer_peer.py OVRA_TOKENIZER_BENCH FIXTURE_DIR"""
import json
import os
import random
import subprocess
import sys
import tempfile
import time

os.environ["RAYON_NUM_THREADS"] = "1"
from tokenizers import Tokenizer  # noqa: E402  (reads RAYON_NUM_THREADS when loaded)

BENCH, FIXTURES = sys.argv[1], sys.argv[2]
ROUNDS = int(os.environ.get("OVRA_BENCH_ROUNDS", "3"))
hard = json.load(open(os.path.join(FIXTURES, "hard.json"), encoding="utf-8"))
words = " ".join(hard[200:]).split()
rng = random.Random(7)

ratios = []
for shape in ("bert", "llama3"):
    path = os.path.join(FIXTURES, shape + ".json")
    tok = Tokenizer.from_file(path)
    # Words a text so that texts average about 64 tokens (special tokens included).
    sample = [" ".join(rng.choice(words) for _ in range(20)) for _ in range(200)]
    per_word = sum(sum(e.attention_mask) for e in tok.encode_batch(sample)) / (20 * len(sample))
    n = max(1, round(64 / per_word))
    texts = [" ".join(rng.choice(words) for _ in range(n)) for _ in range(10000)]
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False, encoding="utf-8") as f:
        json.dump(texts, f, ensure_ascii=False)
    out = subprocess.run([BENCH, path, f.name, str(ROUNDS)], check=True, capture_output=True, text=True).stdout.split()
    os.unlink(f.name)
    ours = int(out[0]) / float(out[1])
    tokens = 0
    start = time.perf_counter()
    for _ in range(ROUNDS):
        tokens += sum(sum(e.attention_mask) for e in tok.encode_batch(texts))
    theirs = tokens / (time.perf_counter() - start)
    print(f"{shape}: ovra {ours:,.0f} tokens/s, python3-tokenizers {theirs:,.0f} tokens/s "
          f"({tokens // ROUNDS / len(texts):.1f} tokens a text)")
    ratios.append((shape, ours / theirs))
print("ratio " + ", ".join(f"{s} {r:.2f}x" for s, r in ratios))
