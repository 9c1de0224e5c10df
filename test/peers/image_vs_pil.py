#!/usr/bin/env python3
"""Image decoding and the [3, 224, 224] CLIP tensor of the program given as the first argument,
against the arrays the fixtures were written from (PIL's own decode for the lossy formats), a
float64 numpy version of the fill-resize and crop, and PIL's bilinear resize. Fixtures are written
here by PIL and ImageMagick's `magick`.

    image_vs_pil.py PROBE          run the checks
    image_vs_pil.py --seeds DIR    only write every fixture into DIR (the fuzz target's seeds)
"""
import io
import math
import resource
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib
from pathlib import Path

import numpy as np
from PIL import Image

SEED_DIR = Path(sys.argv[2]) if sys.argv[1] == "--seeds" else None
PROBE = None if SEED_DIR else sys.argv[1]
SIZE = 224
rng = np.random.default_rng(28)
failures = []
work = Path(tempfile.mkdtemp(prefix="ovra-image-"))
seeds = 0


def limit_memory():
    # A decoder that allocates before it checks a header's sizes fails here instead of passing on a
    # machine with room to spare.
    resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))


class Skipped:
    returncode, stdout, stderr = 0, b"", b""


def run(mode, data):
    global seeds
    if SEED_DIR:
        seeds += 1
        (SEED_DIR / f"{seeds:03d}").write_bytes(data)
        return Skipped()
    path = work / "input"
    path.write_bytes(data)
    return subprocess.run([PROBE, mode, str(path)], capture_output=True, preexec_fn=limit_memory)


def magick(source, args, out):
    """ImageMagick's conversion of the PNG bytes `source` with `args` into `out` ("FORMAT:name")."""
    src = work / "magick-in.png"
    src.write_bytes(source)
    fmt, name = out.split(":")
    subprocess.run(["magick", str(src), *args, f"{fmt}:{work / name}"], check=True)
    return (work / name).read_bytes()


def pixels(data):
    out = run("pixels", data)
    if SEED_DIR:
        raise RuntimeError("not run")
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

# --- our own decoders: BMP, ICO, TGA, DDS, farbfeld, QOI, PAM, and OpenEXR ------------------------
rgb16 = (rgb.astype(np.uint16) * 257 + rng.integers(0, 257, size=rgb.shape)).astype(np.uint16)
few = Image.fromarray(rgb).quantize(12)  # at most 16 colours: a 4-bit bitmap
icon = smooth(32, 32, 3)


def png16(a):
    """A 16-bit PNG of an RGB uint16 array (PIL writes 16-bit only for grey)."""
    h, w, _ = a.shape
    raw = b"".join(b"\0" + a[y].astype(">u2").tobytes() for y in range(h))
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 16, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def rle4_bmp():
    """A 4-bit RLE bitmap of 7x5 written by hand (runs, an absolute run, a delta and an early end),
    and its pixels: what the codes skip keeps the first palette colour."""
    pal = [(0, 0, 0), (255, 0, 0), (0, 255, 0), (0, 0, 255), (200, 100, 50)]
    data = bytes([
        7, 0x12,                 # bottom row: 1 2 1 2 1 2 1
        0, 0,                    # end of line
        0, 5, 0x34, 0x12, 0x40, 0,  # absolute: 3 4 1 2 4, padded to a word
        2, 0x44, 0, 0,           # 4 4, end of line
        0, 0,                    # an empty row
        0, 2, 3, 0,              # delta: right 3
        2, 0x33,
        0, 1,                    # end of bitmap: the top row stays index 0
    ])
    palette = b"".join(bytes([b, g, r, 0]) for r, g, b in pal) + bytes(4 * 11)
    header = struct.pack("<IiiHHIIiiII", 40, 7, 5, 1, 4, 2, len(data), 2835, 2835, 16, 0)
    offset = 14 + len(header) + len(palette)
    rows = [[0] * 7, [0, 0, 0, 3, 3, 0, 0], [0] * 7, [3, 4, 1, 2, 4, 4, 4], [1, 2, 1, 2, 1, 2, 1]]  # top first
    return (b"BM" + struct.pack("<IHHI", offset + len(data), 0, 0, offset) + header + palette + data,
            np.array(pal, dtype=np.int64)[np.array(rows)])


