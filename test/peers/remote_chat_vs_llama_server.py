#!/usr/bin/env python3
"""The chat-completions adapter against llama-server: the tiny GGUF model written here, served with
the chatml template on a free loopback port. The driver sends each of three prompts itself, with the
body the adapter builds for a configuration's system prompt and the call's temperature 0 and
max_tokens 8; the adapter, run through the probe with the three prompts at once, must give exactly
the same contents, in prompt order.

    remote_chat_vs_llama_server.py PROBE
"""
import sys

from remote_vs_llama_server import llama_server, post, probe

SYSTEM = "You answer in one word."
PROMPTS = ["What is the capital of France?", "hello", "Count from one to ten, please."]


def main(probe_path):
    # One slot: the server then decodes each request alone, whichever client sends it, so that
    # greedy answers cannot differ by what else shares a batch.
    with llama_server("--chat-template", "chatml", "-c", "2048", "-np", "1", "-t", "2", "--seed", "1") as base:
        url = base + "/v1/chat/completions"
        own = []
        for p in PROMPTS:
            body = {"max_tokens": 8, "messages": [{"content": SYSTEM, "role": "system"}, {"content": p, "role": "user"}],
                    "model": "tiny", "temperature": 0.0}
            content = post(url, body)["choices"][0]["message"]["content"]
            assert isinstance(content, str) and content, content
            own.append(content)

        options = {"url": url, "model": "tiny", "system_prompt": SYSTEM}
        got = probe(probe_path, {"provider": "completions", "options": options, "operation": "perform_batch",
                                 "inputs": PROMPTS, "call": {"temperature": 0, "max_tokens": 8},
                                 "settings": {"egress_allowlist": "127.0.0.1"}})
        assert "result" in got, got
        assert got["result"] == own, f"adapter {got['result']!r} != server {own!r}"
        print(f"{len(PROMPTS)} answers match llama-server's own: {own!r}")

if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: remote_chat_vs_llama_server.py PROBE")
    main(sys.argv[1])
