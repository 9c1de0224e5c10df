#!/usr/bin/env python3
"""Checks what the server-free libraries include.

Each library includes from the repository root by layer ("runtime/egress/http.hpp"), and only from
itself and the layers below it:

    common                          nothing else
    runtime                         common
    model, storage, extract         runtime, common
    tools                           model, storage, extract, runtime, common
    agents                          tools, model, storage, extract, runtime, common

A layer's tests (its tests/ and fuzz/ folders) may include test/ as well (the peers' fixtures). Every
header of a library outside its tests includes "ovra/cpp_only.hpp", and no file of a library
includes a server header. Prints each breach as FILE:LINE: reason and exits 1 when there is one.
"""
import pathlib
import re
import sys

ALLOWED = {
    "common": {"common"},
    "runtime": {"runtime", "common"},
    "model": {"model", "runtime", "common"},
    "storage": {"storage", "runtime", "common"},
    "extract": {"extract", "runtime", "common"},
    "tools": {"tools", "model", "storage", "extract", "runtime", "common"},
    "agents": {"agents", "tools", "model", "storage", "extract", "runtime", "common"},
}
# Folders of the repository that an include may name first; anything else ("ovra/cpp_only.hpp" of
# include/, a name beside the including file, a library's own header) is not a layer.
TOP_FOLDERS = set(ALLOWED) | {"src", "test", "bench", "static-sql", "scripts"}
SERVER_HEADERS = re.compile(r'^(postgres\.h|postgres_ext\.h|fmgr\.h|funcapi\.h|miscadmin\.h|pg_config\.h|pg/)')
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SOURCES = (".cpp", ".hpp", ".h", ".c", ".cc")


def breaches(repo: pathlib.Path):
    for layer, allowed in ALLOWED.items():
        root = repo / layer
        files = [p for p in sorted(root.rglob("*")) if p.is_file() and p.suffix in SOURCES]
        if not files:
            yield f"{layer}/: no sources found (is {repo} the repository?)"
        for path in files:
            rel = path.relative_to(repo)
            in_tests = len(rel.parts) > 2 and rel.parts[1] in ("tests", "fuzz")
            may_include = allowed | ({"test"} if in_tests else set())
            text = path.read_text(encoding="utf-8", errors="replace")
            for number, line in enumerate(text.splitlines(), 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = m.group(2)
                if SERVER_HEADERS.match(target):
                    yield f"{rel}:{number}: a server header ({target}) in a server-free library"
                    continue
                first = target.split("/", 1)[0]
                if m.group(1) == '"' and "/" in target and first in TOP_FOLDERS and first not in may_include:
                    yield f"{rel}:{number}: {layer} may not include {target} (it includes {', '.join(sorted(may_include))})"
            if path.suffix == ".hpp" and not in_tests and '"ovra/cpp_only.hpp"' not in text:
                yield f"{rel}: a library header without #include \"ovra/cpp_only.hpp\""


def main() -> int:
    repo = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    found = list(breaches(repo))
    for breach in found:
        print(breach)
    print(f"layer includes: {len(found)} breaches")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
