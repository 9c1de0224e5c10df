#!/usr/bin/env python3
"""Checks the binary and text forms of generation settings against peers, through the probe given
as the first argument:
- documents written by cbor2 (half floats, indefinite lengths, tag 55799, integer and byte-string
  keys, undefined) read as the settings they hold, or fail with the expected message;
- documents our writer makes read back in cbor2 as the same settings, with floats as short as
  cbor2's canonical form makes them;
- strip_thinking_tags agrees with a reference on random tag-laden strings."""
import json
import random
import struct
import subprocess
import sys

import cbor2

PROBE = sys.argv[1]
FAILURES = []


def probe(mode, lines):
    out = subprocess.run([PROBE, mode], input="".join(l + "\n" for l in lines), capture_output=True, text=True,
                         check=True).stdout.splitlines()
    assert len(out) == len(lines), (mode, len(out), len(lines))
    return out


def check(what, got, want):
    if got != want:
        FAILURES.append(f"{what}: got {got!r}, want {want!r}")


def indefinite_map(pairs):
    return b"\xbf" + b"".join(cbor2.dumps(k) + v for k, v in pairs) + b"\xff"


def indefinite_text(*chunks):
    return b"\x7f" + b"".join(cbor2.dumps(c) for c in chunks) + b"\xff"


def dumps(obj):
    return cbor2.dumps(obj, canonical=True)


FUNCTION = {"name": "f", "parameters": {"type": "object"}}
TOOL = {"type": "function", "function": FUNCTION}
MISMATCH = "data did not match any variant of untagged enum ToolChoice"

# (what, bytes, settings as JSON or the error message)
VECTORS = [
    ("half floats", dumps({"temperature": 0.5, "top_p": -1.5, "repeat_penalty": 1.25}),
     {"temperature": 0.5, "top_p": -1.5, "repeat_penalty": 1.25}),
    ("single and double floats", dumps({"temperature": 100000.0, "top_p": 0.1}), {"temperature": 100000.0, "top_p": 0.1}),
    ("integer as float", dumps({"temperature": 1}), {"temperature": 1.0}),
    ("narrowed penalty", dumps({"repeat_penalty": 1.1}), {"repeat_penalty": struct.unpack("f", struct.pack("f", 1.1))[0]}),
    ("integer keys", dumps({0: "p", 5: 7, 13: {"dropped": [1, 2]}}), {"system_prompt": "p", "seed": 7}),
    ("byte-string keys", dumps({b"seed": 7, b"thinking": False, b"zzz": None}), {"seed": 7, "thinking": False}),
    ("tag 55799", dumps(cbor2.CBORTag(55799, {"seed": 1})), {"seed": 1}),
    ("tags inside", dumps({"seed": cbor2.CBORTag(1, 3), "extra_args": cbor2.CBORTag(32, "http://x")}),
     {"seed": 3, "extra_args": "http://x"}),
    ("indefinite map and text", indefinite_map([("system_prompt", indefinite_text("ab", "c\u00e9")), ("seed", dumps(2))]),
     {"system_prompt": "abc\u00e9", "seed": 2}),
    ("indefinite array", b"\xa1" + cbor2.dumps("extra_args") + b"\x9f\x01\xf5\xff", {"extra_args": [1, True]}),
    ("undefined free value", dumps({"extra_args": cbor2.undefined}), {"extra_args": None}),
    ("null is unset", dumps({"seed": None, "tools": None}), {}),
    ("free value", dumps({"response_format": {"b": [1, -2, 2.5, None, True], "a": {"x": "y"}}}),
     {"response_format": {"a": {"x": "y"}, "b": [1, -2, 2.5, None, True]}}),
    ("tools", dumps({"tools": [TOOL, {"type": "function", "function": {"name": "g", "description": "d", "parameters": None}}]}),
     {"tools": [TOOL, {"type": "function", "function": {"name": "g", "description": "d", "parameters": None}}]}),
    ("positional tool", dumps({"tools": [["function", ["f", None, {}]]]}),
     {"tools": [{"type": "function", "function": {"name": "f", "parameters": {}}}]}),
    ("format by name", dumps({"max_tokens_format": "both"}), {"max_tokens_format": "both"}),
    ("format by bytes", dumps({"max_tokens_format": b"legacy"}), {"max_tokens_format": "legacy"}),
    ("format by index", dumps({"max_tokens_format": 1}), {"max_tokens_format": "default"}),
    ("format as map", dumps({"max_tokens_format": {"both": None}}), {"max_tokens_format": "both"}),
    ("format as array", dumps({"max_tokens_format": ["both", cbor2.undefined]}), {"max_tokens_format": "both"}),
    ("choice mode", dumps({"tool_choice": "required"}), {"tool_choice": "required"}),
    ("choice specific", dumps({"tool_choice": {"type": "function", "function": ["f"], "x": 1}}),
     {"tool_choice": {"type": "function", "function": {"name": "f"}}}),
    ("13 nulls", dumps([None] * 13), {}),
    ("12 elements", dumps([None] * 12), "invalid length 12, expected struct InferenceConfig with 13 elements"),
    ("14 elements", dumps([None] * 14), "trailing data at offset 14"),
    ("choice 7", dumps({"tool_choice": 7}), MISMATCH),
    ("choice array", dumps({"tool_choice": ["function", {"name": "f"}]}), MISMATCH),
    ("format Both", dumps({"max_tokens_format": "Both"}), "unknown variant `Both`, expected one of `legacy`, `default`, `both`"),
    ("format 3", dumps({"max_tokens_format": 3}), "invalid value: integer `3`, expected variant index 0 <= i < 3"),
    ("negative seed", dumps({"seed": -3}), "invalid value: integer `-3`, expected u64"),
    ("float seed", dumps({"seed": 2.5}), "invalid type: floating point `2.5`, expected u64"),
    ("no parameters", dumps({"tools": [{"type": "function", "function": {"name": "f"}}]}), "missing field `parameters`"),
    ("bytes in free value", dumps({"extra_args": [b"\x00"]}), "invalid type: byte array, expected any valid JSON value"),
    ("integer key in free value", dumps({"extra_args": {1: 2}}), "invalid type: integer `1`, expected a string key"),
    ("too negative", dumps({"extra_args": -(2 ** 64)}), "JSON number out of range"),
    ("undefined prompt", dumps({"system_prompt": cbor2.undefined}), "invalid type: null, expected a string"),
    ("truncated", dumps({"system_prompt": "abcdef"})[:-2], "EOF while parsing a value at offset 20"),
]


