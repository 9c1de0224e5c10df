#!/usr/bin/env python3
"""Assembles the install script from the blocks of static-sql/.

Each block starts with header comments:
    -- block: NAME
    -- requires: NAME, NAME        (optional)
Blocks are placed in the order of their file names. The order is checked, not trusted: every block
a block requires must stand before it, and names are unique.
"""
import pathlib
import re
import sys


def read_block(path):
    text = path.read_text(encoding="utf-8")
    name, requires = None, []
    for line in text.splitlines():
        if not line.startswith("--"):
            break
        m = re.match(r"--\s*(block|requires):\s*(.*)$", line)
        if m and m.group(1) == "block":
            name = m.group(2).strip()
        elif m:
            requires += [r.strip() for r in m.group(2).split(",") if r.strip()]
    if not name:
        sys.exit(f"{path}: missing '-- block: NAME' header")
    return name, requires, text


def assemble(blocks_dir, out_path):
    blocks = [(path, *read_block(path)) for path in sorted(pathlib.Path(blocks_dir).glob("*.sql"))]
    problems, parts = [], []
    all_names = {}
    for path, name, _, _ in blocks:
        if name in all_names:
            problems.append(f"{path.name}: block '{name}' is also defined by {all_names[name].name}")
        all_names[name] = path
    placed = set()
    for path, name, requires, text in blocks:
        for r in requires:
            if r not in all_names:
                problems.append(f"{path.name}: block '{name}' requires unknown block '{r}'")
            elif r not in placed:
                problems.append(f"{path.name}: block '{name}' requires '{r}', which is placed after it")
        placed.add(name)
        parts.append(f"-- block {name} ({path.name})\n{text.rstrip()}\n")
    if problems:
        sys.exit("install script blocks out of order:\n  " + "\n  ".join(problems))
    out = pathlib.Path(out_path)
    out.write_text("\n".join(parts), encoding="utf-8")


if __name__ == "__main__":
    assemble(sys.argv[1], sys.argv[2])
