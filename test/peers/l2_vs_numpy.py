#!/usr/bin/env python3
"""Checks l2_normalize, through the probe given as the first argument, against numpy in float32:
- random vectors of 384 and 4096 elements agree with numpy's own normalisation within 1e-6;
- they are bit for bit what a sequential float32 sum of squares gives (numpy's cumsum sums in
  order), followed by a float32 square root and division;
- zeros and the empty vector come back unchanged."""
import subprocess
import sys

import numpy as np

PROBE = sys.argv[1]
rng = np.random.default_rng(20261217)

vectors = []
for n in (384, 4096):
    for scale in (1.0, 1e-3, 1e3):
        vectors.append((rng.standard_normal(n) * scale).astype(np.float32))
vectors.append(rng.uniform(0, 1, 384).astype(np.float32))
vectors.append(np.array([3, 4], dtype=np.float32))
vectors.append(np.zeros(8, dtype=np.float32))
vectors.append(np.zeros(0, dtype=np.float32))

text = "".join(" ".join(repr(float(x)) for x in v) + "\n" for v in vectors)
lines = subprocess.run([PROBE], input=text, capture_output=True, text=True, check=True).stdout.split("\n")[:-1]
assert len(lines) == len(vectors), (len(lines), len(vectors))

failures = []
for i, (v, line) in enumerate(zip(vectors, lines)):
    got = np.array([np.float32(t) for t in line.split()], dtype=np.float32)
    total = np.cumsum(v * v, dtype=np.float32)[-1] if v.size else np.float32(0)
    sequential = v / np.sqrt(total) if total > 0 else v
    norm = np.sqrt(np.sum(v * v, dtype=np.float32))
    reference = v / norm if norm > 0 else v
    if got.shape != v.shape:
        failures.append(f"vector {i}: {got.shape} elements, want {v.shape}")
        continue
    if not np.array_equal(got, sequential):
        failures.append(f"vector {i} ({v.size}): differs from the sequential float32 sum, "
                        f"max {np.max(np.abs(got - sequential))}")
    if v.size and np.max(np.abs(got - reference)) > 1e-6:
        failures.append(f"vector {i} ({v.size}): off numpy by {np.max(np.abs(got - reference))}")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print(f"{len(vectors)} vectors agree")
