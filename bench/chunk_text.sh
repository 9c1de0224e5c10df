#!/bin/bash
# ChunkTextImpl::chunk (desired 1000, overlap 100; by characters and by words) against
# @langchain/textsplitters' RecursiveCharacterTextSplitter (chunkSize 1000, chunkOverlap 100) in Node,
# on 10 MB of prose, of short lines and of text without white space; then the whitespace-free text
# at 2.5 MB against 10 MB (a ratio under 4.5 means no quadratic case), and runs of 1 to 3000 line
# feeds (one line-break level per run length) at 4.5 MB against 18 MB. Run by ./dev bench.
set -euo pipefail
BUILD=${1:?build directory}
BENCH=$BUILD/ovra_chunk_text_bench
DIR=$BUILD/bench-chunk-text
mkdir -p "$DIR"
python3 - "$DIR" <<'PY'
import random, sys
d = sys.argv[1]
rng = random.Random(7)
vocab = ("the of and to in is was that for on with as by at from his her they this which be or had "
         "river mountain morning letter garden silence window machine question history").split()
size = 10 * 1024 * 1024
def prose():
    out, n = [], 0
    while n < size:
        s = " ".join(rng.choice(vocab) for _ in range(rng.randint(6, 24))).capitalize() + ". "
        if rng.random() < 0.15:
            s += "\n\n"
        out.append(s); n += len(s)
    return "".join(out)[:size]
def lines():
    out, n = [], 0
    while n < size:
        s = " ".join(rng.choice(vocab) for _ in range(rng.randint(1, 6))) + "\n"
        out.append(s); n += len(s)
    return "".join(out)[:size]
bare = "".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(size))
runs = "".join("x y. " + "\n" * n for n in range(1, 3001))
for name, text in [("prose", prose()), ("lines", lines()), ("bare", bare), ("bare_quarter", bare[:size // 4]),
                   ("runs", runs * 4), ("runs_quarter", runs)]:
    with open(f"{d}/{name}.txt", "w") as f:
        f.write(text)
PY
export NODE_PATH=/opt/ovra-npm/node_modules
mbps() { python3 -c "import sys; print(f'{10 / float(sys.argv[1]):.1f}')" "$1"; }
for input in prose lines bare; do
  ours_c=$("$BENCH" "$DIR/$input.txt" chars | cut -d' ' -f1)
  ours_w=$("$BENCH" "$DIR/$input.txt" words | cut -d' ' -f1)
  peer=$(node "$(dirname "$0")/chunk_text_langchain.cjs" "$DIR/$input.txt" | cut -d' ' -f1)
  printf '%-6s ovra chars %8s MB/s  ovra words %8s MB/s  langchain %8s MB/s  ratio chars %s words %s\n' "$input" \
    "$(mbps "$ours_c")" "$(mbps "$ours_w")" "$(mbps "$peer")" \
    "$(python3 -c "import sys; print(f'{float(sys.argv[2]) / float(sys.argv[1]):.2f}x')" "$ours_c" "$peer")" \
    "$(python3 -c "import sys; print(f'{float(sys.argv[2]) / float(sys.argv[1]):.2f}x')" "$ours_w" "$peer")"
done
quarter=$("$BENCH" "$DIR/bare_quarter.txt" chars | cut -d' ' -f1)
full=$("$BENCH" "$DIR/bare.txt" chars | cut -d' ' -f1)
python3 -c "import sys; q, f = map(float, sys.argv[1:]); print(f'without white space: 2.5 MB {q:.3f}s, 10 MB {f:.3f}s, ratio {f / q:.2f} (under 4.5: no quadratic case)')" "$quarter" "$full"
runs_q=$("$BENCH" "$DIR/runs_quarter.txt" chars | cut -d' ' -f1)
runs_f=$("$BENCH" "$DIR/runs.txt" chars | cut -d' ' -f1)
runs_peer=$(node "$(dirname "$0")/chunk_text_langchain.cjs" "$DIR/runs.txt" | cut -d' ' -f1)
python3 -c "import sys; q, f, p = map(float, sys.argv[1:]); print(f'runs of 1-3000 line feeds: 4.5 MB {q:.3f}s, 18 MB {f:.3f}s, ratio {f / q:.2f} (under 4.5: linear); langchain {p:.3f}s, ratio {p / f:.2f}x')" "$runs_q" "$runs_f" "$runs_peer"
