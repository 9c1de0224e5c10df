#!/usr/bin/env python3
"""Boundaries of the text splitter against an independent segmenter: every cut that the probe (first
argument) reports as made at a sentence, word or grapheme boundary must be a boundary of that kind
for python3-unicode-segmentation-rs on the same text. Offsets in messages are in code points."""
import json
import random
import subprocess
import sys

import unicode_segmentation_rs as seg

PROBE = sys.argv[1]
rng = random.Random(33)
KINDS = {1: "sentence", 2: "word", 3: "grapheme"}

# Where ICU and the Rust segmenter disagree by design, as (kind, the text just before the cut, the
# text just after it): a cut that matches one of these is accepted.
#  - None known so far: ICU's dictionary word breaks (Thai, Chinese, Japanese) only add boundaries
#    inside runs the Rust segmenter cuts at every character, so they agree with it.
KNOWN_DIFFERENCES = []

WORDS = ["river", "Mr.", "e.g.", "3.14", "don't", "co-op", "U.S.A.", "\u00e9t\u00e9", "na\u00efve", "x1y2"]
PIECES = [
    lambda: rng.choice(WORDS),
    lambda: " ",
    lambda: rng.choice([". ", "! ", "? ", ", ", "; ", ".\u201d ", ") ", "... "]),
    lambda: rng.choice(["\n", "\r\n", "\n\n", "\u2029"]),
    lambda: rng.choice(["\u4e2d\u6587\u5b57\u7b26\u6d4b\u8bd5\u3002", "\u65e5\u672c\u8a9e\u306e\u6587\u7ae0\u3067\u3059\u3002",
                        "\u0e2a\u0e27\u0e31\u0e2a\u0e14\u0e35\u0e04\u0e23\u0e31\u0e1a"]),
    lambda: rng.choice(["\U0001F469\u200D\U0001F4BB", "\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA", "\u2764\ufe0f",
                        "\U0001F44D\U0001F3FD"]),
    lambda: rng.choice(["e\u0301", "a\u0308\u0323", "\u0915\u094d\u0937", "\u1100\u1161\u11a8"]),
    lambda: rng.choice(["\u05e9\u05dc\u05d5\u05dd", "\u0645\u0631\u062d\u0628\u0627"]),
    lambda: "\u00a0",
    lambda: "".join(rng.choice("abcdefghij") for _ in range(rng.randint(20, 120))),
]


def boundaries(text):
    """Byte offsets of each kind's boundaries, as the Rust segmenter finds them, and the byte ranges
    it says nothing about: its sentences leave out the pieces without letters or digits, so a cut
    strictly inside such a gap cannot be judged."""
    data = text.encode()
    out = {}
    pos, sentence, gaps = 0, {0, len(data)}, []
    for s in seg.unicode_sentences(text):
        start = data.index(s.encode(), pos)
        if start > pos:
            gaps.append((pos, start))
        sentence.update((start, start + len(s.encode())))
        pos = start + len(s.encode())
    if pos < len(data):
        gaps.append((pos, len(data)))
    out[1] = sentence
    out[2] = {i for i, _ in seg.split_word_bound_indices(text)} | {0, len(data)}
    out[3] = {i for i, _ in seg.grapheme_indices(text, True)} | {0, len(data)}
    return out, gaps


def main():
    cases = []
    for _ in range(3000):
        unit = rng.choice(["chars", "words"])
        desired = rng.randint(2, 60) if unit == "chars" else rng.randint(2, 12)
        text = "".join(rng.choice(PIECES)() for _ in range(rng.randint(5, 80)))
        cases.append(dict(text=text, desired=desired, max=desired + rng.choice([0, desired]),
                          overlap=rng.choice([0, desired // 3]), unit=unit))
    out = subprocess.run([PROBE], input="".join(json.dumps(c) + "\n" for c in cases), capture_output=True,
                         text=True, check=True).stdout.splitlines()
    checked, failures = 0, []
    for case, line in zip(cases, out):
        text = case["text"]
        data = text.encode()
        peer = None
        for _, _, cut, kind in json.loads(line):
            if kind not in KINDS:
                continue
            peer = peer or boundaries(text)
            if cut in peer[0][kind]:
                checked += 1
                continue
            if kind == 1 and any(a < cut < b for a, b in peer[1]):
                continue
            checked += 1
            before, after = data[:cut].decode()[-8:], data[cut:].decode()[:8]
            if any(k == KINDS[kind] and before.endswith(b) and after.startswith(a) for k, b, a in KNOWN_DIFFERENCES):
                continue
            failures.append(f"{KINDS[kind]} cut at code point {len(data[:cut].decode())} is no boundary of the peer: "
                            f"{before!r} | {after!r}")
    for f in failures[:20]:
        print(f)
    print(f"{checked} cuts checked, {len(failures)} not on the peer's boundaries")
    sys.exit(1 if failures or checked < 1000 else 0)


if __name__ == "__main__":
    main()
