#!/usr/bin/env python3
"""Light adaption (method 28) through vppcli against a numpy model: the full-range
max(R, G, B) brightness map of each 2x2 block, its sampled histogram, the dark point,
bright point and log-average, the smoothing of the three values from (4, 251, 200), the
tone curve with its gain limit, the pair table and the apply step, over a sequence of seeded
pictures through one processing object, plain and SIMD kernels. The bytes must be equal.
Usage: light_numpy.py VPPCLI"""
import math
import os
import subprocess
import sys
import tempfile

import numpy as np

LOG = [0.0] + [round(math.log(i + 1), 6) for i in range(1, 256)]


def step_exponent(w, h):
    big, small = max(w, h), min(w, h)
    if big >= 1280:
        return 3 if small >= 720 else 2 if small >= 360 else 1 if small >= 180 else 0
    if big >= 640:
        return 2 if small >= 360 else 1 if small >= 180 else 0
    return 1 if big >= 320 and small >= 180 else 0


def measure(hist, n):
    occupied = [i for i in range(255, -1, -1) if hist[i]]
    runs = []  # [top, end, count]
    for i in occupied:
        if runs and runs[-1][1] == i:
            runs[-1][1] = max(i - 1, 0)
            runs[-1][2] += hist[i]
        else:
            runs.append([i, max(i - 1, 0), hist[i]])
    dark = occupied[-1]
    s = sum(hist[i] * LOG[i] for i in range(1, 256))
    d = n - hist[0]
    log_average = math.trunc(math.exp(s / (d if d else 1)) + 0.5)
    r = len(runs) - 1
    total = 0
    for q in range(len(runs) - 1):
        total += runs[q][2]
        if total > (n >> 10):
            r = q
            break
    close = any(2 * (runs[q][1] - (runs[q + 1][0] if q + 1 < len(runs) else 0)) < 3 * (runs[q][0] - runs[q][1])
                for q in range(r + 1))
    e = max(runs[r][0] if close else runs[0][0], 32)
    f = sum(hist[e - 15:e + 1])
    unit = max(n >> 8, 1)
    if f > 4 * unit:
        e += min(f // unit, 48)
    return dark, min(e, 255), log_average


class Model:
    def __init__(self):
        self.dark, self.bright, self.key = 4.0, 251.0, 200.0

    def run(self, y, u, v):
        h, w = y.shape
        yy = y[0::2, 1::2].astype(np.int64)
        uu, vv = u.astype(np.int64), v.astype(np.int64)
        r = np.clip((128 * yy + 179 * vv - 22848) >> 7, 0, 255)
        g = np.clip((128 * yy - 91 * vv - 44 * uu + 17344) >> 7, 0, 255)
        b = np.clip((128 * yy + 227 * uu - 28992) >> 7, 0, 255)
        plane = np.maximum(np.maximum(r, g), b)
        ph, pw = plane.shape
        k = 1 << step_exponent(pw, ph)
        hist = np.bincount(plane[::k, ::k].reshape(-1), minlength=256).tolist()
        n = ((ph + k - 1) // k) * ((pw + k - 1) // k)
        dark, bright, la = measure(hist, n)
        self.dark += (dark - self.dark) * 0.03125
        self.bright += (bright - self.bright) * 0.03125
        self.key += (la - self.key) * 0.03125
        top, low = max(32.0, self.bright), min(16.0, self.dark)
        key = top / 8 if top / 8 > self.key else self.key
        lo = math.log(low / key + 1)
        span = math.log(top / key + 1) - lo
        gain = []
        for i in range(256):
            t = min(max((math.log(i / key + 1) - lo) / span, 0.0), 1.0)
            vv_ = math.trunc(t * 255 + 0.5)
            gain.append(min(vv_ * 256 // max(i, 1), 1792))
        gain = np.array(gain)
        gy = gain[y]
        out_y = np.minimum((y.astype(np.int64) * gy) >> 8, 255)
        s = (gy[0::2, 0::2] + gy[0::2, 1::2] + gy[1::2, 0::2] + gy[1::2, 1::2] + 1042) >> 5
        out_u = np.clip((((u.astype(np.int64) - 128) * s) >> 6) + 128, 0, 255)
        out_v = np.clip((((v.astype(np.int64) - 128) * s) >> 6) + 128, 0, 255)
        return [out_y.astype(np.uint8), out_u.astype(np.uint8), out_v.astype(np.uint8)]


def run(vppcli, w, h, seed, flags):
    rng = np.random.default_rng(seed)
    frames = []
    for f in range(3):
        yy, xx = np.mgrid[0:h, 0:w]
        # Dark scenes of different levels, with a bright patch and noise.
        y = 20 + 15 * f + (xx * 40) // w + rng.integers(0, 12, (h, w))
        y[h // 3:h // 2, w // 4:w // 3] = 200 + rng.integers(0, 40, (h // 2 - h // 3, w // 3 - w // 4))
        frames.append([np.clip(y, 0, 255).astype(np.uint8), rng.integers(100, 160, (h // 2, w // 2)).astype(np.uint8),
                       rng.integers(90, 170, (h // 2, w // 2)).astype(np.uint8)])
    with tempfile.TemporaryDirectory() as tmp:
        src, dst = os.path.join(tmp, "in"), os.path.join(tmp, "out")
        np.concatenate([p.reshape(-1) for fr in frames for p in fr]).tofile(src)
        args = [vppcli, "28", src, f"{w}x{h}", "I420", dst, f"{w}x{h}", "I420", "--frames", str(len(frames))]
        if flags is not None:
            args += ["--flags", str(flags)]
        subprocess.run(args, check=True, capture_output=True)
        got = np.fromfile(dst, np.uint8)
    model = Model()
    want = np.concatenate([p.reshape(-1) for fr in frames for p in model.run(*fr)])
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
    cases = [(64, 48), (720, 400), (1920, 1080), (34, 6)]
    ok = all([run(sys.argv[1], w, h, seed, flags) for seed, (w, h) in enumerate(cases) for flags in (0, 1, None)])
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
