#!/usr/bin/env python3
"""Decodes the built-in probe image, as the program given as the first argument writes it, with
PIL: a 640 x 480 PNG, 8 bits per channel, RGBA, not interlaced, with dark text on a white page."""
import io
import subprocess
import sys

from PIL import Image

data = subprocess.run([sys.argv[1]], capture_output=True, check=True).stdout
image = Image.open(io.BytesIO(data))
image.load()
failures = []
for what, got, want in [
    ("format", image.format, "PNG"),
    ("size", image.size, (640, 480)),
    ("mode", image.mode, "RGBA"),
    ("interlace", image.info.get("interlace", 0), 0),
    ("alpha", image.getchannel("A").getextrema(), (255, 255)),
    ("corner", image.getpixel((0, 0)), (255, 255, 255, 255)),
]:
    if got != want:
        failures.append(f"{what}: got {got!r}, want {want!r}")
# Printed text: a small share of dark pixels spread over eight bands of rows.
grey = image.convert("L")
dark_rows = [y for y in range(grey.height) if min(grey.crop((0, y, grey.width, y + 1)).getdata()) < 64]
bands = sum(1 for i, y in enumerate(dark_rows) if i == 0 or y != dark_rows[i - 1] + 1)
if bands != 8:
    failures.append(f"text lines: got {bands} bands of dark rows, want 8")
if not 20_000 <= len(data) <= 26_000:
    failures.append(f"file size: {len(data)} bytes, want about 23 KB")
if failures:
    sys.exit("\n".join(failures))
print(f"probe image: {len(data)} bytes, {image.size[0]}x{image.size[1]} {image.mode}")
