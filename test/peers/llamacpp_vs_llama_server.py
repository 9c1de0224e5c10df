#!/usr/bin/env python3
"""The llama.cpp embeddings adapter against llama-server on the same GGUF files of the fixtures: for
each pooling (mean, cls, last; the decoder model without cls), the server is started on a free
loopback port with that pooling, the same context length, batch sizes and one thread, embeds every
text in a request of its own (L2-normalised, as the adapter normalises), and the adapter, run through
the probe, must give the same vectors within 1e-5.

    llamacpp_vs_llama_server.py PROBE FIXTURES
"""
import json
import os
import subprocess
import sys
import tempfile

from llama_server import post, serve

TEXTS = [
    "hello world",
    "a",
    "the quick brown fox jumps over the lazy dog",
    "Postgres",
    "model vector query document table index",
    "x y z",
    "",
    "12345",
    "mean pooling",
    "last one!",
]


def server_vectors(model, pooling, n_ctx, workdir):
    args = ["-m", model, "--embeddings", "--pooling", pooling, "-c", str(n_ctx), "-np", "1", "-t", "1", "-tb", "1",
            "-b", str(n_ctx), "-ub", str(n_ctx)]
    with serve(args, os.path.join(workdir, f"server-{pooling}.log")) as (base, _):
        out = []
        for t in TEXTS:
            data = post(base + "/v1/embeddings", {"input": t, "model": "m"})["data"]
            assert len(data) == 1, data
            out.append(data[0]["embedding"])
        return out


def probe(probe_path, options):
    request = {"provider": "llamacpp_embeddings", "options": options, "operation": "encode_batch", "inputs": TEXTS}
    out = subprocess.run([probe_path], input=json.dumps(request), capture_output=True, text=True, check=True)
    got = json.loads(out.stdout)
    assert "result" in got, got
    return got["result"]


def main(probe_path, fixtures):
    gguf = os.path.join(fixtures, "hub", "ovra-gguf")
    cases = [("bert-tiny/main/bert-tiny.gguf", 64, ("mean", "cls", "last")),
             ("llama-tiny/main/llama-tiny.gguf", 128, ("mean", "last"))]
    with tempfile.TemporaryDirectory() as d:
        for rel, n_ctx, poolings in cases:
            model = os.path.join(gguf, rel)
            for pooling in poolings:
                theirs = server_vectors(model, pooling, n_ctx, d)
                ours = probe(probe_path, {"local_path": model, "pooling": pooling, "n_ctx": n_ctx})
                assert len(ours) == len(theirs), (rel, pooling, len(ours))
                worst = 0.0
                for i, (a, b) in enumerate(zip(ours, theirs)):
                    assert len(a) == len(b), (rel, pooling, i, len(a), len(b))
                    diff = max(abs(x - y) for x, y in zip(a, b))
                    worst = max(worst, diff)
                    assert diff <= 1e-5, f"{rel} {pooling}: text {i} ({TEXTS[i]!r}) differs by {diff}"
                print(f"{rel} {pooling}: {len(TEXTS)} vectors of {len(ours[0])} match llama-server's "
                      f"(largest difference {worst:.2e})")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: llamacpp_vs_llama_server.py PROBE FIXTURES")
    main(sys.argv[1], sys.argv[2])