def exr_types(data):
    """The pixel types of an OpenEXR file's channels (1 half, 2 float)."""
    at = data.index(b"channels\0chlist\0") + len(b"channels\0chlist\0") + 4
    types = []
    while data[at] != 0:
        at = data.index(b"\0", at) + 1
        types.append(struct.unpack("<i", data[at:at + 4])[0])
        at += 16
    return set(types)


def exr(planes, tiles=None):
    """An uncompressed scanline OpenEXR file of 32-bit float channels ({name: 2-D array}): ImageMagick
    writes only half floats. With `tiles` (size, level mode), only a tiled header and no data."""
    names = sorted(planes)
    h, w = planes[names[0]].shape

    def attr(name, kind, value):
        return name.encode() + b"\0" + kind.encode() + b"\0" + struct.pack("<i", len(value)) + value
    chlist = b"".join(n.encode() + b"\0" + struct.pack("<iB3xii", 2, 0, 1, 1) for n in names) + b"\0"
    window = struct.pack("<iiii", 0, 0, w - 1, h - 1)
    header = (struct.pack("<ii", 20000630, 0x202 if tiles else 2) + attr("channels", "chlist", chlist) +
              attr("compression", "compression", b"\0") + attr("dataWindow", "box2i", window) +
              attr("displayWindow", "box2i", window) + attr("lineOrder", "lineOrder", b"\0") +
              attr("pixelAspectRatio", "float", struct.pack("<f", 1)) +
              attr("screenWindowCenter", "v2f", struct.pack("<ff", 0, 0)) +
              attr("screenWindowWidth", "float", struct.pack("<f", 1)) +
              (attr("tiles", "tiledesc", struct.pack("<IIB", tiles[0], tiles[0], tiles[1])) if tiles else b"") + b"\0")
    if tiles:
        return header + bytes(64)
    lines = [b"".join(planes[n][y].astype("<f4").tobytes() for n in names) for y in range(h)]
    start = len(header) + 8 * h
    offsets, at = [], start
    for line in lines:
        offsets.append(at)
        at += 8 + len(line)
    return header + struct.pack(f"<{h}Q", *offsets) + b"".join(
        struct.pack("<ii", y, len(line)) + line for y, line in enumerate(lines))


def as_float(a16):
    return a16.astype(np.float32) / 65535


rle8 = magick(save(Image.fromarray(rgb).quantize(64), "PNG"), ["-type", "palette", "-compress", "RLE"], "BMP3:rle8.bmp")
bmp4 = magick(save(few, "PNG"), ["-type", "palette"], "BMP3:four.bmp")
bmp565 = magick(save(Image.fromarray(rgb), "PNG"), ["-define", "bmp:subtype=RGB565"], "BMP:565.bmp")
exr_half = magick(png16(rgb16), [], "EXR:half.exr")
# Radiance files hold linear light: "RGB" keeps magick from converting the samples from sRGB.
hdr = magick(png16(rgb16), ["-set", "colorspace", "RGB"], "HDR:image.hdr")
pam_grey = magick(save(Image.fromarray(grey16), "PNG"), ["-alpha", "set"], "PAM:grey.pam")
ico_bmp = save(Image.fromarray(icon), "ICO", sizes=[(16, 16), (32, 32)], bitmap_format="bmp")
dds_magick = {kind: magick(save(Image.fromarray(rgb), "PNG"), ["-define", f"dds:compression={kind}", "-define",
                                                              "dds:mipmaps=0"], f"DDS:{kind}.dds")
              for kind in ["none", "dxt1", "dxt5"]}
