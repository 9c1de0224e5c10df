#!/usr/bin/env python3
"""Joins storage-location URLs with volume paths through the probe given as the first argument and
through Node's WHATWG URL (the path pieces appended as segments, "%" encoded in them), and checks
that both write the same URL."""
import subprocess
import sys

CASES = [
    ("s3://bucket/base/", "vol/"),
    ("s3://bucket", "vol/"),
    ("s3://bucket", "a//b/"),
    ("s3://bucket", "a/../b/"),
    ("s3://bucket/base/", "/"),
    ("file:///data", "x"),
    ("file:///srv/data/", "vol/"),
    ("file://localhost/srv/", "vol/"),
    ("memory:///", "vol/"),
    ("memory:///", "vol"),
    ("s3://MyBucket", "Vol/"),
    ("S3://MyBucket/Base/", "v"),
    ("HTTPS://Bucket.S3.Amazonaws.com/k", "v"),
    ("https://acct.blob.core.windows.net/container", "v/"),
    ("s3://bucket", "a b/100%/"),
    ("s3://bucket", "%2e%2e/x"),
    ("s3://bucket", "q?x#y/"),
    ("s3://bucket", "é ü/<>\"`{}^|/"),
    ("s3://bucket", "back\\slash/"),
    ("https://host.example", "back\\slash/"),
    ("s3://b/./a/../c", "d"),
    ("s3://user:pw@bucket:9000/p", "x"),
    ("https://host.example:443/p", "x"),
    ("s3:/nohost", "x"),
    ("gs://bucket/base", "x/"),
    ("urn:x", "vol/"),
    ("mailto:a@b", "x"),
    ("urn:x", "/"),
]

NODE = r"""
const lines = require('fs').readFileSync(0, 'utf8').split('\n').filter(l => l.length);
const special = new Set(['http:', 'https:', 'ws:', 'wss:', 'ftp:', 'file:']);
for (const line of lines) {
  const [text, path] = line.split('\t');
  let u;
  try { u = new URL(text); } catch (e) { console.log('error: parse'); continue; }
  const pieces = path.split('/').filter(p => p && p !== '.' && p !== '..');
  if (!pieces.length) { console.log(u.href); continue; }
  if (!u.href.slice(u.protocol.length).startsWith('/')) { console.log('error: cannot be a base'); continue; }
  let base = u.pathname.endsWith('/') ? u.pathname.slice(0, -1) : u.pathname;
  const enc = pieces.map(p => {
    let s = p.replace(/%/g, '%25');
    return special.has(u.protocol) ? s.replace(/\\/g, '%5C') : s;
  });
  u.pathname = base + '/' + enc.join('/') + (path.endsWith('/') ? '/' : '');
  console.log(u.href);
}
"""


def main():
    probe = sys.argv[1]
    stdin = "".join(f"{u}\t{p}\n" for u, p in CASES)
    ours = subprocess.run([probe], input=stdin, capture_output=True, text=True, check=True).stdout.splitlines()
    theirs = subprocess.run(["node", "-e", NODE], input=stdin, capture_output=True, text=True, check=True).stdout.splitlines()
    failures = [(c, o, t) for c, o, t in zip(CASES, ours, theirs) if o != t]
    if len(ours) != len(CASES) or len(theirs) != len(CASES):
        print(f"line counts differ: {len(CASES)} cases, {len(ours)} ours, {len(theirs)} node's")
        return 1
    for (url, path), o, t in failures:
        print(f"{url!r} + {path!r}: ours {o!r}, node {t!r}")
    print(f"{len(CASES) - len(failures)} of {len(CASES)} joins agree with Node's URL")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
