#!/usr/bin/env python3
"""Property oracle of the text splitter, through the probe given as the first argument: over
generated texts (CRLF runs, blank lines, CJK, emoji ZWJ sequences, combining marks, NBSP,
right-to-left text, long runs without white space, 200-character words), by characters and by words,
with and without overlap, every chunk is non-empty, trimmed of Unicode White_Space, a slice of the
input and within the maximum as measured here; ends strictly increase; without overlap every
non-white-space character is covered; with overlap each chunk starts inside the previous one unless
that cannot fit, and shares at most the overlap with it."""
import json
import random
import re
import subprocess
import sys

PROBE = sys.argv[1]
TEXTS = 12000
rng = random.Random(20261217)

# Unicode White_Space (PropList.txt).
WHITE = set("\t\n\v\f\r \x85\xa0\u1680\u2028\u2029\u202f\u205f\u3000") | {chr(c) for c in range(0x2000, 0x200B)}
WORD_RUN = re.compile(rb"[^ \t\n\r]+")

PIECES = [
    lambda: rng.choice(["alpha", "beta", "gamma", "delta", "Mr.", "e.g.", "don't", "x1", "well-known"]),
    lambda: rng.choice([". ", "! ", "? ", ", ", "; ", "... "]),
    lambda: " " * rng.randint(1, 3),
    lambda: "\r\n" * rng.randint(1, 4),
    lambda: "\n" * rng.randint(1, 4),
    lambda: "\n  \n",
    lambda: "\r\r\n",
    lambda: "\t",
    lambda: rng.choice(["中文字符测试", "日本語の文章です。", "한국어 문장"]),
    lambda: rng.choice(["\U0001F469\u200D\U0001F4BB", "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466",
                        "\U0001F1EB\U0001F1F7", "\u2764\ufe0f"]),
    lambda: rng.choice(["e\u0301", "a\u0308\u0323", "n\u0303o", "\u0915\u094d\u0937"]),
    lambda: "\u00a0",
    lambda: rng.choice(["\u05e9\u05dc\u05d5\u05dd \u05e2\u05d5\u05dc\u05dd", "\u0645\u0631\u062d\u0628\u0627 \u0628\u0643\u0645"]),
    lambda: "".join(rng.choice("abcdefgh") for _ in range(rng.randint(50, 400))),
    lambda: "w" * 200,
    lambda: rng.choice(["\u3000", "\u2028", "\x85", "\u2003", "\f", "\v"]),
    lambda: "\u0e2a\u0e27\u0e31\u0e2a\u0e14\u0e35\u0e04\u0e23\u0e31\u0e1a",
]


def make_text():
    parts = [rng.choice(PIECES)() for _ in range(rng.randint(0, 60))]
    return "".join(parts)


def make_case():
    unit = rng.choice(["chars", "words"])
    desired = rng.randint(1, 80) if unit == "chars" else rng.randint(1, 15)
    maximum = desired + rng.choice([0, 0, rng.randint(1, desired + 1)])
    overlap = 0 if desired == 1 or rng.random() < 0.5 else rng.randint(1, desired - 1)
    return dict(text=make_text(), desired=desired, max=maximum, overlap=overlap, unit=unit)


def measure(s, unit):
    return len(s) if unit == "chars" else len(WORD_RUN.findall(s.encode()))


def check(case, spans):
    text, unit = case["text"], case["unit"]
    data = text.encode()
    # Byte offset -> character index, for slices.
    index = {}
    pos = 0
    for i, ch in enumerate(text):
        index[pos] = i
        pos += len(ch.encode())
    index[pos] = len(text)
    chunks = []
    for b, e, _, _ in spans:
        if b not in index or e not in index or not b < e:
            return f"span {b},{e} is not a slice at character boundaries"
        s, t = index[b], index[e]
        chunk = text[s:t]
        if data[b:e].decode() != chunk:
            return "slice mismatch"
        if chunk[0] in WHITE or chunk[-1] in WHITE:
            return f"chunk {chunk!r} is not trimmed"
        if measure(chunk, unit) > case["max"]:
            return f"chunk {chunk!r} measures {measure(chunk, unit)} > {case['max']}"
        chunks.append((s, t))
    for (s0, t0), (s1, t1) in zip(chunks, chunks[1:]):
        if not t1 > t0:
            return f"ends do not increase: {t0} then {t1}"
        if case["overlap"] == 0:
            if s1 < t0:
                return "chunks overlap without overlap"
        else:
            if s0 < s1 < t0:
                if measure(text[s1:t0], unit) > case["overlap"]:
                    return f"shared text {text[s1:t0]!r} exceeds the overlap"
            elif s1 >= t0:
                # Allowed only where no overlap can fit: a chunk of one character, or the last
                # character and the next chunk's first one too far apart for the maximum.
                if t0 - s0 > 1 and measure(text[t0 - 1:s1 + 1], unit) <= case["max"]:
                    return f"chunk at {s1} does not start inside the previous one ({s0},{t0})"
            else:
                return f"chunk at {s1} starts before the previous one at {s0}"
    if case["overlap"] == 0:
        covered = [False] * len(text)
        for s, t in chunks:
            for i in range(s, t):
                covered[i] = True
        for i, ch in enumerate(text):
            if ch not in WHITE and not covered[i]:
                return f"character {i} ({ch!r}) is in no chunk"
    elif not chunks and any(ch not in WHITE for ch in text):
        return "no chunk for a text with content"
    return None


def main():
    cases = [make_case() for _ in range(TEXTS)]
    # The cases the generator reaches rarely by itself.
    cases += [dict(text="", desired=3, max=3, overlap=0, unit="chars"),
              dict(text=" \r\n\u3000\n ", desired=3, max=3, overlap=1, unit="words"),
              dict(text="x" * 5000, desired=7, max=9, overlap=3, unit="chars"),
              dict(text="y" * 5000 + " z", desired=1, max=1, overlap=0, unit="words")]
    out = subprocess.run([PROBE], input="".join(json.dumps(c) + "\n" for c in cases), capture_output=True,
                         text=True, check=True).stdout.splitlines()
    assert len(out) == len(cases), (len(out), len(cases))
    failures = []
    for case, line in zip(cases, out):
        why = check(case, json.loads(line))
        if why:
            failures.append(f"{why}\n  case: {json.dumps(case, ensure_ascii=False)[:600]}")
    for f in failures[:20]:
        print(f)
    print(f"{len(cases)} texts, {len(failures)} failing")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