# What each fixture holds, so that a changed writer cannot quietly test something else.
for name, ok in [("rle8 is RLE8", struct.unpack("<I", rle8[30:34])[0] == 1),
                 ("bmp4 has 4 bits", struct.unpack("<H", bmp4[28:30])[0] == 4),
                 ("bmp565 has bit fields", struct.unpack("<I", bmp565[30:34])[0] == 3),
                 ("exr half", exr_types(exr_half) == {1}),
                 ("pam grey", b"DEPTH 2" in pam_grey[:80] and b"MAXVAL 65535" in pam_grey[:80]),
                 ("dds dxt1", dds_magick["dxt1"][84:88] == b"DXT1"),
                 ("ico holds a bitmap", not ico_bmp[struct.unpack("<I", ico_bmp[34:38])[0]:].startswith(b"\x89PNG"))]:
    if not ok:
        failures.append(f"fixture: {name} does not hold")

own = [
    ("bmp 1-bit", save(Image.fromarray(bits), "BMP"), rgb8_of(bits.astype(np.uint8) * 255)),
    ("bmp 8-bit", save(palette, "BMP"), rgb8_of(np.asarray(palette.convert("RGB")))),
    ("bmp 24-bit", save(Image.fromarray(rgb), "BMP"), rgb8_of(rgb)),
    ("bmp 32-bit", save(Image.fromarray(rgba, "RGBA"), "BMP"), rgb8_of(rgba)),
    ("bmp 4-bit (magick)", bmp4, rgb8_of(np.asarray(few.convert("RGB")))),
    ("bmp rle4 with a delta and absolute runs", *rle4_bmp()),
    ("ico, png inside", save(Image.fromarray(icon), "ICO", sizes=[(16, 16), (32, 32)]), rgb8_of(icon)),
    ("ico, bmp inside", ico_bmp, rgb8_of(icon)),
    ("tga rgb", save(Image.fromarray(rgb), "TGA"), rgb8_of(rgb)),
    ("tga rgba rle top-down", save(Image.fromarray(rgba, "RGBA"), "TGA", compression="tga_rle", orientation=1),
     rgb8_of(rgba)),
    ("tga grey rle", save(Image.fromarray(grey), "TGA", compression="tga_rle"), rgb8_of(grey)),
    ("tga colour-mapped", save(palette, "TGA"), rgb8_of(np.asarray(palette.convert("RGB")))),
    ("dds rgba", save(Image.fromarray(rgba, "RGBA"), "DDS"), rgb8_of(rgba)),
    ("dds grey", save(Image.fromarray(grey), "DDS"), rgb8_of(grey)),
    ("dds uncompressed (magick)", dds_magick["none"], rgb8_of(rgb)),
    ("qoi rgb", save(Image.fromarray(rgb), "QOI"), rgb8_of(rgb)),
    ("qoi rgba", save(Image.fromarray(rgba, "RGBA"), "QOI"), rgb8_of(rgba)),
    ("farbfeld (magick)", magick(png16(rgb16), [], "FARBFELD:image.ff"), rgb8_of(rgb16)),
    ("pam rgb (magick)", magick(save(Image.fromarray(rgb), "PNG"), [], "PAM:rgb.pam"), rgb8_of(rgb)),
    ("pam grey+alpha 16-bit (magick)", pam_grey, rgb8_of(grey16)),
    ("exr half (magick)", exr_half, rgb8_of(as_float(rgb16))),
    ("exr float, out of range too", exr({"R": floats * 1.3, "G": floats, "B": floats - 0.5}),
     rgb8_of(np.stack([floats * 1.3, floats, floats - 0.5], axis=-1))),
    ("exr float luminance", exr({"Y": floats}), rgb8_of(floats)),
    ("hdr (magick)", hdr, rgb8_of(as_float(rgb16))),
]
for name, data, want in own:
    check_pixels(name, data, want)

