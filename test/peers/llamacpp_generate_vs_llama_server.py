#!/usr/bin/env python3
"""Greedy generation of the llama.cpp generation adapter against llama-server's /completion on the
tiny Llama GGUF of the fixtures. The adapter renders each prompt with llama.cpp's built-in "chatml"
template (the fixture has none of its own); the server gets that rendered text as its raw prompt,
with the same context length and one thread, temperature 0, n_predict 16, no prompt cache and no
repetition penalty. The texts must be equal.

    llamacpp_generate_vs_llama_server.py PROBE FIXTURES
"""
import json
import os
import subprocess
import sys
import tempfile

from llama_server import post, serve

PROMPTS = ["hello world", "the quick brown fox", "a", "model vector query document table index", "12345 67890"]
N_CTX = 128
N_PREDICT = 16


def chatml(prompt):
    return f"<|im_start|>user\n{prompt}<|im_end|>\n<|im_start|>assistant\n"


def probe(probe_path, model):
    request = {"provider": "llamacpp_generate", "operation": "perform_batch", "inputs": PROMPTS,
               "options": {"local_path": model, "n_ctx": N_CTX, "chat_template": "chatml"},
               "call": {"temperature": 0, "max_tokens": N_PREDICT}}
    out = subprocess.run([probe_path], input=json.dumps(request), capture_output=True, text=True, check=True)
    got = json.loads(out.stdout)
    assert "result" in got, got
    return got["result"]


def main(probe_path, fixtures):
    model = os.path.join(fixtures, "hub", "ovra-gguf", "llama-tiny", "main", "llama-tiny.gguf")
    ours = probe(probe_path, model)
    with tempfile.TemporaryDirectory() as d:
        args = ["-m", model, "-c", str(N_CTX), "-np", "1", "-t", "1", "-tb", "1", "-b", str(N_CTX)]
        with serve(args, os.path.join(d, "server.log")) as (base, _):
            for prompt, mine in zip(PROMPTS, ours):
                theirs = post(base + "/completion", {"prompt": chatml(prompt), "n_predict": N_PREDICT, "temperature": 0,
                                                     "cache_prompt": False, "repeat_penalty": 1.0})["content"]
                assert mine == theirs, f"{prompt!r}: ours {mine!r}, llama-server {theirs!r}"
                print(f"{prompt!r}: {mine!r} equals llama-server's")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: llamacpp_generate_vs_llama_server.py PROBE FIXTURES")
    main(sys.argv[1], sys.argv[2])
