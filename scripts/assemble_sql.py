#!/usr/bin/env python3
"""Assembles the install script from the blocks of static-sql/.

Each block starts with header comments:
    -- block: NAME
    -- requires: NAME, NAME        (optional) blocks that must stand before this one
    -- before: NAME, NAME          (optional) blocks that must stand after this one
    -- place: first | last         (optional) at most one block each
Blocks are placed in the order of their file names. The order is checked, not trusted: every block
a block requires must stand before it, every block it names in `before` after it, and names are
unique. The block placed first may follow only blocks it requires (such as a header that holds no
statement); the block placed last follows every other block. A new block thus places itself
without editing the blocks it must precede or follow.
"""
import pathlib
import re
import sys

HEADER = re.compile(r"--\s*(block|requires|before|place):\s*(.*)$")
PLACES = ("first", "last")


def names(text):
    return [n.strip() for n in text.split(",") if n.strip()]


def read_block(path):
    text = path.read_text(encoding="utf-8")
    block = {"path": path, "name": None, "requires": [], "before": [], "place": None, "text": text}
    for line in text.splitlines():
        if not line.startswith("--"):
            break
        m = HEADER.match(line)
        if not m:
            continue
        key, value = m.group(1), m.group(2).strip()
        if key == "block":
            block["name"] = value
        elif key == "place":
            if value not in PLACES:
                sys.exit(f"{path}: '-- place: {value}' is neither 'first' nor 'last'")
            block["place"] = value
        else:
            block[key] += names(value)
    if not block["name"]:
        sys.exit(f"{path}: missing '-- block: NAME' header")
    return block


def requirements(block, by_name):
    """Every block that `block` requires, directly or through the blocks it requires."""
    seen, todo = set(), list(block["requires"])
    while todo:
        name = todo.pop()
        if name in seen or name not in by_name:
            continue
        seen.add(name)
        todo += by_name[name]["requires"]
    return seen


def order_problems(blocks):
    problems, by_name = [], {}
    for b in blocks:
        if b["name"] in by_name:
            problems.append(f"{b['path'].name}: block '{b['name']}' is also defined by {by_name[b['name']]['path'].name}")
        else:
            by_name[b["name"]] = b
    position = {}
    for i, b in enumerate(blocks):
        position.setdefault(b["name"], i)
    for i, b in enumerate(blocks):
        for r in b["requires"]:
            if r not in by_name:
                problems.append(f"{b['path'].name}: block '{b['name']}' requires unknown block '{r}'")
            elif position[r] > i:
                problems.append(f"{b['path'].name}: block '{b['name']}' requires '{r}', which is placed after it")
        for r in b["before"]:
            if r not in by_name:
                problems.append(f"{b['path'].name}: block '{b['name']}' must come before unknown block '{r}'")
            elif position[r] < i:
                problems.append(f"{b['path'].name}: block '{b['name']}' must come before '{r}', which is placed before it")
    for place in PLACES:
        placed = [b for b in blocks if b["place"] == place]
        if len(placed) > 1:
            problems.append(f"blocks {', '.join(repr(b['name']) for b in placed)} are all placed {place}")
            continue
        if not placed:
            continue
        fixed = placed[0]
        i = position[fixed["name"]]
        if place == "first":
            allowed = requirements(fixed, by_name)
            wrong = [b for b in blocks[:i] if b["name"] not in allowed]
        else:
            wrong = blocks[i + 1:]
        for b in wrong:
            side = "before" if place == "first" else "after"
            problems.append(f"{b['path'].name}: block '{b['name']}' stands {side} '{fixed['name']}', which is placed {place}")
    return problems


def assemble(blocks_dir, out_path):
    blocks = [read_block(path) for path in sorted(pathlib.Path(blocks_dir).glob("*.sql"))]
    problems = order_problems(blocks)
    if problems:
        sys.exit("install script blocks out of order:\n  " + "\n  ".join(problems))
    parts = [f"-- block {b['name']} ({b['path'].name})\n{b['text'].rstrip()}\n" for b in blocks]
    pathlib.Path(out_path).write_text("\n".join(parts), encoding="utf-8")


if __name__ == "__main__":
    assemble(sys.argv[1], sys.argv[2])