# Lossy or rounded encodings: against PIL's own decode of the same bytes.
for name, data in [
    ("dds dxt1", save(Image.fromarray(rgb), "DDS", pixel_format="DXT1")),
    ("dds dxt3", save(Image.fromarray(rgba, "RGBA"), "DDS", pixel_format="DXT3")),
    ("dds dxt5", save(Image.fromarray(rgba, "RGBA"), "DDS", pixel_format="DXT5")),
    ("dds dxt1 (magick)", dds_magick["dxt1"]),
    ("dds dxt5 (magick)", dds_magick["dxt5"]),
    ("bmp rle8 (magick)", rle8),
    ("bmp 16-bit 565 bit fields (magick)", bmp565),
]:
    check_pixels(name, data, np.asarray(Image.open(io.BytesIO(data)).convert("RGB")).astype(np.int64))

# --- refusals -------------------------------------------------------------------------------------
png = save(Image.fromarray(rgb), "PNG")
ihdr = bytearray(png[:33])
ihdr[16:24] = struct.pack(">II", 40000, 40000)
ihdr[29:33] = struct.pack(">I", zlib.crc32(bytes(ihdr[12:29])))
huge = bytes(ihdr) + png[33:]


def patched(data, at, fmt, *values):
    b = bytearray(data)
    struct.pack_into(fmt, b, at, *values)
    return bytes(b)


def oversized():
    """Headers whose sizes claim far more than the limit, over data that holds a small image."""
    fixtures = dict((name, data) for name, data, _ in own)
    window = exr_half.index(b"dataWindow\0box2i\0") + len(b"dataWindow\0box2i\0") + 4
    return [
        ("bmp of 40000x40000", patched(fixtures["bmp 24-bit"], 18, "<ii", 40000, 40000)),
        ("bmp top-down of 40000x-40000", patched(fixtures["bmp 24-bit"], 18, "<ii", 40000, -40000)),
        ("tga of 65535x65535", patched(fixtures["tga rgba rle top-down"], 12, "<HH", 65535, 65535)),
        ("dds of 60000x60000", patched(fixtures["dds rgba"], 12, "<II", 60000, 60000)),
        ("dxt1 of 60000x60000", patched(dds_magick["dxt1"], 12, "<II", 60000, 60000)),
        ("farbfeld of 100000x100000", patched(fixtures["farbfeld (magick)"], 8, ">II", 100000, 100000)),
        ("qoi of 100000x100000", patched(fixtures["qoi rgb"], 4, ">II", 100000, 100000)),
        ("pam of 100000x100000", b"P7\nWIDTH 100000\nHEIGHT 100000\nDEPTH 3\nMAXVAL 255\nENDHDR\n" + bytes(64)),
        ("exr of 100000x100000", patched(exr_half, window, "<iiii", 0, 0, 99999, 99999)),
    ]


def misplaced():
    """Offsets and counts that point outside the bytes."""
    fixtures = dict((name, data) for name, data, _ in own)
    ico = fixtures["ico, bmp inside"]
    return [
        ("ico entry past the end", patched(ico, 6 + 12, "<I12xI", 0xFFFFFF00, 0xFFFFFF00)),
        ("ico entry size past the end", patched(ico, 6 + 8, "<I12xI", 0xFFFFFFF0, 0xFFFFFFF0)),
        ("ico of 60000 entries", patched(ico, 4, "<H", 60000)),
        ("bmp pixels past the end", patched(fixtures["bmp 24-bit"], 10, "<I", 0xFFFFFFF0)),
        ("bmp palette of 2^32 colours", patched(fixtures["bmp 8-bit"], 46, "<I", 0xFFFFFFFF)[:60]),
        ("tga colour map past the end", patched(fixtures["tga colour-mapped"], 5, "<H", 65535)),
        ("bmp rle8 cut mid-run", rle8[:-7]),
        ("qoi without pixels", fixtures["qoi rgb"][:14]),
        ("exr whose tile table is larger than the file", exr({"R": np.zeros((1000, 1000))}, tiles=(1, 2))),
    ]