def read_vectors():
    answers = probe("decode", [v[1].hex() for v in VECTORS])
    for (what, _, want), got in zip(VECTORS, answers):
        if isinstance(want, dict):
            if not got.startswith("ok "):
                FAILURES.append(f"{what}: {got}")
            else:
                check(what, json.loads(got[3:]), want)
        else:
            check(what, got, "err " + want)


# --- random settings, both ways -------------------------------------------------------------------

def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def rand_text(rng):
    return "".join(rng.choice(["a", "Z", " ", "\n", "\"", "\u00e9", "\u4e16", "\U0001F642", "<think>", "\x01"])
                   for _ in range(rng.randrange(6)))


def rand_float(rng):
    return rng.choice([0.5, -0.0, 65504.0, 1e-7, f32(rng.uniform(-10, 10)), rng.uniform(-1e300, 1e300), 2.0 ** -24])


def rand_value(rng, depth):
    kinds = ["null", "bool", "uint", "neg", "float", "text"] + (["object", "array"] if depth > 0 else [])
    k = rng.choice(kinds)
    if k == "null":
        return None
    if k == "bool":
        return rng.random() < 0.5
    if k == "uint":
        return rng.getrandbits(rng.randrange(1, 65))
    if k == "neg":
        return -rng.getrandbits(rng.randrange(1, 64)) - 1
    if k == "float":
        return rand_float(rng)
    if k == "text":
        return rand_text(rng)
    if k == "object":
        return {rand_text(rng): rand_value(rng, depth - 1) for _ in range(rng.randrange(4))}
    return [rand_value(rng, depth - 1) for _ in range(rng.randrange(4))]


