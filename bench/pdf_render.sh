#!/bin/bash
# Pages per second of render_pdf_to_images at 300 dpi as PNG (in a sandbox process started for the
# call, which opens libpdfium.so, as pdf_to_image does) against pdftocairo -png -r 300, on the first 20 pages of the 200-page
# document; best of three runs each, the process start included on both sides. Ratio last (target
# at least 0.9x). Run by ./dev bench.
set -euo pipefail
BUILD=${1:?build directory}
HERE=$(cd "$(dirname "$0")" && pwd)
DIR=$BUILD/bench-pdf
python3 "$HERE/../test/peers/pdf_fixtures.py" "$DIR"
OVRA_SANDBOX_PROGRAM=$BUILD/sandbox/ovra-sandbox OVRA_PDFIUM_DIR=$BUILD/extract/pdfium python3 - "$BUILD/ovra_pdf_probe" "$DIR/long.pdf" <<'PY'
import json, subprocess, sys, tempfile, time
probe, pdf = sys.argv[1:3]
pages = 20

def best(make_cmd):
    times = []
    for _ in range(3):
        with tempfile.TemporaryDirectory() as d:
            t = time.perf_counter()
            subprocess.run(make_cmd(d), check=True, stdout=subprocess.DEVNULL)
            times.append(time.perf_counter() - t)
    return pages / min(times)

ours = best(lambda d: [probe, "render", pdf, d, json.dumps({"dpi": 300, "last_page": pages})])
peer = best(lambda d: ["pdftocairo", "-png", "-r", "300", "-l", str(pages), pdf, f"{d}/page"])
print(f"pdf_to_image {ours:.2f} pages/s  pdftocairo {peer:.2f} pages/s  ratio {ours / peer:.2f}x")
PY
