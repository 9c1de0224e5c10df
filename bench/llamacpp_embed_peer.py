#!/usr/bin/env python3
"""The peer half of bench/llamacpp_embed.sh: writes the tiny GGUF and 1,000 short texts, runs the
adapter's bench binary, then llama-server with the same settings, one request per text from one
client, and prints both rates and their ratio.

    llamacpp_embed_peer.py BENCH WORKDIR
"""
import http.client
import json
import os
import pathlib
import random
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
PEERS = HERE.parent / "test" / "peers"
sys.path.insert(0, str(PEERS))
from llama_server import serve  # noqa: E402

N_CTX, THREADS, TEXTS = 512, 1, 1000
WORDS = "the of and to in is model vector query document table index server value embed text".split()


def main(bench, work):
    os.makedirs(work, exist_ok=True)
    model = os.path.join(work, "tiny.gguf")
    subprocess.run([sys.executable, str(PEERS / "tiny_gguf.py"), model], check=True)
    rng = random.Random(7)
    texts = [" ".join(rng.choice(WORDS) for _ in range(rng.randint(3, 10))) for _ in range(TEXTS)]
    texts_file = os.path.join(work, "texts.json")
    with open(texts_file, "w") as f:
        json.dump(texts, f)

    out = subprocess.run([bench, model, texts_file, str(N_CTX), str(THREADS), "mean"], check=True,
                         capture_output=True, text=True).stdout.split()
    n, seconds, context_seconds = int(out[0]), float(out[1]), float(out[2])
    ours = n / seconds
    print(f"ovra:         {ours:10.1f} texts/s ({n} texts in {seconds:.3f} s)")
    print(f"contexts:     {context_seconds:.3f} s to create and free {n} contexts ({1000 * context_seconds / n:.3f} ms "
          f"each); ovra makes one per call, a context per text would take {n / (seconds + context_seconds):.1f} texts/s")

    args = ["-m", model, "--embeddings", "--pooling", "mean", "-c", str(N_CTX), "-np", "1", "-t", str(THREADS),
            "-tb", str(THREADS), "-b", str(N_CTX), "-ub", str(N_CTX)]
    with serve(args, os.path.join(work, "server.log")) as (_, port):
        # One kept-alive connection: the client's own cost stays out of the server's figure.
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)

        def embed(t):
            conn.request("POST", "/v1/embeddings", json.dumps({"input": t, "model": "m"}),
                         {"Content-Type": "application/json"})
            r = conn.getresponse()
            body = r.read()
            assert r.status == 200, body

        for t in texts[:10]:
            embed(t)
        start = time.perf_counter()
        for t in texts:
            embed(t)
        theirs = len(texts) / (time.perf_counter() - start)
    print(f"llama-server: {theirs:10.1f} texts/s")
    print(f"ratio ovra/llama-server: {ours / theirs:.2f}")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
