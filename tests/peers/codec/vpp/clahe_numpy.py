#!/usr/bin/env python3
"""Contrast-limited equalisation (method 9) through vppcli against a numpy model of its
mapping steps: the sampled level and pair histograms, the flags, the median, the 1/1024
tails, the clip with its spread excess, the running-sum mapping, the slope refinement
around the median, the temporal rule between pictures and the table lookup. Sequences of
seeded pictures through one processing object. The bytes must be equal.
Usage: clahe_numpy.py VPPCLI"""
import math
import os
import subprocess
import sys
import tempfile

import numpy as np


def mapping(y):
    h, w = y.shape
    n = (w * h) // 4
    luma = np.zeros(256, np.int64)
    np.add.at(luma, y[0:h // 2 * 2:2, 0:w:2].reshape(-1), 1)
    pairs = np.zeros(256, np.int64)
    rows = y[0:h // 8 * 8:8]
    a, b = rows[:, 0:w - 8:8], rows[:, 8:w:8]
    hit = np.abs(a - b) == 1
    np.add.at(pairs, a[hit], 1)
    np.add.at(pairs, b[hit], 1)
    for r in range(8, h, 8):
        a, b = y[r - 8, 0:w:8], y[r, 0:w:8]
        hit = np.abs(a - b) == 1
        np.add.at(pairs, a[hit], 1)
        np.add.at(pairs, b[hit], 1)
    flagged = pairs > math.trunc(pairs.sum() * 0.01)
    median = 0
    if n // 2:
        reached = np.nonzero(np.cumsum(luma) >= n // 2)[0]
        median = min(int(reached[0]) + 1, 254) if len(reached) else 254
    tail = n >> 10
    up = np.nonzero(np.cumsum(luma) >= tail)[0]
    down = np.nonzero(np.cumsum(luma[::-1]) >= tail)[0]
    lo = max(int(up[0]) if len(up) else 0, 16)
    hi = min(255 - int(down[0]) if len(down) else 0, 235)
    hist = luma.copy()
    hist[lo] += hist[:lo].sum()
    hist[:lo] = 0
    hist[hi] += hist[hi + 1:].sum()
    hist[hi + 1:] = 0
    limit = max(int(np.float32(n) * np.float32(0.4) / np.float32(220)), 1)
    band = hist[16:236]
    excess = int(np.maximum(band - limit, 0).sum())
    band = np.minimum(band, limit) + excess // 220
    r = excess % 220
    if r:
        step = max(220 // r, 1)
        for i in range(0, 220, step):
            if r == 0:
                break
            band[i] += 1
            r -= 1
    m = np.zeros(256, np.int64)
    m[16:236] = np.minimum(16 + (219 * np.cumsum(band)) // n, 235)
    m[:16], m[236:] = m[16], m[235]
    orig, out = m.copy(), m.copy()
    budget = 25
    for i in range(median - 1, -1, -1):
        rise = orig[i + 1] - orig[i]
        if flagged[i] and flagged[i + 1] and rise > 1 and budget > 0:
            out[i] = out[i + 1] - 1
            budget -= 1
        else:
            out[i] = out[i + 1] - rise
    budget = 25
    for i in range(median + 1, 256):
        rise = orig[i] - orig[i - 1]
        if flagged[i] and flagged[i - 1] and rise > 1 and budget > 0:
            out[i] = out[i - 1] + 1
            budget -= 1
        else:
            out[i] = out[i - 1] + rise
    return np.clip(out, 16, 235)


def model(frames):
    applied = np.zeros(256, np.int64)
    outs = []
    for y, u, v in frames:
        m = mapping(y.astype(np.int64))
        s = int(((applied[16:236] - m[16:236]) ** 2).sum())
        if s > 1280:
            a = min(1.0, s / 7680.0)
            applied = np.array([min(235, math.trunc(m[i] * a + applied[i] * (1 - a) + 0.5) & 255) for i in range(256)])
        outs.append([applied[y].astype(np.uint8), u, v])
    return outs


def run(vppcli, w, h, seed, flags):
    rng = np.random.default_rng(seed)
    yy, xx = np.mgrid[0:h, 0:w]
    frames = []
    for f in range(4):
        # Gradients of different slopes and offsets, with noise: mappings that differ a
        # little, a lot and not at all between pictures.
        base = 30 + (f * 17 if f < 3 else 34) + xx * (90 + 40 * f) // w + yy * 60 // h
        y = np.clip(base + rng.integers(0, 2 + 3 * f, (h, w)), 0, 255).astype(np.uint8)
        frames.append([y, rng.integers(0, 256, (h // 2, w // 2)).astype(np.uint8),
                       rng.integers(0, 256, (h // 2, w // 2)).astype(np.uint8)])
    with tempfile.TemporaryDirectory() as tmp:
        src, dst = os.path.join(tmp, "in"), os.path.join(tmp, "out")
        np.concatenate([p.reshape(-1) for fr in frames for p in fr]).tofile(src)
        args = [vppcli, "9", src, f"{w}x{h}", "I420", dst, f"{w}x{h}", "I420", "--frames", str(len(frames))]
        if flags is not None:
            args += ["--flags", str(flags)]
        subprocess.run(args, check=True, capture_output=True)
        got = np.fromfile(dst, np.uint8)
    want = np.concatenate([p.reshape(-1) for fr in model(frames) for p in fr])
    if not np.array_equal(got, want):
        bad = np.flatnonzero(got != want)
        print(f"FAIL {w}x{h}: {len(bad)} samples differ, first at {bad[:5]}")
        return False
    print(f"ok {w}x{h}, {len(frames)} pictures")
    return True


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    cases = [(64, 48), (200, 200), (1280, 720), (36, 14)]
    ok = all([run(sys.argv[1], w, h, seed, None) for seed, (w, h) in enumerate(cases)])
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
