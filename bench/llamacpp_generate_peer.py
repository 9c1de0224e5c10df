#!/usr/bin/env python3
"""The peer half of bench/llamacpp_generate.sh: writes the random Llama GGUF (kept in WORKDIR under
the hash of its script, so later runs reuse it), picks a user text whose "chatml" prompt is exactly
64 tokens, then times greedy generation of 128 tokens: llama-server's /completion with that prompt
(no prompt cache, no repetition penalty) and the adapter's bench binary, each side a warm-up and 5
rounds, taken in turn, on the same threads and n_ctx 4096. Prints the median rates, the cost of the
adapter's fresh context per call, and the ratio last.

    llamacpp_generate_peer.py BENCH WORKDIR THREADS
"""
import hashlib
import http.client
import json
import os
import pathlib
import random
import statistics
import string
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
PEERS = HERE.parent / "test" / "peers"
sys.path.insert(0, str(PEERS))
from llama_server import serve  # noqa: E402

N_CTX, PROMPT_TOKENS, NEW_TOKENS, ROUNDS = 4096, 64, 128, 5


def chatml(text):
    return f"<|im_start|>user\n{text}<|im_end|>\n<|im_start|>assistant\n"


def cached_model(work):
    script = PEERS / "random_llama_gguf.py"
    digest = hashlib.sha256(script.read_bytes()).hexdigest()[:16]
    path = os.path.join(work, f"random-llama-{digest}.gguf")
    if not os.path.exists(path):
        print(f"writing {path}", flush=True)
        subprocess.run([sys.executable, str(script), path], check=True)
    return path


def main(bench, work, threads):
    os.makedirs(work, exist_ok=True)
    model = cached_model(work)
    rng = random.Random(11)
    words = " ".join("".join(rng.choice(string.ascii_lowercase) for _ in range(rng.randint(2, 9)))
                     for _ in range(200))

    # llama-server's prompt pass multiplies through ggml's BLAS module, whose OpenBLAS (Debian's
    # threaded build) starts one thread per CPU beside the -t threads unless OPENBLAS_NUM_THREADS
    # says otherwise (OpenBLAS's documented setting): some 22 runnable threads for an 8-thread run,
    # so the prompt's time swung with whatever else the machine ran. Both sides get the budget: the
    # server by that variable, ours as the extension's thread setting gives it to OpenBLAS.
    os.environ["OPENBLAS_NUM_THREADS"] = str(threads)
    args = ["-m", model, "-c", str(N_CTX), "-np", "1", "-t", str(threads), "-tb", str(threads), "-b", str(N_CTX)]
    with serve(args, os.path.join(work, "server.log")) as (_, port):
        def call(path, body):
            # A connection per request: the server drops one left idle while ours runs its round.
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=3600)
            conn.request("POST", path, json.dumps(body), {"Content-Type": "application/json"})
            r = conn.getresponse()
            data = r.read()
            conn.close()
            assert r.status == 200, data
            return json.loads(data)

        def count(text):
            tokens = call("/tokenize", {"content": chatml(text), "add_special": True, "parse_special": True})["tokens"]
            assert tokens[0] == 1, "the count must include the BOS token that both sides add"
            return len(tokens)

        cut = next((n for n in range(1, len(words)) if count(words[:n]) == PROMPT_TOKENS), None)
        assert cut is not None, f"no prefix renders to {PROMPT_TOKENS} tokens"
        text = words[:cut]
        prompt_file = os.path.join(work, "prompt.txt")
        with open(prompt_file, "w") as f:
            f.write(text)

        request = {"prompt": chatml(text), "n_predict": NEW_TOKENS, "temperature": 0, "cache_prompt": False,
                   "repeat_penalty": 1.0}
        ours = subprocess.Popen([bench, model, prompt_file, str(N_CTX), str(threads), str(NEW_TOKENS)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        call("/completion", request)
        assert ours.stdout.readline().strip() == "ready", "the bench binary failed to start"
        # The rounds alternate, so a change in the machine's load reaches both sides alike.
        our_seconds, server_seconds, server_timings = [], [], []
        for _ in range(ROUNDS):
            start = time.perf_counter()
            got = call("/completion", request)
            server_seconds.append(time.perf_counter() - start)
            assert got["tokens_predicted"] == NEW_TOKENS, got
            server_timings.append(got["timings"])
            ours.stdin.write("\n")
            ours.stdin.flush()
            line = ours.stdout.readline()
            assert line, "the bench binary failed"
            our_seconds.append(float(line))
        ours.stdin.close()
        out = json.loads(ours.stdout.readline())
        assert ours.wait() == 0, "the bench binary failed"

    theirs_text = got["content"]
    ours_rate = NEW_TOKENS / statistics.median(our_seconds)
    theirs_rate = NEW_TOKENS / statistics.median(server_seconds)
    context_ms = 1000 * statistics.median(out["context_seconds"])
    prompt_ms = statistics.median(t["prompt_ms"] for t in server_timings)
    predicted_ms = statistics.median(t["predicted_ms"] for t in server_timings)
    print(f"same reply: {'yes' if out['reply'] == theirs_text else 'no'}")
    print(f"{PROMPT_TOKENS}-token prompt + {NEW_TOKENS} greedy tokens, {threads} threads, n_ctx {N_CTX}, "
          f"median of {ROUNDS} alternating rounds, prompt included")
    print(f"ovra:         {ours_rate:8.2f} tokens/s ({1000 * statistics.median(our_seconds):.0f} ms a call)")
    print(f"llama-server: {theirs_rate:8.2f} tokens/s ({1000 * statistics.median(server_seconds):.0f} ms a request; "
          f"its own timings: prompt {prompt_ms:.0f} ms, generation {predicted_ms:.0f} ms)")
    print(f"context:      {context_ms:.1f} ms to create and free a fresh {N_CTX}-position context "
          f"(ovra makes one per call, of the positions the call can reach; llama-server keeps its own)")
    print(f"ratio ovra/llama-server: {ours_rate / theirs_rate:.2f}")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]))
