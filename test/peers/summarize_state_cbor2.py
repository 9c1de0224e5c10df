#!/usr/bin/env python3
"""CBOR items of the summarize aggregate's state, built with cbor2, for test/tap/080_summarize_state.pl.

  summarize_state_cbor2.py write DIR   writes DIR/NAME.copy, a binary COPY file of one row holding the
                                       item, for every case; prints the cases as JSON: name, and either
                                       the bytes the writer must store (cbor2's own encoding in the
                                       writer's layout) with the text form, or the decoder's message
  summarize_state_cbor2.py loads HEX   prints what cbor2 reads from the bytes, as JSON
"""
import json
import pathlib
import struct
import sys

import cbor2
from cbor2 import CBORTag


def raw(*parts):
    """Encoded items and raw bytes joined, for what a dict cannot hold (indefinite lengths, forged
    heads, repeated keys)."""
    return b"".join(p if isinstance(p, bytes) else cbor2.dumps(p) for p in parts)


def head(major, n):
    if n < 24:
        return bytes([major << 5 | n])
    for info, size in ((24, 1), (25, 2), (26, 4), (27, 8)):
        if n < 1 << (8 * size):
            return bytes([major << 5 | info]) + n.to_bytes(size, "big")
    raise ValueError(n)


def writer_form(v):
    """The writer's layout: definite lengths, maps in the order given, the shortest exact float."""
    if isinstance(v, dict):
        return head(5, len(v)) + b"".join(writer_form(k) + writer_form(x) for k, x in v.items())
    if isinstance(v, list):
        return head(4, len(v)) + b"".join(writer_form(x) for x in v)
    return cbor2.dumps(v, canonical=True)


def state(text, rows, options=None):
    return {"accumulated_text": text, "row_count": rows, "options": options}


NO_OPTIONS = '{"accumulated_text":"%s","row_count":%d,"options":null}'

