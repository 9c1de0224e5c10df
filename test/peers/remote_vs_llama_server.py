#!/usr/bin/env python3
"""The OpenAI-style embeddings adapter against llama-server: a tiny GGUF model written here, served
with mean pooling on a free loopback port. The server embeds ten texts one request each; then the
adapter, run through the probe with chunks of 3 and 2 requests in flight, must give the same vectors
(within 1e-5) in input order, and dims() the width.

    remote_vs_llama_server.py PROBE
"""
import contextlib
import json
import os
import pathlib
import subprocess
import sys
import tempfile

from llama_server import post, serve

HERE = pathlib.Path(__file__).resolve().parent
TEXTS = [
    "hello world",
    "a",
    "the quick brown fox jumps over the lazy dog",
    "Postgres",
    "embeddings in input order",
    "x y z",
    "ten texts in all",
    "12345",
    "mean pooling",
    "last one!",
]


def probe(probe_path, request):
    out = subprocess.run([probe_path], input=json.dumps(request), capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


@contextlib.contextmanager
def llama_server(*args):
    """llama-server on the tiny GGUF model written into a temporary directory, with `args` added;
    yields its base URL and stops it on the way out."""
    with tempfile.TemporaryDirectory() as d:
        model = os.path.join(d, "tiny.gguf")
        subprocess.run([sys.executable, str(HERE / "tiny_gguf.py"), model], check=True)
        with serve(["-m", model, *args], os.path.join(d, "server.log")) as (base, _):
            yield base


def main(probe_path):
    with llama_server("--embeddings", "--pooling", "mean", "-c", "2048", "-np", "2", "-t", "2", "-b", "512",
                      "-ub", "512") as base:
        url = base + "/v1/embeddings"
        own = []
        for t in TEXTS:
            data = post(url, {"input": t, "model": "tiny"})["data"]
            assert len(data) == 1, data
            own.append(data[0]["embedding"])
        width = len(own[0])
        assert width > 0 and all(len(v) == width for v in own)

        options = {"url": url, "model": "tiny", "max_batch_size": 3, "max_concurrent_requests": 2}
        got = probe(probe_path, {"provider": "embeddings", "options": options, "operation": "encode_batch",
                                 "inputs": TEXTS, "settings": {"egress_allowlist": "127.0.0.1"}})
        assert "result" in got, got
        vectors = got["result"]
        assert len(vectors) == len(TEXTS), len(vectors)
        worst = 0.0
        for i, (a, b) in enumerate(zip(vectors, own)):
            assert len(a) == width, (i, len(a))
            diff = max(abs(x - y) for x, y in zip(a, b))
            worst = max(worst, diff)
            assert diff <= 1e-5, f"text {i} ({TEXTS[i]!r}) differs by {diff}"

        dims = probe(probe_path, {"provider": "embeddings", "options": options, "operation": "dims"})
        assert dims.get("result") == width, dims
        print(f"{len(TEXTS)} vectors of {width} match llama-server's own (largest difference {worst:.2e})")

if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: remote_vs_llama_server.py PROBE")
    main(sys.argv[1])
