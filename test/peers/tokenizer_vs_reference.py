#!/usr/bin/env python3
"""Checks our tokenizer, through ovra-tokenize, against python3-tokenizers on the fixtures of
tokenizer_fixtures.py: for every shape and every string of the hard corpus, alone and in batches,
the ids, type ids, attention masks, batch padding and decode(skip_special_tokens=True) are equal, and
so is the decoding of arbitrary id sequences; runs of every code point meet the reference too.

usage: tokenizer_vs_reference.py OVRA_TOKENIZE FIXTURE_BASE"""
import json
import os
import random
import subprocess
import sys

from tokenizers import Tokenizer

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL, BASE = sys.argv[1], sys.argv[2]
SHAPES = ("bert", "clip", "llama2", "llama3", "t5")
BATCH = 16

fixtures = subprocess.run([sys.executable, os.path.join(HERE, "tokenizer_fixtures.py"), BASE], check=True,
                          capture_output=True, text=True).stdout.strip()
hard = json.load(open(os.path.join(fixtures, "hard.json"), encoding="utf-8"))
assert len(hard) >= 1000, len(hard)


def reference(tok, enc):
    return {"ids": enc.ids, "type_ids": enc.type_ids, "attention_mask": enc.attention_mask,
            "decoded": tok.decode(enc.ids, skip_special_tokens=True)}


failures = []
variants = sorted(f[:-5] for f in os.listdir(fixtures) if f.startswith("variant_"))
for shape in SHAPES + tuple(variants):
    path = os.path.join(fixtures, shape + ".json")
    tok = Tokenizer.from_file(path)
    batches = [hard[i:i + BATCH] for i in range(0, len(hard), BATCH)]
    # Arbitrary id sequences too: byte tokens that make no valid UTF-8, specials kept or skipped.
    rng = random.Random(shape)
    size = tok.get_vocab_size(with_added_tokens=True)
    decodes = [([rng.randrange(size) for _ in range(rng.randint(0, 12))], rng.random() < 0.7) for _ in range(400)]
    lines = ([json.dumps({"text": t}) for t in hard] + [json.dumps({"texts": b}) for b in batches] +
             [json.dumps({"decode": ids, "skip_special_tokens": skip}) for ids, skip in decodes])
    run = subprocess.run([TOOL, path], input="\n".join(lines) + "\n", capture_output=True, text=True)
    if run.returncode != 0:
        failures.append(f"{shape}: ovra-tokenize exited with {run.returncode}: {run.stderr.strip()}")
        continue
    got = [json.loads(line) for line in run.stdout.split("\n") if line]
    if len(got) != len(lines):
        failures.append(f"{shape}: {len(got)} answers for {len(lines)} lines")
        continue
    shown = 0
    for text, ours in zip(hard, got[:len(hard)]):
        want = reference(tok, tok.encode(text))
        if ours != want:
            if shown < 8:
                keys = [k for k in want if ours.get(k) != want[k]]
                failures.append(f"{shape}: {text!r}: {keys} differ\n  ours {[ours.get(k) for k in keys]}\n"
                                f"  want {[want[k] for k in keys]}")
            shown += 1
    for batch, ours in zip(batches, got[len(hard):]):
        want = [reference(tok, e) for e in tok.encode_batch(batch)]
        if ours != want:
            if shown < 8:
                failures.append(f"{shape}: batch starting {batch[0]!r} differs")
            shown += 1
    for (ids, skip), ours in zip(decodes, got[len(hard) + len(batches):]):
        want = tok.decode(ids, skip_special_tokens=skip)
        if ours != {"decoded": want}:
            if shown < 8:
                failures.append(f"{shape}: decode {ids} (skip {skip}): ours {ours}, want {want!r}")
            shown += 1
    if shown > 8:
        failures.append(f"{shape}: {shown - 8} more differences")
    print(f"{shape}: {len(hard)} strings, {len(batches)} batches, {len(decodes)} decodings, {shown} differences")

# Every code point, 48 at a time with and without blanks between: the character classes of the BERT
# steps, the normal forms, and the byte-level and precompiled paths over all of Unicode.
SWEEP_SHAPES = ("bert", "clip", "llama2", "llama3", "t5", "variant_bert_nfd_strip", "variant_bert_nfkc_replace",
                "variant_bert_nfkd_merged", "variant_bert_split_contiguous")
sweep = []
for start in range(0x20, 0x30000, 48):
    chars = [chr(c) for c in range(start, start + 48) if not 0xD800 <= c < 0xE000]
    sweep += [" ".join(chars), "".join(chars)]
for shape in SWEEP_SHAPES:
    path = os.path.join(fixtures, shape + ".json")
    tok = Tokenizer.from_file(path)
    run = subprocess.run([TOOL, path], input="".join(json.dumps({"text": t}) + "\n" for t in sweep),
                         capture_output=True, text=True, check=True)
    got = [json.loads(line) for line in run.stdout.split("\n") if line]
    differ = [t for t, ours, enc in zip(sweep, got, map(tok.encode, sweep)) if ours != reference(tok, enc)]
    print(f"{shape}: {len(sweep)} code-point runs, {len(differ)} differences")
    failures += [f"{shape}: the run from U+{ord(t[0]):04X} differs" for t in differ[:4]]

if failures:
    print("\n".join(failures))
    sys.exit(1)