# name, item, expected: (the state as the writer stores it, its text form) or the decoder's message.
CASES = [
    ("tags_and_integer_keys", cbor2.dumps(CBORTag(55799, {0: "x", 1: CBORTag(1, 5), 2: None})),
     (state("x", 5), NO_OPTIONS % ("x", 5))),
    ("byte_string_keys", cbor2.dumps({b"accumulated_text": "caf\u00e9".encode(), b"row_count": 3, b"options": {b"model": "m"}}),
     (state("caf\u00e9", 3, {"model": "m", "chunk_config": None}),
      '{"accumulated_text":"caf\u00e9","row_count":3,"options":{"model":"m","chunk_config":null}}')),
    ("indefinite_lengths", raw(b"\xbf", "accumulated_text", b"\x7f", "ab", "c", b"\xff", "row_count", 1,
                               "options", b"\xbf", "model", "m", "chunk_config", b"\x9f", 10, b"\xff", b"\xff", b"\xff"),
     (state("abc", 1, {"model": "m", "chunk_config": {"desired_length": 10}}),
      '{"accumulated_text":"abc","row_count":1,"options":{"model":"m","chunk_config":{"desired_length":10}}}')),
    ("floats", cbor2.dumps(state("", 0, {"model": "m", "inference_config": {"temperature": 0.5, "top_p": 0.1, "repeat_penalty": 1.5}})),
     (state("", 0, {"model": "m", "chunk_config": None, "inference_config": {"temperature": 0.5, "top_p": 0.1, "repeat_penalty": 1.5}}),
      '{"accumulated_text":"","row_count":0,"options":{"model":"m","chunk_config":null,'
      '"inference_config":{"temperature":0.5,"top_p":0.1,"repeat_penalty":1.5}}}')),
    ("negative_row_count", cbor2.dumps(state("", -5)), (state("", -5), NO_OPTIONS % ("", -5))),
    ("array_form", cbor2.dumps(["x", 2147483647, None]), (state("x", 2147483647), NO_OPTIONS % ("x", 2147483647))),
    ("options_by_position", cbor2.dumps(state("", 0, ["m", {0: 20, 3: "WORDS"}, "p", None, "Reduce", 2])),
     (state("", 0, {"model": "m", "chunk_config": {"desired_length": 20, "strategy": "words"}, "prompt": "p",
                    "strategy": "reduce", "reduction_factor": 2}),
      '{"accumulated_text":"","row_count":0,"options":{"model":"m","chunk_config":{"desired_length":20,"strategy":"words"},'
      '"prompt":"p","strategy":"reduce","reduction_factor":2}}')),
    ("unknown_keys", cbor2.dumps({"zzz": [1, {"a": b"\x00\xff"}], "accumulated_text": "", 7: None, "row_count": 0,
                                  "options": {"model": "m", "other": 1.5, 9: [None]}}),
     (state("", 0, {"model": "m", "chunk_config": None}),
      '{"accumulated_text":"","row_count":0,"options":{"model":"m","chunk_config":null}}')),
    ("free_json", cbor2.dumps(state("", 0, {"model": "m", "inference_config": {"extra_args": {"b": [1, -2, 1.5, True, None], "a": "x"}}})),
     (state("", 0, {"model": "m", "chunk_config": None, "inference_config": {"extra_args": {"a": "x", "b": [1, -2, 1.5, True, None]}}}),
      '{"accumulated_text":"","row_count":0,"options":{"model":"m","chunk_config":null,'
      '"inference_config":{"extra_args":{"a":"x","b":[1,-2,1.5,true,null]}}}}')),
    # forged
    ("nesting_129", raw(b"\xa3", "x", b"\x81" * 127 + b"\x80", "accumulated_text", "", "row_count", 0),
     "failed to decode CBOR: recursion limit exceeded at offset 129"),
    ("text_of_2_62_bytes", raw(b"\xa2", "accumulated_text", b"\x7b" + (1 << 62).to_bytes(8, "big"), "row_count", 0),
     "failed to decode CBOR: EOF while parsing a value at offset 38"),
    ("trailing_bytes", writer_form(state("", 0)) + b"\x00", "failed to decode CBOR: trailing data at offset 39"),
    ("row_count_2_31", cbor2.dumps(state("", 2**31)), "failed to decode CBOR: invalid value: integer `2147483648`, expected i32"),
    ("invalid_utf8", raw(b"\xa2", "accumulated_text", b"\x62\xc3\x28", "row_count", 0),
     "failed to decode CBOR: invalid UTF-8 at offset 19"),
    ("repeated_key", raw(b"\xa3", "accumulated_text", "", "row_count", 0, 1, 1), "failed to decode CBOR: duplicate field `row_count`"),
    ("missing_row_count", cbor2.dumps({"accumulated_text": ""}), "failed to decode CBOR: missing field `row_count`"),
    ("nul_in_text", cbor2.dumps(state("a\u0000b", 1)),
     "failed to decode CBOR: a string at offset 18 holds U+0000, which no text can"),
    ("nul_in_model", cbor2.dumps(state("", 0, {"model": "m\u0000"})),
     "failed to decode CBOR: a string at offset 45 holds U+0000, which no text can"),
    ("nan_temperature", cbor2.dumps(state("", 0, {"model": "m", "inference_config": {"temperature": float("nan")}})),
     "failed to decode CBOR: invalid value: floating point `NaN`, expected f64"),
    ("infinite_top_p", cbor2.dumps(state("", 0, {"model": "m", "inference_config": {"top_p": float("inf")}})),
     "failed to decode CBOR: invalid value: floating point `inf`, expected f64"),
    ("repeat_penalty_beyond_f32", cbor2.dumps(state("", 0, {"model": "m", "inference_config": {"repeat_penalty": 1e300}})),
     "failed to decode CBOR: invalid value: floating point `1e+300`, expected f32"),
    ("not_a_map", cbor2.dumps("text"), 'failed to decode CBOR: invalid type: string "text", expected struct SummarizeTextAggregateState'),
]


def copy_file(item):
    """A binary COPY of one row with one column holding `item`."""
    return (b"PGCOPY\n\xff\r\n\x00" + struct.pack("!ii", 0, 0) + struct.pack("!hi", 1, len(item)) + item
            + struct.pack("!h", -1))


def write(directory):
    out = []
    for name, item, expected in CASES:
        (pathlib.Path(directory) / f"{name}.copy").write_bytes(copy_file(item))
        case = {"name": name}
        if isinstance(expected, str):
            case["error"] = expected
        else:
            case["hex"] = writer_form(expected[0]).hex()
            case["text"] = expected[1]
        out.append(case)
    print(json.dumps(out, ensure_ascii=False))


if __name__ == "__main__":
    if sys.argv[1] == "write":
        write(sys.argv[2])
    else:
        print(json.dumps(cbor2.loads(bytes.fromhex(sys.argv[2]))))
