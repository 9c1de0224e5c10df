#!/bin/bash
# Pages per second of structured_pdf_parse (the text probe reads every page with poppler's default
# text layout as the extension does: a large document of large pages over the CPU pool of half the
# CPUs, a document per thread, a small one in turn) against pdftotext on the same file, best of
# three runs each, the process start included on both sides (ours: the probe and the sandbox process
# it starts, which reads the pages, as the extension does): first a light 200-page document, read
# in turn, where starting the processes weighs most, then the 40 MB 200-page one, read over the
# pool, whose ratio is last (target at least 1x). Run by ./dev bench.
set -euo pipefail
BUILD=${1:?build directory}
HERE=$(cd "$(dirname "$0")" && pwd)
DIR=$BUILD/bench-pdf
python3 "$HERE/../test/peers/pdf_fixtures.py" "$DIR"
export OVRA_SANDBOX_PROGRAM=$BUILD/sandbox/ovra-sandbox
python3 - "$BUILD/ovra_pdf_text_probe" "$DIR/long.pdf" "$DIR/big.pdf" <<'PY'
import subprocess, sys, time
probe = sys.argv[1]
pages = 200

def best(cmd):
    times = []
    for _ in range(3):
        t = time.perf_counter()
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
        times.append(time.perf_counter() - t)
    return pages / min(times)

for pdf in sys.argv[2:4]:
    ours = best([probe, "text", pdf])
    peer = best(["pdftotext", pdf, "/dev/null"])
    print(f"{pdf.rsplit('/', 1)[-1]}: structured_pdf_parse {ours:.0f} pages/s  pdftotext {peer:.0f} pages/s  "
          f"ratio {ours / peer:.2f}x")
PY
