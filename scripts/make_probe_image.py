#!/usr/bin/env python3
"""Draws the probe image that model validation feeds to image encoders and OCR models: 640 x 480,
8-bit RGBA, not interlaced, eight lines of black printed English text on white. The PNG is built
into the library (model/capability/probe_image.png); run this only to replace it:
    python3 scripts/make_probe_image.py model/capability/probe_image.png"""
import sys

from PIL import Image, ImageDraw, ImageFont

LINES = [
    "OVRA model validation image.",
    "This page holds eight lines of printed text.",
    "A model that reads images should find them here.",
    "The quick brown fox jumps over the lazy dog.",
    "Pack my box with five dozen liquor jugs.",
    "Numbers: 0 1 2 3 4 5 6 7 8 9, and 3.14159.",
    "Sphinx of black quartz, judge my vow.",
    "End of the validation page. Thank you!",
]

LEVELS = 12


def main(out):
    image = Image.new("RGBA", (640, 480), (255, 255, 255, 255))
    draw = ImageDraw.Draw(image)
    font = ImageFont.load_default(size=26)
    for i, line in enumerate(LINES):
        draw.text((32, 28 + i * 54), line, fill=(0, 0, 0, 255), font=font)
    # Few grey levels on the glyph edges keep the file near 23 KB.
    r, g, b, a = image.split()
    quantize = lambda v: round(round(v * (LEVELS - 1) / 255) * 255 / (LEVELS - 1))
    image = Image.merge("RGBA", [c.point(quantize) for c in (r, g, b)] + [a])
    image.save(out, format="PNG", optimize=True)


if __name__ == "__main__":
    main(sys.argv[1])
