#!/usr/bin/env python3
"""Writes the CBOR documents of the chunking options' lenient reader test with cbor2, as a C++
table (test/unit/chunk_config_cbor_fixtures.hpp). With --check FILE it fails when FILE differs from
what cbor2 writes now, so the table stays cbor2's."""
import sys

import cbor2
from cbor2 import CBORTag


def raw(*parts):
    """Concatenates encoded items and raw bytes, for what a dict cannot hold (repeated keys,
    indefinite lengths)."""
    return b"".join(p if isinstance(p, bytes) else cbor2.dumps(p) for p in parts)


# name, document, expected: the written JSON of the configuration, or "!" and the error message.
CASES = [
    ("named_keys", cbor2.dumps({"desired_length": 100, "max_length": 200, "overlap_length": 10, "strategy": "words"}),
     '{"desired_length":100,"max_length":200,"overlap_length":10,"strategy":"words"}'),
    ("integer_keys", cbor2.dumps({0: 100, 1: 200, 2: 10, 3: "words"}),
     '{"desired_length":100,"max_length":200,"overlap_length":10,"strategy":"words"}'),
    ("byte_string_keys", cbor2.dumps({b"desired_length": 50, b"strategy": "Words"}),
     '{"desired_length":50,"strategy":"words"}'),
    ("unknown_keys_skipped", cbor2.dumps({"foo": [1, {"x": 2.5}], "desired_length": 10, 9: "x", b"bar": None}),
     '{"desired_length":10}'),
    ("nulls_are_unset", cbor2.dumps({"max_length": None, "overlap_length": None, "strategy": None}),
     '{"desired_length":1000}'),
    ("tags_passed_over", cbor2.dumps(CBORTag(55799, {"desired_length": CBORTag(1, 20), "strategy": CBORTag(32, "CHARS")})),
     '{"desired_length":20,"strategy":"chars"}'),
    ("indefinite_map", raw(b"\xbf", "desired_length", 30, "overlap_length", 3, b"\xff"),
     '{"desired_length":30,"overlap_length":3}'),
    ("indefinite_array", raw(b"\x9f", 40, 50, b"\xff"), '{"desired_length":40,"max_length":50}'),
    ("array_form", cbor2.dumps([100, 200, 10, "words"]),
     '{"desired_length":100,"max_length":200,"overlap_length":10,"strategy":"words"}'),
    ("short_array", cbor2.dumps([7]), '{"desired_length":7}'),
    ("empty_array", cbor2.dumps([]), '{"desired_length":1000}'),
    ("empty_map", cbor2.dumps({}), '{"desired_length":1000}'),
    ("repeated_field", raw(b"\xa2", "desired_length", 5, "desired_length", 6), "!duplicate field `desired_length`"),
    ("repeated_by_position", raw(b"\xa2", 0, 5, "desired_length", 6), "!duplicate field `desired_length`"),
    ("array_too_long", cbor2.dumps([100, 200, 10, "words", 1]), "!invalid length 5, expected fewer elements in array"),
    ("negative_key", cbor2.dumps({-1: 5}), "!invalid type: integer `-1`, expected field identifier"),
    ("not_a_record", cbor2.dumps(5), "!invalid type: integer `5`, expected struct ChunkTextConfig"),
    ("negative_length", cbor2.dumps({"desired_length": -5}), "!invalid value: integer `-5`, expected u64"),
    ("float_length", cbor2.dumps({"desired_length": 1.5}), "!invalid type: floating point `1.5`, expected u64"),
    ("unknown_strategy", cbor2.dumps({"strategy": "sentences"}),
     "!unknown variant `sentences`, expected `chars` or `words`"),
    ("check_fails", cbor2.dumps({"desired_length": 0}), "!Invalid parameters: 'desired_length' must be greater than 0"),
    ("max_below_desired", cbor2.dumps([10, 9]),
     "!Invalid parameters: 'max_length' must be greater than or equal to 'desired_length'"),
]


def render():
    lines = ["// Written by test/peers/chunk_config_cbor_fixtures.py with cbor2; do not edit.",
             "#pragma once", "", "#include <string_view>", "", "struct ChunkConfigCborCase {",
             "  std::string_view name, hex, expected;", "};", "",
             "inline constexpr ChunkConfigCborCase chunk_config_cbor_cases[] = {"]
    for name, doc, expected in CASES:
        esc = expected.replace("\\", "\\\\").replace('"', '\\"')
        lines.append(f'    {{"{name}", "{doc.hex()}", "{esc}"}},')
    lines.append("};")
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--check":
        with open(sys.argv[2]) as f:
            if f.read() != render():
                sys.exit(f"{sys.argv[2]} differs from what cbor2 writes: rerun {sys.argv[0]} > {sys.argv[2]}")
    else:
        sys.stdout.write(render())
