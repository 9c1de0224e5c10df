#!/usr/bin/env python3
"""Writes the PDF fixtures of the PDF text and page-image tests into a directory.

  pdf_fixtures.py OUTDIR

Pages with text come from reportlab; the files whose structure matters (an annotation with its own
appearance stream, a broken page-tree entry) are written object by object here. Nothing is
downloaded. A stamp of this script's hash lets a second run in the same directory do nothing."""
import hashlib
import io
import os
import sys
import zlib

from pypdf import PdfReader, PdfWriter
from reportlab.lib.pagesizes import A4, letter
from reportlab.pdfgen import canvas

SENTENCES = [
    ["The quick brown fox jumps over the lazy dog.", "Pack my box with five dozen liquor jugs."],
    ["Sphinx of black quartz, judge my vow.", "How vexingly quick daft zebras jump!"],
    ["The five boxing wizards jump quickly.", "Jackdaws love my big sphinx of quartz."],
]


def text_pages(pages, size=letter, font_size=14):
    buf = io.BytesIO()
    c = canvas.Canvas(buf, pagesize=size, invariant=1)
    for lines in pages:
        c.setFont("Helvetica", font_size)
        y = size[1] - 72
        for line in lines:
            c.drawString(72, y, line)
            y -= font_size * 1.6
        c.showPage()
    c.save()
    return buf.getvalue()


def form_pdf():
    buf = io.BytesIO()
    c = canvas.Canvas(buf, pagesize=letter, invariant=1)
    c.setFont("Helvetica", 14)
    c.drawString(72, 700, "Name:")
    c.acroForm.textfield(name="name", value="Filled value", x=140, y=690, width=300, height=30,
                         borderColor=None, fillColor=None, textColor=None, fontSize=14, borderWidth=0)
    c.showPage()
    c.save()
    return buf.getvalue()


def raw_pdf(objects, root=1):
    """A PDF from object bodies (object n is objects[n - 1]) with a correct cross-reference table."""
    out = bytearray(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for n, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % n + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for off in offsets:
        out += b"%010d 00000 n \n" % off
    out += b"trailer\n<< /Size %d /Root %d 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, root, xref)
    return bytes(out)


def stream(data, extra=b""):
    return b"<< /Length %d %s >>\nstream\n" % (len(data), extra) + data + b"\nendstream"


def annotation_pdf():
    """One blank letter page with a Square annotation whose appearance is a filled red square."""
    appearance = b"1 0 0 rg 0 0 200 200 re f"
    return raw_pdf([
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Annots [5 0 R] >>",
        stream(b""),
        b"<< /Type /Annot /Subtype /Square /Rect [100 400 300 600] /F 4 /C [1 0 0] /AP << /N 6 0 R >> >>",
        stream(appearance, b"/Type /XObject /Subtype /Form /BBox [0 0 200 200]"),
    ])


def broken_page_pdf():
    """Three pages whose second page-tree entry is not a page: poppler cannot create page 2."""
    font = b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"

    def page(contents):
        return b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents %d 0 R /Resources << /Font << /F1 3 0 R >> >> >>" % contents

    return raw_pdf([
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [4 0 R 9 0 R 6 0 R] /Count 3 >>",
        font,
        page(5),
        stream(b"BT /F1 14 Tf 72 700 Td (First page) Tj ET"),
        page(7),
        stream(b"BT /F1 14 Tf 72 700 Td (Third page) Tj ET"),
        b"<< /Type /Pages >>",
        b"42",
    ])


def rotated_pdf(source):
    """A portrait letter page (MediaBox 612 x 792) shown a quarter turn clockwise (/Rotate 90)."""
    writer = PdfWriter(clone_from=PdfReader(io.BytesIO(source)))
    writer.pages[0].rotate(90)
    buf = io.BytesIO()
    writer.write(buf)
    return buf.getvalue()


def big_pdf(pages=200, lines=500, padding=180000):
    """About 40 MB over 200 pages: a column of small text on each page, and colour changes that draw
    nothing to bring a page's content to 200 kB."""
    font = b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"
    line = b"(The quick brown fox jumps over the lazy dog.) Tj 0 -1.4 Td\n"
    body = b"0.5 g\n" * (padding // 6) + b"BT /F1 1.2 Tf 10 780 Td " + line * lines + b"ET"
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>", None, font]
    kids = []
    for _ in range(pages):
        kids.append(len(objects) + 1)
        objects.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents %d 0 R "
                       b"/Resources << /Font << /F1 3 0 R >> >> >>" % (len(objects) + 2))
        objects.append(stream(body))
    objects[1] = b"<< /Type /Pages /Kids [%s] /Count %d >>" % (b" ".join(b"%d 0 R" % k for k in kids), pages)
    return raw_pdf(objects)


def endless_page_pdf(megabytes=2):
    """One page whose compressed contents hold some 500 million operators, which take minutes to
    read. The stream repeats one deflate block, each ending in a full flush, so that writing it
    costs next to nothing; it is left unfinished."""
    squeeze = zlib.compressobj(9)
    ops = b"0 g\n" * (1 << 18)
    head = squeeze.compress(ops) + squeeze.flush(zlib.Z_FULL_FLUSH)
    block = squeeze.compress(ops) + squeeze.flush(zlib.Z_FULL_FLUSH)
    data = head + block * ((megabytes << 20) // len(block))
    return raw_pdf([
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>",
        stream(data, b"/Filter /FlateDecode"),
    ])


def encrypted_pdf(source):
    writer = PdfWriter(clone_from=PdfReader(io.BytesIO(source)))
    writer.encrypt(user_password="secret", owner_password="owner", algorithm="AES-128")
    buf = io.BytesIO()
    writer.write(buf)
    return buf.getvalue()


def fixtures():
    sentences = text_pages(SENTENCES)
    long_pages = [[f"Page {n} of the long document.", "Lorem ipsum dolor sit amet, consectetur adipiscing elit. " * 2]
                  for n in range(1, 201)]
    return {
        "sentences.pdf": sentences,
        "letter.pdf": text_pages([["A letter page."]]),
        "a4.pdf": text_pages([["An A4 page."]], size=A4),
        "rotated.pdf": rotated_pdf(text_pages([["A page turned a quarter."]])),
        "form.pdf": form_pdf(),
        "annotation.pdf": annotation_pdf(),
        "encrypted.pdf": encrypted_pdf(sentences),
        "truncated.pdf": sentences[: len(sentences) // 3],
        "broken_page.pdf": broken_page_pdf(),
        "long.pdf": text_pages(long_pages),
        "big.pdf": big_pdf(),
        "endless_page.pdf": endless_page_pdf(),
        "not_a_pdf.pdf": b"these bytes are not a PDF document\n",
    }


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    with open(__file__, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    stamp = os.path.join(out, ".stamp")
    if os.path.exists(stamp) and open(stamp).read() == digest:
        return
    for name, data in fixtures().items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    with open(stamp, "w") as f:
        f.write(digest)


if __name__ == "__main__":
    main()
