#!/usr/bin/env python3
"""Writes a Llama-shaped GGUF model of about 290 million parameters: F16 random weights from a fixed
seed (F32 norms), hidden 1024, 20 layers, 16 heads over 4 K/V heads, feed-forward 2816, and an SPM
vocabulary of 32,000 tokens (three special tokens, the 256 byte tokens, printable ASCII and
one- to three-letter pieces). The output rows of the special and byte tokens are zero, so greedy
decoding only picks pieces and never ends early. The tensors are written one at a time, so the
writer never holds the whole model in memory; the file appears under its name only when complete.

    random_llama_gguf.py OUT.gguf
"""
import itertools
import os
import string
import sys

import gguf
import numpy as np

from tiny_gguf import add_spm_vocabulary

N_VOCAB, N_EMBD, N_LAYER, N_HEAD, N_HEAD_KV, N_FF, N_CTX = 32000, 1024, 20, 16, 4, 2816, 4096
SEED = 20261218
STD = 0.02


def vocabulary():
    pieces = ["<unk>", "<s>", "</s>"] + [f"<0x{b:02X}>" for b in range(256)]
    pieces += ["\u2581"] + [chr(c) for c in range(0x21, 0x7F)]
    pieces += ["\u2581" + c for c in string.ascii_lowercase]
    for n in (2, 3):
        for prefix in ("\u2581", ""):
            pieces += [prefix + "".join(t) for t in itertools.product(string.ascii_lowercase, repeat=n)]
    pieces = pieces[:N_VOCAB]
    assert len(pieces) == N_VOCAB and len(set(pieces)) == N_VOCAB
    types = [gguf.TokenType.UNKNOWN, gguf.TokenType.CONTROL, gguf.TokenType.CONTROL] + [gguf.TokenType.BYTE] * 256
    types += [gguf.TokenType.NORMAL] * (N_VOCAB - len(types))
    # Longer pieces merge first.
    scores = [0.0] * 259 + [float(len(p)) - i / N_VOCAB for i, p in enumerate(pieces[259:])]
    return [p.encode("utf-8") for p in pieces], scores, types


def tensors():
    """(name, shape, dtype) in file order."""
    out = [("token_embd.weight", (N_VOCAB, N_EMBD), np.float16), ("output_norm.weight", (N_EMBD,), np.float32),
           ("output.weight", (N_VOCAB, N_EMBD), np.float16)]
    kv = N_EMBD // N_HEAD * N_HEAD_KV
    for i in range(N_LAYER):
        out += [(f"blk.{i}.attn_norm.weight", (N_EMBD,), np.float32),
                (f"blk.{i}.attn_q.weight", (N_EMBD, N_EMBD), np.float16),
                (f"blk.{i}.attn_k.weight", (kv, N_EMBD), np.float16),
                (f"blk.{i}.attn_v.weight", (kv, N_EMBD), np.float16),
                (f"blk.{i}.attn_output.weight", (N_EMBD, N_EMBD), np.float16),
                (f"blk.{i}.ffn_norm.weight", (N_EMBD,), np.float32),
                (f"blk.{i}.ffn_gate.weight", (N_FF, N_EMBD), np.float16),
                (f"blk.{i}.ffn_up.weight", (N_FF, N_EMBD), np.float16),
                (f"blk.{i}.ffn_down.weight", (N_EMBD, N_FF), np.float16)]
    return out


def main(path):
    rng = np.random.default_rng(SEED)
    tokens, scores, types = vocabulary()
    partial = path + ".partial"
    writer = gguf.GGUFWriter(partial, "llama")
    writer.add_name("ovra-random-llama")
    writer.add_context_length(N_CTX)
    writer.add_embedding_length(N_EMBD)
    writer.add_block_count(N_LAYER)
    writer.add_feed_forward_length(N_FF)
    writer.add_head_count(N_HEAD)
    writer.add_head_count_kv(N_HEAD_KV)
    writer.add_rope_dimension_count(N_EMBD // N_HEAD)
    writer.add_rope_freq_base(10000.0)
    writer.add_layer_norm_rms_eps(1e-5)
    writer.add_file_type(gguf.LlamaFileType.MOSTLY_F16)
    add_spm_vocabulary(writer, tokens, scores, types)

    layout = tensors()
    for name, shape, dtype in layout:
        writer.add_tensor_info(name, shape, np.dtype(dtype), int(np.prod(shape)) * np.dtype(dtype).itemsize)
    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_ti_data_to_file()
    for name, shape, dtype in layout:
        if dtype == np.float32:
            data = np.ones(shape, dtype=np.float32)
        else:
            data = (rng.standard_normal(shape, dtype=np.float32) * STD).astype(np.float16)
            if name == "output.weight":
                data[:259] = 0
        writer.write_tensor_data(data)
    writer.close()
    os.replace(partial, path)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: random_llama_gguf.py OUT.gguf")
    main(sys.argv[1])
