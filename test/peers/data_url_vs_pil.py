#!/usr/bin/env python3
"""Image format recognition and data URLs against PIL and Python's base64: images written by PIL in
every listed format it writes, plus leading bytes written here for big-endian TIFF, Radiance,
OpenEXR and Farbfeld, must be recognised as the MIME table says, and their data URL must be Python's
base64 of the whole file; a text file, an empty file and a cut PNG signature are not recognised.

    data_url_vs_pil.py PROBE
"""
import base64
import json
import os
import subprocess
import sys
import tempfile

from PIL import Image, features

# PIL format name, file suffix, expected MIME type, image mode.
WRITTEN = [
    ("PNG", "png", "image/png", "RGB"),
    ("JPEG", "jpg", "image/jpeg", "RGB"),
    ("GIF", "gif", "image/gif", "P"),
    ("WEBP", "webp", "image/webp", "RGB"),
    ("PPM", "ppm", "image/x-portable-anymap", "RGB"),
    ("PPM", "pgm", "image/x-portable-anymap", "L"),
    ("TIFF", "tif", "image/tiff", "RGB"),
    ("TGA", "tga", "image/x-targa", "RGB"),
    ("DDS", "dds", "image/vnd-ms.dds", "RGBA"),
    ("BMP", "bmp", "image/bmp", "RGB"),
    ("ICO", "ico", "image/x-icon", "RGBA"),
    ("PCX", "pcx", "image/vnd.zbrush.pcx", "RGB"),
    ("QOI", "qoi", "image/x-qoi", "RGB"),
    ("AVIF", "avif", "image/avif", "RGB"),
]

# Leading bytes of formats PIL does not write (or not in this byte order), and what they are.
HEADERS = [
    ("be.tif", b"MM\x00*\x00\x00\x00\x08" + bytes(32), "image/tiff"),
    ("radiance.hdr", b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 1 +X 1\n\x80\x80\x80\x81", "image/vnd.radiance"),
    ("rgbe.hdr", b"#?RGBE\n\n-Y 1 +X 1\n\x80\x80\x80\x81", "image/vnd.radiance"),
    ("image.exr", b"\x76\x2f\x31\x01\x02\x00\x00\x00" + bytes(24), "image/x-exr"),
    ("image.ff", b"farbfeld\x00\x00\x00\x01\x00\x00\x00\x01" + bytes(8), "application/octet-stream"),
]

NOT_IMAGES = [
    ("text.txt", b"just some words, no image\n"),
    ("empty.bin", b""),
    ("cut.png", b"\x89PNG\r\n\x1a"),
]


def writable(fmt):
    Image.init()
    if fmt not in Image.SAVE:
        return False
    return fmt != "AVIF" or features.check("avif")


def main(probe):
    with tempfile.TemporaryDirectory() as d:
        expected = {}
        gradient = Image.linear_gradient("L").resize((16, 12))
        for fmt, suffix, mime, mode in WRITTEN:
            if not writable(fmt):
                print(f"PIL here does not write {fmt}: left out")
                continue
            path = os.path.join(d, f"image.{suffix}")
            Image.merge("RGB", (gradient, gradient.transpose(Image.Transpose.FLIP_LEFT_RIGHT), gradient)).convert(
                mode).save(path, fmt)
            expected[path] = mime
        for name, data, mime in HEADERS:
            path = os.path.join(d, name)
            with open(path, "wb") as f:
                f.write(data)
            expected[path] = mime
        for name, data in NOT_IMAGES:
            path = os.path.join(d, name)
            with open(path, "wb") as f:
                f.write(data)
            expected[path] = None

        out = subprocess.run([probe, *expected], capture_output=True, text=True, check=True).stdout
        lines = [json.loads(line) for line in out.splitlines()]
        assert len(lines) == len(expected), out
        for line in lines:
            path, want = line["file"], expected[line["file"]]
            assert line["mime"] == want, f"{os.path.basename(path)}: {line['mime']} != {want}"
            if want is not None:
                with open(path, "rb") as f:
                    url = f"data:{want};base64," + base64.b64encode(f.read()).decode("ascii")
                assert line["data_url"] == url, f"{os.path.basename(path)}: the data URL differs"
        print(f"{len(lines)} files recognised as the table says, data URLs equal to Python's base64")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: data_url_vs_pil.py PROBE")
    main(sys.argv[1])
