#!/usr/bin/env python3
"""Image decoding and the [3, 224, 224] CLIP tensor of the program given as the first argument,
against the arrays the fixtures were written from (PIL's own decode for the lossy formats), a
float64 numpy version of the fill-resize and crop, and PIL's bilinear resize."""
import io
import math
import struct
import subprocess
import sys
import tempfile
import zlib
from pathlib import Path

import numpy as np
from PIL import Image

PROBE = sys.argv[1]
SIZE = 224
rng = np.random.default_rng(28)
failures = []
work = Path(tempfile.mkdtemp(prefix="ovra-image-"))


def run(mode, data):
    path = work / "input"
    path.write_bytes(data)
    return subprocess.run([PROBE, mode, str(path)], capture_output=True)


def pixels(data):
    out = run("pixels", data)
    if out.returncode != 0:
        raise RuntimeError(out.stderr.decode().strip())
    w, h = struct.unpack("<II", out.stdout[:8])
    return np.frombuffer(out.stdout[8:], dtype=np.uint8).reshape(h, w, 3)


def save(image, fmt, **options):
    buf = io.BytesIO()
    image.save(buf, fmt, **options)
    return buf.getvalue()


def smooth(h, w, channels):
    """A gradient with noise: lossy codecs keep it close, and every row and column differs."""
    y, x = np.mgrid[0:h, 0:w]
    planes = [(x * 255 // max(w - 1, 1) + y * (c + 1) * 7 + c * 40) % 256 for c in range(channels)]
    return np.stack(planes, axis=-1).astype(np.uint8).squeeze()


def rgb8_of(array):
    a = np.asarray(array)
    if a.dtype == np.uint16 or a.dtype == np.int32:
        a = np.round(a.astype(np.float64) * 255 / 65535)
    elif a.dtype.kind == "f":
        a = np.round(np.clip(a.astype(np.float64), 0, 1) * 255)
    a = a.astype(np.int64)
    if a.ndim == 2:
        a = np.stack([a] * 3, axis=-1)
    return a[..., :3]


def check_pixels(name, data, want):
    try:
        got = pixels(data).astype(np.int64)
    except RuntimeError as e:
        failures.append(f"{name}: refused: {e}")
        return
    if got.shape != want.shape:
        failures.append(f"{name}: shape {got.shape}, want {want.shape}")
        return
    worst = int(np.abs(got - want).max())
    if worst > 1:
        failures.append(f"{name}: a sample differs by {worst}")


# --- decoding: lossless fixtures against their arrays, lossy ones against PIL's decode -----------
rgb = smooth(13, 17, 3)
rgba = smooth(13, 17, 4)
grey = smooth(13, 17, 1)
grey16 = (grey.astype(np.uint16) * 257 + 3).astype(np.uint16)
palette = Image.fromarray(rgb).quantize(16)
floats = (grey.astype(np.float32) / 300.0 - 0.1).astype(np.float32)  # some below 0
bits = (grey > 128)

lossless = [
    ("png grey", save(Image.fromarray(grey), "PNG"), rgb8_of(grey)),
    ("png grey 16-bit", save(Image.fromarray(grey16.astype(np.int32), "I").convert("I;16"), "PNG"), rgb8_of(grey16)),
    ("png rgb", save(Image.fromarray(rgb), "PNG"), rgb8_of(rgb)),
    ("png rgba, alpha dropped", save(Image.fromarray(rgba, "RGBA"), "PNG"), rgb8_of(rgba)),
    ("png palette", save(palette, "PNG"), rgb8_of(np.asarray(palette.convert("RGB")))),
    ("tiff rgb", save(Image.fromarray(rgb), "TIFF"), rgb8_of(rgb)),
    ("tiff grey 16-bit", save(Image.fromarray(grey16), "TIFF"), rgb8_of(grey16)),
    ("tiff float", save(Image.fromarray(floats, "F"), "TIFF"), rgb8_of(floats)),
    ("ppm", save(Image.fromarray(rgb), "PPM"), rgb8_of(rgb)),
    ("pgm", save(Image.fromarray(grey), "PPM"), rgb8_of(grey)),
    ("pbm", save(Image.fromarray(bits), "PPM"), rgb8_of(bits.astype(np.uint8) * 255)),
]
for name, data, want in lossless:
    check_pixels(name, data, want)

for name, image, fmt, options in [
    ("jpeg rgb", Image.fromarray(rgb), "JPEG", {"quality": 90}),
    ("jpeg grey", Image.fromarray(grey), "JPEG", {"quality": 90}),
    ("jpeg cmyk", Image.fromarray(rgb).convert("CMYK"), "JPEG", {"quality": 90}),
    ("webp lossy", Image.fromarray(rgb), "WEBP", {"quality": 80}),
]:
    data = save(image, fmt, **options)
    check_pixels(name, data, np.asarray(Image.open(io.BytesIO(data)).convert("RGB")).astype(np.int64))

# Several frames or pages: the first.
first, second = Image.fromarray(rgb), Image.fromarray(255 - rgb)
gif = save(first.quantize(64), "GIF", save_all=True, append_images=[second.quantize(64)])
check_pixels("gif, first frame", gif, np.asarray(Image.open(io.BytesIO(gif)).convert("RGB")).astype(np.int64))
check_pixels("tiff, first page", save(first, "TIFF", save_all=True, append_images=[second]), rgb8_of(rgb))

# --- refusals -------------------------------------------------------------------------------------
png = save(Image.fromarray(rgb), "PNG")
ihdr = bytearray(png[:33])
ihdr[16:24] = struct.pack(">II", 40000, 40000)
ihdr[29:33] = struct.pack(">I", zlib.crc32(bytes(ihdr[12:29])))
huge = bytes(ihdr) + png[33:]
for name, data, words in [
    ("text", b"just some words, not an image\n", "Failed to guess image format"),
    ("pdf", b"%PDF-1.7\n1 0 obj << /Type /Catalog >> endobj\n", "Failed to guess image format"),
    ("empty", b"", "Failed to guess image format"),
    ("truncated png signature", png[:5], "Failed to guess image format"),
    ("truncated png", png[:40], "could not be decoded"),
    ("truncated jpeg", save(Image.fromarray(rgb), "JPEG")[:30], "could not be decoded"),
    ("avif", save(Image.fromarray(rgb), "AVIF"), "Unsupported image format: image/avif"),
    ("png of 40000x40000", huge, "larger than the 512 MiB"),
]:
    out = run("pixels", data)
    message = out.stderr.decode()
    if out.returncode != 2 or words not in message:
        failures.append(f"{name}: exit {out.returncode}, {message.strip()!r}, want {words!r}")

# --- fill-resize, crop and tensor -------------------------------------------------------------------


def taps(n_in, n_out):
    scale = n_in / n_out
    fs = max(scale, 1.0)
    m = np.zeros((n_out, n_in))
    for i in range(n_out):
        centre = (i + 0.5) * scale
        lo = max(int(math.floor(centre - fs + 0.5)), 0)
        hi = min(int(math.floor(centre + fs + 0.5)), n_in)
        for x in range(lo, hi):
            m[i, x] = max(0.0, 1 - abs((x - centre + 0.5) / fs))
        m[i] /= m[i].sum()
    return m


def geometry(h, w):
    s = max(SIZE / w, SIZE / h)
    nw, nh = max(1, round(w * s)), max(1, round(h * s))
    return nw, nh, (nw - SIZE) // 2, (nh - SIZE) // 2


def reference(a):
    h, w = a.shape[:2]
    nw, nh, x0, y0 = geometry(h, w)
    down = np.einsum("yi,ijc->yjc", taps(h, nh), a.astype(np.float64))
    out = np.einsum("yjc,xj->yxc", down, taps(w, nw))
    return np.round(out[y0:y0 + SIZE, x0:x0 + SIZE]).transpose(2, 0, 1)


def pil_reference(a):
    h, w = a.shape[:2]
    nw, nh, x0, y0 = geometry(h, w)
    r = Image.fromarray(a).resize((nw, nh), Image.BILINEAR).crop((x0, y0, x0 + SIZE, y0 + SIZE))
    return np.asarray(r).astype(np.float64).transpose(2, 0, 1)


for h, w in [(200, 300), (50, 100), (333, 225), (50, 1), (1, 60), (224, 224), (230, 229), (97, 1201)]:
    a = rng.integers(0, 256, size=(h, w, 3), dtype=np.uint8)
    out = run("tensor", save(Image.fromarray(a), "PNG"))
    if out.returncode != 0:
        failures.append(f"resize {w}x{h}: {out.stderr.decode().strip()}")
        continue
    got = np.frombuffer(out.stdout, dtype="<f4")
    if got.size != 3 * SIZE * SIZE:
        failures.append(f"resize {w}x{h}: {got.size} values")
        continue
    got8 = np.round((got.astype(np.float64) + 1) * 255 / 2).reshape(3, SIZE, SIZE)
    for what, want, limit in [("numpy", reference(a), 1), ("PIL bilinear", pil_reference(a), 2)]:
        worst = np.abs(got8 - want).max()
        if worst > limit:
            failures.append(f"resize {w}x{h}: {worst} from {what}")
    if (h, w) == (SIZE, SIZE) and not np.array_equal(got8, a.transpose(2, 0, 1)):
        failures.append("resize 224x224: the image changed")
    expected = (got8 * 2 / 255 - 1).astype(np.float32).reshape(-1)
    if np.abs(got - expected).max() > 1e-6:
        failures.append(f"resize {w}x{h}: values are not v*2/255-1")

if failures:
    sys.exit("\n".join(failures))
print("image decoding and the CLIP tensor agree with PIL and numpy")
