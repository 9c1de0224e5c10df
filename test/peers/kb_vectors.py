#!/usr/bin/env python3
"""Vectors for the retrieval tests and numpy's exact answers over them.

  kb_vectors.py exact DIR      10^4 random 384-d vectors (one per source) as DIR/vectors.copy (COPY
                               text of pipeline_id, source_id, part_ids, value), a query as
                               DIR/query.json (an OpenAI-style embeddings answer) and, on stdout,
                               numpy's ten nearest sources and distances per distance operator.
  kb_vectors.py clustered DIR  200 sources of 50 chunks each, source s at distance 1 + s from
                               the query.
Float32 values, as the vector type stores them; distances in float64 over those values."""
import json
import os
import sys

import numpy as np

DIM = 384


def write_copy(path, sources, parts, vectors):
    with open(path, "w") as out:
        for s, p, v in zip(sources, parts, vectors):
            out.write("1\t%s\t{%d}\t[%s]\n" % (s, p, ",".join(repr(float(x)) for x in v)))


def write_query(path, q):
    body = {"object": "list", "model": "fake",
            "data": [{"object": "embedding", "index": 0, "embedding": [float(x) for x in q]}]}
    with open(path, "w") as out:
        json.dump(body, out)


def exact(directory):
    rng = np.random.default_rng(20261219)
    # Small integers: every sum the distances take is exact in float32, whatever the order or the
    # fused multiply-adds of the server's loops, so numpy's float64 answer is the server's.
    vectors = rng.integers(-8, 9, (10_000, DIM)).astype(np.float32)
    q = rng.integers(-8, 9, DIM).astype(np.float32)
    write_copy(os.path.join(directory, "vectors.copy"), [str(i) for i in range(len(vectors))],
               [0] * len(vectors), vectors)
    write_query(os.path.join(directory, "query.json"), q)
    v = vectors.astype(np.float64)
    q64 = q.astype(np.float64)
    distances = {
        "L2": np.sqrt(((v - q64) ** 2).sum(axis=1)),
        "InnerProduct": -(v @ q64),
        "Cosine": 1 - (v @ q64) / (np.linalg.norm(v, axis=1) * np.linalg.norm(q64)),
        "L1": np.abs(v - q64).sum(axis=1),
    }
    answer = {}
    for op, d in distances.items():
        # Ties as the server orders them: by source id, which is text.
        order = sorted(range(len(d)), key=lambda i: (d[i], str(i)))[:10]
        answer[op] = [[str(i), float(d[i])] for i in order]
    json.dump(answer, sys.stdout)


def clustered(directory):
    # Source s has its 50 chunks at distance 1 + s (give or take 0.01) from the query, each in a
    # random direction: in distance order every source's chunks come together, so a deduplicating
    # search needs many rows per source, and no source lies apart from the others in the graph.
    rng = np.random.default_rng(7)
    q = rng.standard_normal(DIM).astype(np.float32)
    sources, parts, vectors = [], [], []
    for s in range(200):
        directions = rng.standard_normal((50, DIM))
        directions /= np.linalg.norm(directions, axis=1, keepdims=True)
        radii = 1 + s + 0.01 * rng.random((50, 1))
        for p, v in enumerate((q + radii * directions).astype(np.float32)):
            sources.append("s%d" % s)
            parts.append(p)
            vectors.append(v)
    write_copy(os.path.join(directory, "vectors.copy"), sources, parts, vectors)
    write_query(os.path.join(directory, "query.json"), q)


if __name__ == "__main__":
    {"exact": exact, "clustered": clustered}[sys.argv[1]](sys.argv[2])