def rand_settings(rng):
    s = {}
    maybe = lambda: rng.random() < 0.5
    if maybe(): s["system_prompt"] = rand_text(rng)
    if maybe(): s["temperature"] = rand_float(rng)
    if maybe(): s["max_tokens"] = rng.getrandbits(rng.randrange(1, 65))
    if maybe(): s["max_tokens_format"] = rng.choice(["legacy", "default", "both"])
    if maybe(): s["top_p"] = rand_float(rng)
    if maybe(): s["seed"] = rng.getrandbits(64)
    if maybe(): s["repeat_penalty"] = f32(rng.uniform(0, 3))
    if maybe(): s["repeat_last_n"] = rng.randrange(1000)
    if maybe(): s["thinking"] = maybe()
    if maybe(): s["extra_args"] = rand_value(rng, 3) or {}
    if maybe():
        s["tools"] = []
        for _ in range(rng.randrange(3)):
            fn = {"name": rand_text(rng), "parameters": rand_value(rng, 3)}
            if maybe(): fn["description"] = rand_text(rng)
            s["tools"].append({"type": "function", "function": fn})
    if maybe():
        s["tool_choice"] = rand_text(rng) if maybe() else {"type": "function", "function": {"name": rand_text(rng)}}
    if maybe(): s["response_format"] = rand_value(rng, 3) or {}
    return s


FIELDS = ["system_prompt", "temperature", "max_tokens", "max_tokens_format", "top_p", "seed", "repeat_penalty",
          "repeat_last_n", "thinking", "extra_args", "tools", "tool_choice", "response_format"]


def peer_encoding(rng, s):
    """cbor2's encoding of the settings, in one of the forms the reader accepts."""
    style = rng.randrange(4)
    if style == 0:
        return dumps(s)
    if style == 1:  # keys by position or as byte strings, mixed
        return dumps({(FIELDS.index(k) if rng.random() < 0.5 else k.encode()): v for k, v in s.items()})
    if style == 2:  # self-described
        return dumps(cbor2.CBORTag(55799, s))
    return dumps([s.get(k) for k in FIELDS])  # positional


def round_trips():
    rng = random.Random(20261217)
    settings = [rand_settings(rng) for _ in range(500)]
    answers = probe("decode", [peer_encoding(rng, s).hex() for s in settings])
    for i, (s, got) in enumerate(zip(settings, answers)):
        if not got.startswith("ok "):
            FAILURES.append(f"peer document {i}: {got}")
        else:
            check(f"peer document {i}", json.loads(got[3:]), s)
    written = probe("encode", [json.dumps(s) for s in settings])
    for i, (s, got) in enumerate(zip(settings, written)):
        if not got.startswith("ok "):
            FAILURES.append(f"our document {i}: {got}")
        else:
            check(f"our document {i}", cbor2.loads(bytes.fromhex(got[3:])), s)
    # Floats as short as cbor2's canonical form makes them.
    floats = [rand_float(rng) for _ in range(200)]
    ours = probe("encode", [json.dumps({"temperature": x}) for x in floats])
    for x, got in zip(floats, ours):
        check(f"float {x!r}", got, "ok " + dumps({"temperature": x}).hex())


# --- strip_thinking_tags against a reference ----------------------------------------------------

def strip_reference(text):
    out, rest = [], text
    while True:
        i = rest.find("<think>")
        if i < 0:
            return "".join(out) + rest
        out.append(rest[:i])
        rest = rest[i + 7:]
        j = rest.find("</think>")
        if j >= 0:
            rest = rest[j + 8:]


def strip_differential():
    rng = random.Random(7)
    pieces = ["<think>", "</think>", "<think", "think>", "</", "<", ">", "a", " ", "\n", "\u00e9", "<THINK>", "x y"]
    texts = ["".join(rng.choice(pieces) for _ in range(rng.randrange(12))) for _ in range(3000)]
    for text, got in zip(texts, probe("strip", [json.dumps(t) for t in texts])):
        check(f"strip {text!r}", json.loads(got), strip_reference(text))


read_vectors()
round_trips()
strip_differential()
for f in FAILURES[:40]:
    print(f)
print(f"{len(FAILURES)} failure(s)")
sys.exit(1 if FAILURES else 0)
