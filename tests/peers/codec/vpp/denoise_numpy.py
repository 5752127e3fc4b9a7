#!/usr/bin/env python3
"""The spatial denoiser (method 4) through vppcli against a numpy model of its filters:
the luma's similarity weights (32 - d)^2 >> 5, the chroma's 5x5 low-pass, the binomial
tails and the copied row ends and border rows, on seeded textured pictures whose area is
the whole picture (the processing object hands the output region as the area). The bytes
must be equal. Usage: denoise_numpy.py VPPCLI"""
import os
import subprocess
import sys
import tempfile

import numpy as np

CHROMA = np.array([[1, 1, 2, 1, 1], [1, 2, 4, 2, 1], [2, 4, 20, 4, 2], [1, 2, 4, 2, 1], [1, 1, 2, 1, 1]])
BINOMIAL = np.array([[1, 2, 1], [2, 4, 2], [1, 2, 1]])


def window(p, r, dy, dx):
    """p shifted so that [y, x] reads p[y + dy, x + dx], over the inner part of border r."""
    h, w = p.shape
    return p[r + dy:h - r + dy, r + dx:w - r + dx]


def binomial(p):
    return sum(BINOMIAL[dy + 1, dx + 1] * window(p, 1, dy, dx) for dy in (-1, 0, 1) for dx in (-1, 0, 1)) >> 4


def model_plane(p, luma):
    p = p.astype(np.int64)
    h, w = p.shape
    out = p.copy()
    b = 1 if luma else 2
    if luma:
        c = window(p, 1, 0, 0)
        ws, acc = 0, 0
        for dy in (-1, 0, 1):
            for dx in (-1, 0, 1):
                if dy or dx:
                    q = window(p, 1, dy, dx)
                    wt = np.maximum(32 - np.abs(q - c), 0) ** 2 >> 5
                    ws, acc = ws + wt, acc + wt * q
        filt = (acc + (256 - ws) * c) >> 8  # columns 1 .. w - 2, rows 1 .. h - 2
        end = 8 * ((w - 2) // 8) if w >= 10 else 0  # filtered columns 1 .. end
        inner = binomial(p)
        rows = out[1:h - 1]
        rows[:, 1:1 + end] = filt[:, :end]
        rows[:, 1 + end:w - 1] = inner[:, end:]
    else:
        filt = sum(CHROMA[dy + 2, dx + 2] * window(p, 2, dy, dx) for dy in range(-2, 3) for dx in range(-2, 3)) >> 6
        end = 8 * ((w - 4) // 8) if w >= 12 else 0  # columns 2 .. end + 1
        inner = binomial(p)[1:-1]  # rows 2 .. h - 3, columns 1 .. w - 2
        rows = out[2:h - 2]
        rows[:, 2:2 + end] = filt[:, :end]
        rows[:, 2 + end:w - 2] = inner[:, 1 + end:w - 3]
    return out.astype(np.uint8)


def run(vppcli, w, h, seed):
    rng = np.random.default_rng(seed)
    base = (np.add.outer(np.arange(h) * 3, np.arange(w) * 7) % 40 + 100).astype(np.int64)
    y = (base + rng.integers(0, 24, (h, w))).astype(np.uint8)
    y[rng.random((h, w)) < 0.1] = rng.integers(0, 256)  # some samples far from their neighbours
    u = rng.integers(0, 256, (h // 2, w // 2), dtype=np.uint8)
    v = (u // 2 + 60).astype(np.uint8)
    data = np.concatenate([y.reshape(-1), u.reshape(-1), v.reshape(-1)])
    with tempfile.TemporaryDirectory() as tmp:
        src, dst = os.path.join(tmp, "in"), os.path.join(tmp, "out")
        data.tofile(src)
        subprocess.run([vppcli, "4", src, f"{w}x{h}", "I420", dst, f"{w}x{h}", "I420"], check=True,
                       capture_output=True)
        got = np.fromfile(dst, np.uint8)
    want = np.concatenate([model_plane(y, True).reshape(-1), model_plane(u, False).reshape(-1),
                           model_plane(v, False).reshape(-1)])
    if got.shape != want.shape or not np.array_equal(got, want):
        bad = np.flatnonzero(got != want) if got.shape == want.shape else []
        print(f"FAIL {w}x{h}: {len(bad)} samples differ, first at {bad[:5]}")
        return False
    print(f"ok {w}x{h}")
    return True


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    cases = [(96, 48), (58, 30), (18, 10), (704, 400)]  # the last in bands
    ok = all([run(sys.argv[1], w, h, seed) for seed, (w, h) in enumerate(cases)])
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
