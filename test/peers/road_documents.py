#!/usr/bin/env python3
"""Writes the documents of the road test into a directory, and the source rows' texts.

  road_documents.py OUTDIR

OUTDIR/pdf/doc01.pdf .. doc50.pdf (one or two pages of text each), OUTDIR/html/page01.html ..
page20.html, OUTDIR/damaged.pdf (a PDF cut short) and OUTDIR/rows.tsv (id, text for 10^4 source
rows). Every text is made of the words of the local fixture models' vocabulary, so that the tiny
encoders see known tokens, and no two texts are the same. Nothing is downloaded."""
import io
import os
import sys

from reportlab.lib.pagesizes import letter
from reportlab.pdfgen import canvas

WORDS = ("the of and to in is model vector query document table index server value embed text image "
         "token layer weight graph tensor cache revision hub load purge retry notice warning cancel "
         "thread signal pool batch prompt answer tool call postgres extension").split()


def words_of(n, width):
    """n written in base len(WORDS), `width` words long: distinct n give distinct word lists."""
    out = []
    for _ in range(width):
        n, d = divmod(n, len(WORDS))
        out.append(WORDS[d])
    return out


def row_text(i):
    head = words_of(i, 3)
    # A tail whose length depends on i, so that some rows make one chunk and others several.
    tail = words_of(i * 7919 + 11, 1 + i % 9)
    return " ".join(head + ["document"] + tail)


def pdf(pages):
    buf = io.BytesIO()
    c = canvas.Canvas(buf, pagesize=letter, invariant=1)
    for lines in pages:
        c.setFont("Helvetica", 12)
        y = letter[1] - 72
        for line in lines:
            c.drawString(72, y, line)
            y -= 20
        c.showPage()
    c.save()
    return buf.getvalue()


def main():
    out = sys.argv[1]
    os.makedirs(f"{out}/pdf", exist_ok=True)
    os.makedirs(f"{out}/html", exist_ok=True)
    for d in range(1, 51):
        pages = [[" ".join(["image"] + words_of(d * 100 + p * 10 + l, 3) + ["text"]) for l in range(2)]
                 for p in range(1 + d % 2)]
        with open(f"{out}/pdf/doc{d:02}.pdf", "wb") as f:
            f.write(pdf(pages))
    for h in range(1, 21):
        body = " ".join(["graph"] + words_of(h * 31 + 5000, 4) + ["value"])
        with open(f"{out}/html/page{h:02}.html", "w") as f:
            f.write(f"<html><head><title>t</title><style>p {{}}</style></head><body><p>{body}</p></body></html>\n")
    whole = pdf([["image tensor cache text"]])
    with open(f"{out}/damaged.pdf", "wb") as f:
        f.write(whole[: len(whole) // 3])
    with open(f"{out}/rows.tsv", "w") as f:
        for i in range(1, 10001):
            f.write(f"{i}\t{row_text(i)}\n")


if __name__ == "__main__":
    main()
