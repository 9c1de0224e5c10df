#!/usr/bin/env python3
"""The HTML renderer (the probe, first argument) against independent peers, on generated pages and
hand-written ones:
- the words of our plain text (U+0336 removed) equal the words python3-bs4 extracts from the body,
  images counted as their title text;
- every a[href] appears in our Markdown as "](href)", every image as "![title](src)";
- our Markdown, turned back into HTML by python3-markdown, keeps the words, the link targets, the
  emphasis, the heading levels and the list structure;
- table columns line up in display width as python3-unicode-segmentation-rs measures it."""
import random
import subprocess
import sys
import tempfile

import markdown
import unicode_segmentation_rs as seg
from bs4 import BeautifulSoup

PROBE = sys.argv[1]
rng = random.Random(11)
VOCAB = ("river mountain morning letter garden silence window machine question history caf\u00e9 "
         "na\u00efve \u6f22\u5b57 \u65e5\u672c\u8a9e \U0001F600 x2 ok").split()
failures = []


def render(html, mode):
    with tempfile.NamedTemporaryFile("w", suffix=".html", encoding="utf-8") as f:
        f.write(html)
        f.flush()
        return subprocess.run([PROBE, mode, f.name], check=True, capture_output=True).stdout.decode("utf-8")


def words(n=None):
    return " ".join(rng.choice(VOCAB) for _ in range(n or rng.randint(1, 6)))


def inline():
    parts = []
    for _ in range(rng.randint(1, 5)):
        k = rng.random()
        if k < 0.4:
            parts.append(words())
        elif k < 0.55:
            parts.append(f"<b>{words(2)}</b>")
        elif k < 0.65:
            parts.append(f"<em>{words(2)}</em>")
        elif k < 0.8:
            parts.append(f'<a href="https://example.com/{rng.randint(0, 999)}?q={rng.randint(0, 9)}">{words(2)}</a>')
        elif k < 0.9:
            parts.append(f'<img src="img/{rng.randint(0, 99)}.png" alt="{words(1)}">')
        else:
            parts.append(f"<s>{words(1)}</s>")
    return " ".join(parts)


def block(depth=0):
    k = rng.random()
    if k < 0.3:
        return f"<p>{inline()}</p>"
    if k < 0.45:
        n = rng.randint(1, 4)
        return f"<h{n}>{words(3)}</h{n}>"
    if k < 0.65:
        items = []
        for _ in range(rng.randint(1, 4)):
            inner = block_list(depth + 1) if depth < 2 and rng.random() < 0.3 else ""
            items.append(f"<li>{inline()}{inner}</li>")
        return "<ul>" + "".join(items) + "</ul>"
    if k < 0.75:
        return "<ol>" + "".join(f"<li>{inline()}</li>" for _ in range(rng.randint(1, 4))) + "</ol>"
    if k < 0.85:
        return f"<blockquote><p>{inline()}</p></blockquote>"
    rows = "".join("<tr>" + "".join(f"<td>{words(rng.randint(1, 3))}</td>" for _ in range(3)) + "</tr>"
                   for _ in range(rng.randint(1, 4)))
    return f"<table>{rows}</table>"


def block_list(depth):
    return "<ul>" + "".join(f"<li>{inline()}</li>" for _ in range(rng.randint(1, 3))) + "</ul>"


def page():
    return ("<html><head><title>ignored title</title><style>p { color: red }</style></head><body>"
            + "".join(block() for _ in range(rng.randint(3, 12)))
            + "<script>var hidden = 1;</script></body></html>")


HAND_WRITTEN = [
    "<p>Fish &amp; chips &copy; 2024, &quot;quoted&quot; &nbsp; spaced</p>",
    "<div><div><p>nested <span>spans <b>bold <em>both</em></b></span></p></div></div>",
    "<ul><li>one<ul><li>two<ul><li>three</li></ul></li></ul></li><li>four</li></ul>",
    "<h1>Top</h1><h2>Second</h2><p>text <a href='a.html'>first</a> and <a href='b.html'>second</a></p>",
    "<blockquote><p>wise <i>words</i></p><p>more</p></blockquote><p>after</p>",
    "<p>an image <img src='cat.jpg' title='cat'> in text</p><template><p>never</p></template>",
]


