#!/bin/bash
# HTML to Markdown: our renderer in process against python3-html2text (HTML2Text, body width 0) on
# generated 1 MB and 10 MB article pages, each side timing only its conversion of a document already
# in memory; median of 5 rounds, MB/s, our plain-text speed beside it, the ratio last. Run by ./dev bench.
set -euo pipefail
BUILD=${1:?build directory}
PROBE=$BUILD/extract/ovra_html_probe
DIR=$BUILD/bench-html
mkdir -p "$DIR"
python3 - "$DIR" <<'PY'
import random, sys
d = sys.argv[1]
rng = random.Random(5)
vocab = ("the of and to in is was that for on with as by at from his her they this which be or had "
         "river mountain morning letter garden silence window machine question history").split()
def words(n): return " ".join(rng.choice(vocab) for _ in range(n))
def para():
    parts = []
    for _ in range(rng.randint(3, 8)):
        k = rng.random()
        if k < 0.7: parts.append(words(rng.randint(5, 15)))
        elif k < 0.8: parts.append(f"<b>{words(2)}</b>")
        elif k < 0.9: parts.append(f'<a href="/wiki/{rng.randint(0, 99999)}">{words(2)}</a>')
        else: parts.append(f"<em>{words(2)}</em>")
    return "<p>" + " ".join(parts) + "</p>\n"
def section():
    out = [f"<h2>{words(4)}</h2>\n"] + [para() for _ in range(rng.randint(2, 6))]
    if rng.random() < 0.3:
        out.append("<ul>" + "".join(f"<li>{words(6)}</li>" for _ in range(rng.randint(2, 6))) + "</ul>\n")
    if rng.random() < 0.1:
        out.append("<table>" + "".join("<tr>" + "".join(f"<td>{words(2)}</td>" for _ in range(4)) + "</tr>"
                                       for _ in range(5)) + "</table>\n")
    return "".join(out)
for name, size in (("1mb", 1 << 20), ("10mb", 10 << 20)):
    body, n = [], 0
    while n < size:
        s = section(); body.append(s); n += len(s.encode())
    with open(f"{d}/{name}.html", "w") as f:
        f.write("<html><head><title>Article</title></head><body><article>" + "".join(body) + "</article></body></html>")
PY
median() { python3 -c "import sys, statistics; print(statistics.median(map(float, sys.argv[1:])))" "$@"; }
peer() {
  python3 - "$1" <<'PY'
import sys, time, html2text
text = open(sys.argv[1], encoding="utf-8").read()
h = html2text.HTML2Text()
h.body_width = 0
start = time.perf_counter()
h.handle(text)
print(time.perf_counter() - start)
PY
}
for name in 1mb 10mb; do
  f=$DIR/$name.html
  mb=$(python3 -c "import os, sys; print(os.path.getsize(sys.argv[1]) / 1e6)" "$f")
  md=(); pl=(); py=()
  for _ in 1 2 3 4 5; do
    md+=("$("$PROBE" markdown "$f" --time 2>&1)")
    pl+=("$("$PROBE" plain "$f" --time 2>&1)")
    py+=("$(peer "$f")")
  done
  python3 -c "
import sys
mb, md, pl, py = map(float, sys.argv[1:5])
print(f'{sys.argv[5]:>5}: ovra markdown {mb / md:8.1f} MB/s  plain {mb / pl:8.1f} MB/s  html2text {mb / py:6.1f} MB/s  ratio {py / md:.1f}x')
" "$mb" "$(median "${md[@]}")" "$(median "${pl[@]}")" "$(median "${py[@]}")" "$name"
done
