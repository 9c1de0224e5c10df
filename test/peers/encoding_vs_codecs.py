#!/usr/bin/env python3
"""Writes byte fixtures in several encodings and checks that detect_and_convert_to_utf8 (through
the probe given as the first argument) decodes each of them as Python's codecs do."""
import codecs
import pathlib
import subprocess
import sys
import tempfile

FRENCH = ("Le cœur déçu mais l'âme plutôt naïve, Louÿs rêva de crapaüter en canoë au delà des îles, "
          "près du mälström où brûlent les novæ. À Noël, où un zéphyr haï me vêt de glaçons würmiens, "
          "je dîne d'exquis rôtis de bœuf au kir à l'aÿ d'âge mûr & cætera. ") * 3
QUOTES = ("“Smart quotes” — and a price of 5 €, ‘single’ ones… The café’s “menu” lists crème brûlée "
          "for 7 € and a “special” dish – très délicieux. ") * 4


def fixtures():
    yield "utf8", FRENCH.encode("utf-8"), FRENCH
    yield "utf8 with mark", codecs.BOM_UTF8 + "Grüße, 世界".encode("utf-8"), "Grüße, 世界"
    latin = FRENCH.replace("œ", "oe").replace("æ", "ae").replace("Œ", "OE")
    yield "latin-1", latin.encode("latin-1"), latin
    yield "windows-1252", QUOTES.encode("cp1252"), QUOTES
    yield "utf-16le with mark", codecs.BOM_UTF16_LE + "Grüße, 世界 🙂".encode("utf-16-le"), "Grüße, 世界 🙂"
    yield "utf-16be with mark", codecs.BOM_UTF16_BE + "Grüße, 世界 🙂".encode("utf-16-be"), "Grüße, 世界 🙂"
    bad = codecs.BOM_UTF8 + b"ok \xff\xfe bad \xed\xa0\x80 cut \xe2\x82"
    yield "invalid utf-8 after a mark", bad, bad.decode("utf-8-sig", errors="replace")
    bad16 = codecs.BOM_UTF16_LE + "a".encode("utf-16-le") + b"\x00\xd8" + "b".encode("utf-16-le") + b"c"
    yield "invalid utf-16", bad16, bad16.decode("utf-16", errors="replace")


def main():
    probe = sys.argv[1]
    passed = failed = 0
    with tempfile.TemporaryDirectory() as tmp:
        for name, data, expected in fixtures():
            path = pathlib.Path(tmp) / "fixture.bin"
            path.write_bytes(data)
            got = subprocess.run([probe, str(path)], check=True, capture_output=True).stdout
            if got == expected.encode("utf-8"):
                passed += 1
            else:
                failed += 1
                print(f"FAIL {name}:\n  expected {expected!r}\n  got      {got.decode('utf-8', 'replace')!r}")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
