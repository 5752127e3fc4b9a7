#!/usr/bin/env python3
"""Sharpening (method 10) through vppcli against numpy's form of the thresholded unsharp
mask: the 3x3 binomial blur of the inner samples (sum >> 4), d = sample - blur, and where
|d| > 3 the sample + (64 * d >> 7) within 0..255; border rows and columns and chroma pass
through. Seeded pictures, plain and SIMD kernels. The bytes must be equal.
Usage: sharpen_numpy.py VPPCLI"""
import os
import subprocess
import sys
import tempfile

import numpy as np


def model(y):
    y = y.astype(np.int64)
    out = y.copy()
    if y.shape[0] >= 3 and y.shape[1] >= 3:
        k = np.array([[1, 2, 1], [2, 4, 2], [1, 2, 1]])
        blur = sum(k[dy, dx] * y[dy:dy + y.shape[0] - 2, dx:dx + y.shape[1] - 2]
                   for dy in range(3) for dx in range(3)) >> 4
        inner = y[1:-1, 1:-1]
        d = inner - blur
        out[1:-1, 1:-1] = np.where(np.abs(d) > 3, np.clip(inner + ((64 * d) >> 7), 0, 255), inner)
    return out.astype(np.uint8)


def run(vppcli, w, h, seed, flags):
    rng = np.random.default_rng(seed)
    base = rng.integers(0, 200)
    y = np.where(rng.integers(0, 3, (h, w)) > 0, base + rng.integers(0, 12, (h, w)), rng.integers(0, 256, (h, w)))
    planes = [y.astype(np.uint8), rng.integers(0, 256, (h // 2, w // 2)).astype(np.uint8),
              rng.integers(0, 256, (h // 2, w // 2)).astype(np.uint8)]
    with tempfile.TemporaryDirectory() as tmp:
        src, dst = os.path.join(tmp, "in"), os.path.join(tmp, "out")
        np.concatenate([p.reshape(-1) for p in planes]).tofile(src)
        args = [vppcli, "10", src, f"{w}x{h}", "I420", dst, f"{w}x{h}", "I420"]
        if flags is not None:
            args += ["--flags", str(flags)]
        subprocess.run(args, check=True, capture_output=True)
        got = np.fromfile(dst, np.uint8)
    want = np.concatenate([model(planes[0]).reshape(-1), planes[1].reshape(-1), planes[2].reshape(-1)])
    if not np.array_equal(got, want):
        bad = np.flatnonzero(got != want)
        print(f"FAIL {w}x{h} flags {flags}: {len(bad)} samples differ, first at {bad[:5]}")
        return False
    print(f"ok {w}x{h} flags {flags}")
    return True


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    cases = [(64, 48), (70, 6), (2, 2), (1920, 1080), (34, 4)]
    ok = all([run(sys.argv[1], w, h, seed, flags) for seed, (w, h) in enumerate(cases) for flags in (0, 1, None)])
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