def body_words(html):
    soup = BeautifulSoup(html, "html.parser")
    for t in soup(["head", "script", "style", "template", "title"]):
        t.decompose()
    for img in soup("img"):
        img.replace_with(" " + (img.get("alt") or img.get("title") or "") + " ")
    return soup.get_text(" ").split()


def our_words(text):
    return text.replace("\u0336", "").replace("\u2502", " ").split()


def emphasis(soup, tags):
    return [" ".join(t.get_text(" ").split()) for t in soup(tags)]


def check(name, html):
    plain = render(html, "plain")
    md = render(html, "markdown")
    if not plain.endswith("\n") and plain:
        failures.append(f"{name}: plain text lacks its final line feed")
    if our_words(plain) != body_words(html):
        failures.append(f"{name}: plain words differ from bs4:\n  ours {our_words(plain)}\n  bs4  {body_words(html)}")

    src = BeautifulSoup(html, "html.parser")
    for a in src("a", href=True):
        if f"]({a['href']})" not in md:
            failures.append(f"{name}: link target {a['href']} missing from the Markdown")
    for img in src("img"):
        title = img.get("alt") or img.get("title") or ""
        if f"![{title}]({img.get('src', '')})" not in md:
            failures.append(f"{name}: image {img.get('src')} missing from the Markdown")

    # Back to HTML, without the tables' rules and bars: nested list items are indented by their
    # prefix's width (two columns), and a list of the other kind starts a new list.
    cleaned = "\n".join(line for line in md.replace("\u0336", "").split("\n")
                        if not line or set(line) - set("\u2500\u253c"))
    back = BeautifulSoup(markdown.markdown(cleaned.replace("\u2502", " "), tab_length=2, extensions=["sane_lists"]),
                         "html.parser")
    for t in src(["head", "script", "style", "template"]):
        t.decompose()
    if body_words(str(back)) != body_words(html):
        failures.append(f"{name}: words changed through Markdown:\n  back {body_words(str(back))}\n  want {body_words(html)}")
    if sorted(a["href"] for a in back("a", href=True)) != sorted(a["href"] for a in src("a", href=True)):
        failures.append(f"{name}: link targets changed through Markdown")
    for tags in (["strong", "b"], ["em", "i"]):
        if sorted(emphasis(back, tags)) != sorted(emphasis(src, tags)):
            failures.append(f"{name}: {tags[0]} changed through Markdown: {emphasis(back, tags)} vs {emphasis(src, tags)}")
    heads = lambda s: [(t.name, " ".join(t.get_text(" ").split())) for t in s(["h1", "h2", "h3", "h4", "h5", "h6"])]
    if heads(back) != heads(src):
        failures.append(f"{name}: headings changed through Markdown: {heads(back)} vs {heads(src)}")
    # Each item with its list's kind and its depth. Two lists of one kind with nothing between them
    # are one list in Markdown, so list boundaries themselves are not compared.
    items = lambda s: [(li.parent.name, len(li.find_parents("li"))) for li in s("li")]
    if items(back) != items(src):
        failures.append(f"{name}: list items changed through Markdown: {items(back)} vs {items(src)}")


def check_table_widths():
    cells = ["a", "\u6f22\u5b57", "\U0001F600", "caf\u00e9", "\u65e5\u672c\u8a9e\u306e", "e\u0301x", "wide \u6f22"]
    rows = [[rng.choice(cells) for _ in range(3)] for _ in range(30)]
    html = "<table>" + "".join("<tr>" + "".join(f"<td>{c}</td>" for c in r) + "</tr>" for r in rows) + "</table>"
    for mode, sep in (("plain", " "), ("markdown", "\u2502")):
        lines = render(html, mode).rstrip("\n").split("\n")
        starts = set()
        for line, row in zip(lines, rows):
            # where the last cell starts, in display columns
            head = line[: len(line) - len(row[2])]
            if not line.endswith(row[2]):
                failures.append(f"table {mode}: row {line!r} does not end with {row[2]!r}")
            starts.add(seg.text_width(head))
        if len(starts) != 1:
            failures.append(f"table {mode}: columns do not line up: {sorted(starts)}")


for i in range(60):
    check(f"generated page {i}", page())
for i, html in enumerate(HAND_WRITTEN):
    check(f"hand-written page {i}", f"<html><body>{html}</body></html>")
check_table_widths()

if failures:
    print("\n".join(failures[:20]))
    print(f"{len(failures)} failures")
    sys.exit(1)
print("html peers: 66 pages and the table widths agree")