for name, data, words in [
    ("text", b"just some words, not an image\n", "Failed to guess image format"),
    ("pdf", b"%PDF-1.7\n1 0 obj << /Type /Catalog >> endobj\n", "Failed to guess image format"),
    ("empty", b"", "Failed to guess image format"),
    ("truncated png signature", png[:5], "Failed to guess image format"),
    ("truncated png", png[:40], "could not be decoded"),
    ("truncated jpeg", save(Image.fromarray(rgb), "JPEG")[:30], "could not be decoded"),
    ("avif", save(Image.fromarray(rgb), "AVIF"), "Unsupported image format: image/avif"),
    ("png of 40000x40000", huge, "larger than the 512 MiB"),
    *[(f"{name} cut in half", data[:len(data) // 2], "could not be decoded") for name, data, _ in own],
    *[(name, data, "larger than the 512 MiB") for name, data in oversized()],
    *[(name, data, "could not be decoded") for name, data in misplaced()],
]:
    out = run("pixels", data)
    message = out.stderr.decode()
    # One line: a library's own reports would land in the server log.
    if out.returncode != 2 or words not in message or message.count("\n") != 1:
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

# --- large JPEG and WebP: the codec scales down first, the tensor stays the full decode's ---------


def reference_blas(a):
    """reference() through matrix products, for images too large for einsum's loops."""
    h, w = a.shape[:2]
    nw, nh, x0, y0 = geometry(h, w)
    down = np.tensordot(taps(h, nh), a.astype(np.float64), axes=(1, 0))
    out = np.tensordot(down, taps(w, nw), axes=(1, 1)).transpose(0, 2, 1)
    return np.round(out[y0:y0 + SIZE, x0:x0 + SIZE]).transpose(2, 0, 1)


def photo(h, w):
    """Smooth colour fields with detail at a few pixels' scale, as a photograph has."""
    y, x = np.mgrid[0:h, 0:w].astype(np.float64)
    planes = [127 + 90 * np.sin(x / (53 + 17 * c) + y / (71 - 9 * c)) + 30 * np.sin((x + 2 * y) / (3.1 + c))
              for c in range(3)]
    return np.clip(np.stack(planes, -1), 0, 255).astype(np.uint8)


for name, h, w, fmt, options in [("jpeg 3000x1800", 1800, 3000, "JPEG", {"quality": 92}),
                                  ("jpeg 1000x4100", 4100, 1000, "JPEG", {"quality": 92}),
                                  ("jpeg 700x500", 500, 700, "JPEG", {"quality": 92}),
                                  ("webp 2400x1500", 1500, 2400, "WEBP", {"quality": 92})]:
    data = save(Image.fromarray(photo(h, w)), fmt, **options)
    out = run("tensor", data)
    if out.returncode != 0:
        failures.append(f"{name}: {out.stderr.decode().strip()}")
        continue
    got8 = np.round((np.frombuffer(out.stdout, dtype="<f4").astype(np.float64) + 1) * 255 / 2).reshape(3, SIZE, SIZE)
    want = reference_blas(np.asarray(Image.open(io.BytesIO(data)).convert("RGB")))
    diff = np.abs(got8 - want)
    if diff.max() > 8 or diff.mean() > 1.5:
        failures.append(f"{name}: {diff.max()} at most and {diff.mean():.2f} on average from the full decode")

# --- damaged bytes never crash: every result is pixels or a refusal ------------------------------
for name, data, _ in own:
    for k in range(8):
        b = bytearray(data)
        if k % 2:
            del b[int(rng.integers(1, len(b))):]
        for _ in range(int(rng.integers(1, 6))):
            at = int(rng.integers(0, min(len(b), 160)))
            b[at] = int(rng.integers(0, 256))
        out = run("pixels", bytes(b))
        if out.returncode not in (0, 2):
            failures.append(f"{name}, damaged ({k}): exit {out.returncode}")
            (Path(tempfile.gettempdir()) / f"ovra-image-crash-{k}").write_bytes(bytes(b))

shutil.rmtree(work, ignore_errors=True)
if SEED_DIR:
    print(f"{seeds} seeds written")
    sys.exit(0)
if failures:
    sys.exit("\n".join(failures))
print("image decoding and the CLIP tensor agree with PIL and numpy")
