#!/usr/bin/env python3
"""PDF page text and page images of ovra against poppler-utils and PIL.

  pdf_vs_poppler_utils.py PROBE PDFIUM_DIR FIXTURE_DIR

Text: each page equals `pdftotext -f N -l N` once runs of white space are one space. Images: sizes
follow dpi / 72 with rounding, a quarter-turned page swaps its sides, pixels stay within a mean
absolute difference of 1 of `pdftocairo -png -scale-to-x W -scale-to-y H`, the annotation shows
only when asked for while the filled form value always shows, and the JPEG files carry the quality
75 tables, no chroma subsampling and a JFIF header without density unit."""
import io
import json
import os
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image, JpegImagePlugin

PROBE, PDFIUM_DIR, FIXTURES = sys.argv[1:4]
HERE = os.path.dirname(os.path.abspath(__file__))
subprocess.run([sys.executable, os.path.join(HERE, "pdf_fixtures.py"), FIXTURES], check=True)
ENV = dict(os.environ, OVRA_PDFIUM_DIR=PDFIUM_DIR)
failures = []
checks = 0


def check(ok, what):
    global checks
    checks += 1
    if not ok:
        failures.append(what)
        print("FAIL:", what)


def fixture(name):
    return os.path.join(FIXTURES, name)


def probe_text(name):
    out = subprocess.run([PROBE, "text", fixture(name)], env=ENV, check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def render(name, options):
    with tempfile.TemporaryDirectory() as d:
        out = subprocess.run([PROBE, "render", fixture(name), d, json.dumps(options)], env=ENV, check=True,
                             capture_output=True, text=True).stdout
        result = json.loads(out)
        if "error" in result:
            return result["error"]
        return [open(os.path.join(d, str(i)), "rb").read() for i in range(result["count"])]


def normalise(text):
    return " ".join(text.split())


def pdftotext(name, page):
    return subprocess.run(["pdftotext", "-f", str(page), "-l", str(page), fixture(name), "-"], check=True,
                          capture_output=True, text=True).stdout


# --- text ------------------------------------------------------------------------------------------
for name in ["sentences.pdf", "letter.pdf", "a4.pdf", "rotated.pdf", "form.pdf", "long.pdf"]:
    result = probe_text(name)
    for row in result["pages"]:
        check(normalise(row.get("text", "")) == normalise(pdftotext(name, row["page"])),
              f"{name} page {row['page']}: {row!r} against pdftotext")

broken = probe_text("broken_page.pdf")["pages"]
check([r["page"] for r in broken] == [1, 2, 3] and sum("error" in r for r in broken) == 1,
      f"broken_page.pdf: three pages, one failing: {broken!r}")
for name, prefix in [("not_a_pdf.pdf", "PDF reader (poppler) error: "), ("truncated.pdf", "PDF reader (poppler) error: "),
                     ("encrypted.pdf", "PDF reader (poppler) error: the document is encrypted")]:
    result = probe_text(name)
    check(result.get("error", "").startswith(prefix), f"{name}: {result!r}")

# --- images ----------------------------------------------------------------------------------------
def image(data):
    return Image.open(io.BytesIO(data))


# A letter page, an A4 page and a quarter-turned letter page at several resolutions.
SIZES = [
    ("letter.pdf", 300, (2550, 3300)), ("letter.pdf", 150, (1275, 1650)), ("letter.pdf", 72, (612, 792)),
    ("a4.pdf", 300, (2480, 3508)), ("rotated.pdf", 72, (792, 612)), ("rotated.pdf", 150, (1650, 1275)),
]
for name, dpi, size in SIZES:
    pages = render(name, {"dpi": dpi})
    check(isinstance(pages, list) and len(pages) == 1 and image(pages[0]).size == size,
          f"{name} at {dpi} dpi is {size}: {pages if isinstance(pages, str) else [image(p).size for p in pages]}")


def pdftocairo(name, page, w, h, extra=()):
    with tempfile.TemporaryDirectory() as d:
        subprocess.run(["pdftocairo", "-png", "-f", str(page), "-l", str(page), "-singlefile", "-scale-to-x", str(w),
                        "-scale-to-y", str(h), *extra, fixture(name), os.path.join(d, "page")], check=True)
        return np.asarray(Image.open(os.path.join(d, "page.png")).convert("RGB"), dtype=np.int16)


for name, dpi in [("sentences.pdf", 100), ("rotated.pdf", 100), ("a4.pdf", 100), ("form.pdf", 100),
                  ("annotation.pdf", 100)]:
    pages = render(name, {"dpi": dpi})
    for i, data in enumerate(pages):
        ours = image(data)
        check(ours.mode == "RGBA", f"{name} page {i + 1} is RGBA PNG: {ours.mode}")
        theirs = pdftocairo(name, i + 1, *ours.size)
        mad = float(np.abs(np.asarray(ours.convert("RGB"), dtype=np.int16) - theirs).mean())
        check(theirs.shape[:2] == (ours.size[1], ours.size[0]) and mad <= 1.0,
              f"{name} page {i + 1}: mean absolute difference {mad:.3f} against pdftocairo")


def red_pixels(data):
    a = np.asarray(image(data).convert("RGB"), dtype=np.int16)
    return int(((a[..., 0] > 200) & (a[..., 1] < 60) & (a[..., 2] < 60)).sum())


def dark_pixels_in(data, box):
    a = np.asarray(image(data).convert("L"))
    x0, y0, x1, y1 = box
    return int((a[y0:y1, x0:x1] < 128).sum())


with_annot = render("annotation.pdf", {"dpi": 72})[0]
without_annot = render("annotation.pdf", {"dpi": 72, "render_annotations": False})[0]
check(red_pixels(with_annot) > 30000 and red_pixels(without_annot) == 0,
      f"annotation drawn only when asked: {red_pixels(with_annot)} and {red_pixels(without_annot)} red pixels")
# The field sits at x 140..440, y 690..720 in PDF points (72 dpi: rows 792 - 720 .. 792 - 690).
field = (140, 72, 440, 102)
for options in [{"dpi": 72}, {"dpi": 72, "render_annotations": False}]:
    page = render("form.pdf", options)[0]
    check(dark_pixels_in(page, field) > 50, f"form value drawn with {options}: {dark_pixels_in(page, field)} dark pixels")

# JPEG: quality 75 tables, 4:4:4, JFIF without density unit at 1:1.
LUMA = [16, 11, 10, 16, 24, 40, 51, 61, 12, 12, 14, 19, 26, 58, 60, 55, 14, 13, 16, 24, 40, 57, 69, 56, 14, 17, 22,
        29, 51, 87, 80, 62, 18, 22, 37, 56, 68, 109, 103, 77, 24, 35, 55, 64, 81, 104, 113, 92, 49, 64, 78, 87, 103,
        121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99]
CHROMA = [17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99,
          99, 99, 99, 99, 99] + [99] * 32


def quality75(table):
    return sorted(min(255, max(1, (v * 50 + 50) // 100)) for v in table)


jpeg = render("sentences.pdf", {"dpi": 50, "format": {"type": "jpeg"}})
check(len(jpeg) == 3, f"three JPEG pages: {jpeg if isinstance(jpeg, str) else len(jpeg)}")
for data in jpeg:
    im = image(data)
    check(im.format == "JPEG" and im.mode == "RGB", f"JPEG in RGB: {im.format} {im.mode}")
    q = im.quantization
    # PIL hands the tables back in zigzag order; the entries as a set show the scaling.
    check(sorted(q[0]) == quality75(LUMA) and sorted(q[1]) == quality75(CHROMA), f"quality 75 tables: {q}")
    check(JpegImagePlugin.get_sampling(im) == 0, f"4:4:4 sampling: {JpegImagePlugin.get_sampling(im)}")
    check(im.info.get("jfif_unit") == 0 and im.info.get("jfif_density") == (1, 1),
          f"JFIF unit 0 at 1:1: {im.info.get('jfif_unit')} {im.info.get('jfif_density')}")

print(f"{checks - len(failures)} passed, {len(failures)} failed")
sys.exit(1 if failures else 0)
