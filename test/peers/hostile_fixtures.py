#!/usr/bin/env python3
"""Writes the damaged and hostile files that once ended or swelled a server process, for the sandbox
tests and the mutant run:

- no_pages.pdf: a valid document of no pages (rendered twice in one session, it crashed the renderer
  that was opened and closed per call);
- type3_self.pdf: a Type3 font whose glyph draws itself with the same font;
- fanout.pdf: form XObjects that draw the next one ten times, eight deep (10^8 drawings);
- huge_image.pdf: one image of 30000 x 30000 pixels in a few bytes;
- many_q.pdf: three million `q` operators, compressed to a few kilobytes;
- huge.tiff: a TIFF header asking for 12000 x 12000 RGB pixels, with a few bytes of strip;
- hub/ovra-hostile/dup-vocab/main/dup-vocab.gguf: the tiny llama GGUF with two tokens the same, so
  that llama.cpp's two vocabulary tables disagree;
- hub/ovra-hostile/many-tensors/main/many-tensors.gguf: the tiny llama GGUF with 40,000 more
  tensors of one element (3.5 MB): llama.cpp's loader compares each tensor name with every one
  before it, so the file takes many seconds to probe before it fails for its tensor count.

    hostile_fixtures.py OUT
"""
import os
import struct
import sys
import zlib


def pdf(objects, root=1):
    """A PDF of the given object bodies (numbered from 1) with a correct cross-reference table."""
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for i, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % i + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for off in offsets:
        out += b"%010d 00000 n \n" % off
    out += b"trailer\n<</Size %d/Root %d 0 R>>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, root, xref)
    return bytes(out)


def stream(dictionary, data, compress=False):
    if compress:
        data = zlib.compress(data, 9)
        dictionary += b"/Filter/FlateDecode"
    return b"<<" + dictionary + b"/Length %d>>\nstream\n" % len(data) + data + b"\nendstream"


def page_doc(content, resources=b"", extra=(), compress=False):
    """Catalog, pages, one page of `content` with `resources`, then the extra objects (from 5)."""
    return pdf([
        b"<</Type/Catalog/Pages 2 0 R>>",
        b"<</Type/Pages/Kids[3 0 R]/Count 1>>",
        b"<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]/Resources<<" + resources + b">>/Contents 4 0 R>>",
        stream(b"", content, compress),
        *extra,
    ])


def no_pages():
    return pdf([b"<</Type/Catalog/Pages 2 0 R>>", b"<</Type/Pages/Kids[]/Count 0>>"])


def type3_self():
    glyph = b"1000 0 0 0 750 750 d1 BT /F1 1 Tf (a) Tj ET 0 0 750 750 re f"
    font = (b"<</Type/Font/Subtype/Type3/FontBBox[0 0 750 750]/FontMatrix[0.001 0 0 0.001 0 0]"
            b"/CharProcs<</a 6 0 R>>/Encoding<</Type/Encoding/Differences[97/a]>>/FirstChar 97/LastChar 97"
            b"/Widths[1000]/Resources<</Font<</F1 5 0 R>>>>>>")
    return page_doc(b"BT /F1 50 Tf 20 20 Td (aaa) Tj ET", b"/Font<</F1 5 0 R>>", [font, stream(b"", glyph)])


def fanout(depth=8, width=10):
    # Objects 5.. are the forms: form i draws form i+1 `width` times; the last fills a square.
    forms = []
    for i in range(depth):
        n = 5 + i
        if i + 1 < depth:
            body = b" ".join(b"q /X Do Q" for _ in range(width))
            res = b"/Resources<</XObject<</X %d 0 R>>>>" % (n + 1)
        else:
            body, res = b"0 0 1 1 re f", b""
        forms.append(stream(b"/Type/XObject/Subtype/Form/BBox[0 0 200 200]" + res, body))
    return page_doc(b"/X Do", b"/XObject<</X 5 0 R>>", forms)


def huge_image():
    image = stream(b"/Type/XObject/Subtype/Image/Width 30000/Height 30000/BitsPerComponent 8/ColorSpace/DeviceRGB",
                   bytes(3000), compress=True)
    return page_doc(b"q 200 0 0 200 0 0 cm /Im Do Q", b"/XObject<</Im 5 0 R>>", [image])


def many_q():
    return page_doc(b"q " * 3_000_000, compress=True)


def huge_tiff(width=12000, height=12000):
    strip = zlib.compress(bytes(64))
    entries = [  # tag, type, count, value (SHORT=3, LONG=4)
        (256, 4, 1, width), (257, 4, 1, height), (258, 3, 1, 8), (259, 3, 1, 8),  # deflate
        (262, 3, 1, 2), (273, 4, 1, 0), (277, 3, 1, 3), (278, 4, 1, height), (279, 4, 1, len(strip)),
    ]
    ifd_at = 8
    data_at = ifd_at + 2 + 12 * len(entries) + 4
    out = bytearray(b"II*\x00" + struct.pack("<I", ifd_at) + struct.pack("<H", len(entries)))
    for tag, kind, count, value in entries:
        if tag == 273:
            value = data_at
        # A SHORT value sits in the first two of the four value bytes.
        packed = struct.pack("<HH", value, 0) if kind == 3 else struct.pack("<I", value)
        out += struct.pack("<HHI", tag, kind, count) + packed
    out += struct.pack("<I", 0) + strip
    return bytes(out)


def dup_vocab_gguf(path):
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, here)
    import tiny_gguf

    plain = tiny_gguf.vocabulary

    def duplicated():
        tokens, scores, types = plain()
        tokens[-1] = tokens[-2]  # two ids, one piece: the piece-to-id table is one entry short
        return tokens, scores, types

    tiny_gguf.vocabulary = duplicated
    try:
        tiny_gguf.main(path)
    finally:
        tiny_gguf.vocabulary = plain


def many_tensors_gguf(path, count=40000):
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, here)
    import numpy as np
    import tiny_gguf

    plain = tiny_gguf.add_spm_vocabulary
    one = np.zeros(1, dtype=np.float32)

    def with_tensors(writer, *vocabulary):
        plain(writer, *vocabulary)
        for i in range(count):
            writer.add_tensor(f"extra.{i:06d}.weight", one)

    tiny_gguf.add_spm_vocabulary = with_tensors
    try:
        tiny_gguf.main(path)
    finally:
        tiny_gguf.add_spm_vocabulary = plain


def main(out):
    os.makedirs(out, exist_ok=True)
    files = {
        "no_pages.pdf": no_pages(),
        "type3_self.pdf": type3_self(),
        "fanout.pdf": fanout(),
        "huge_image.pdf": huge_image(),
        "many_q.pdf": many_q(),
        "huge.tiff": huge_tiff(),
    }
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    hub = os.path.join(out, "hub", "ovra-hostile", "dup-vocab", "main")
    os.makedirs(hub, exist_ok=True)
    gguf_path = os.path.join(hub, "dup-vocab.gguf")
    if not os.path.exists(gguf_path):
        dup_vocab_gguf(gguf_path)
    hub = os.path.join(out, "hub", "ovra-hostile", "many-tensors", "main")
    os.makedirs(hub, exist_ok=True)
    gguf_path = os.path.join(hub, "many-tensors.gguf")
    if not os.path.exists(gguf_path):
        many_tensors_gguf(gguf_path + ".part")
        os.replace(gguf_path + ".part", gguf_path)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: hostile_fixtures.py OUT")
    main(sys.argv[1])
