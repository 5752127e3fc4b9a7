#!/usr/bin/env python3
"""The rate controller's R-lambda model written with numpy from its definition: the re-fit of
alpha and beta to the lambda a frame was coded at (the plain shrink without a usable lambda,
the damped iteration, the pinned beta), the QP of a bit budget with and without a previous
lambda, the split of a budget over slices and basic units by activity, the weighted frame
interval, the first intra frame's table QP and the complexity factors; against the tool on
seeded random cases and on the boundaries."""
import math
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
from setup_skip import not_installed  # noqa: E402

try:
    import numpy as np
except ImportError:
    not_installed("python3-numpy")

RNG = np.random.default_rng(19124)
E = 2.7183


def clamp(v, lo, hi):
    return min(max(v, lo), hi)


def refit(alpha, beta, bits, pixels, c, factor, ar, br):
    bpp = bits / pixels
    base = bpp * factor
    f = alpha * base ** beta
    if c < 0.01 or f < 0.01 or bpp < 1e-4:
        return clamp((1 - 0.5 * ar) * alpha, 0.05, 500), clamp((1 - 0.5 * br) * beta, -20, -0.5)
    L = clamp(math.log(base), -5, -0.1)
    err0 = abs(f - c)
    d, count, pinned = 1, 0, False
    while True:
        r = math.log(c) - math.log(f)
        alpha = clamp(alpha + (ar / d) * r * alpha, 0.05, 500)
        beta = clamp(beta + (br / d) * r * L, -20, -0.5)
        if pinned:
            if count >= 4:
                break
            count += 1
        elif abs(beta + 0.5) < 0.01:
            alpha, count, pinned = clamp(alpha / 2, 0.05, 500), 1, True
        elif abs(beta + 20) < 0.01:
            alpha, count, pinned = clamp(2 * alpha, 0.05, 500), 1, True
        else:
            if count >= 4:
                break
            count += 1
        f = clamp(alpha * base ** beta, c / 10, 10 * c)
        if 0.95 * c < f < 1.05 * c:
            break
        if not pinned and abs(f - c) > err0:
            err0 = abs(f - c)
            d += 1
    return alpha, beta


def model_qp(bits, pixels, alpha, beta, factor, prev):
    lam = alpha * ((bits / pixels) * factor) ** beta
    if prev > 0:
        p = clamp(prev, 0.1, 2000)
        lam = clamp(lam, p / 16, 16 * p)
    else:
        lam = clamp(lam, 0.1, 10000)
    lam = max(lam, 0.1)
    return int(math.trunc(4.2 * math.log(lam) + 13.7122 + 0.5)), lam


def cf(a, power):
    return clamp((a / 1024) ** power, 0.5, 16)


def allocate(slices, total, a, alpha, beta, lam, mbs, acts):
    g = (lam / alpha) ** (1 / beta)
    h = cf(a, 0.1)
    w = np.array([max(0.01, h * cf((acts[i] << 10) // a, 0.8) * g * mbs[i]) for i in range(len(mbs))])
    mean = w.sum() / len(w)
    lo, hi = (0.5, 1.5) if slices else (0.25, 1.75)
    w = np.clip(w, mean * lo, mean * hi)
    s = w.sum()
    if abs(s) > 1e-5:
        return total * w / s
    return np.full(len(w), float(total // len(w)))


def weighted_fps(t):
    e = 0
    for i in range(1, len(t)):
        e = e * 85 // 100 + (t[i] - t[i - 1])
    mean = int(e / ((1 - 0.85 ** (len(t) - 1)) / (1 - 0.85)))
    return 0.0 if mean == 0 else 1e6 / mean


def table_qp(mbw, mbh, bitrate, fps):
    F = (bitrate * 1024) // fps
    P = (mbw * 16) * (mbh * 16)
    bpp = (F << 10) // P
    row = 0 if P < 28800 else 1 if P < 115200 else 2 if P < 460800 else 3
    th = [(500, 750, 1000), (200, 300, 400), (50, 90, 130), (30, 60, 100)][row]
    qps = [(28, 26, 24, 22), (30, 28, 26, 24), (32, 30, 28, 26), (34, 32, 30, 28)][row]
    i = next((k for k, t in enumerate(th) if bpp <= t), 3)
    return qps[i]


def near(a, b, rel=1e-9):
    return abs(a - b) <= rel * max(1.0, abs(a), abs(b))


def main():
    tool = sys.argv[1]
    cases, expected = [], []
    # Re-fits: around the model, far from it, without a lambda, at the ends of beta.
    for k in range(400):
        alpha = float(RNG.choice([0.5, 4.0, RNG.uniform(0.05, 50), 0.05, 500]))
        beta = float(RNG.choice([-0.6, -1.2, RNG.uniform(-20, -0.5), -0.505, -19.995]))
        pixels = int(RNG.choice([25344, 76800, 921600]))
        bits = int(RNG.integers(0, 400000))
        f = alpha * max(bits / pixels, 1e-9) ** beta
        c = float(RNG.choice([f * RNG.uniform(0.2, 5), RNG.uniform(0.001, 0.02), -1.0, f, RNG.uniform(1, 500)]))
        factor = 1 / cf(int(RNG.integers(1, 20000)), 0.1)
        ar, br = [(0.1, 0.05), (0.025, 0.0125), (0.8, 0.4)][k % 3]
        cases.append(f"U {alpha!r} {beta!r} {bits} {pixels} {c!r} {factor!r} {ar!r} {br!r}")
        expected.append(("U", refit(alpha, beta, bits, pixels, c, factor, ar, br)))
    for _ in range(300):
        bits = int(RNG.integers(1, 2000000))
        pixels = int(RNG.choice([25344, 921600]))
        alpha, beta = float(RNG.uniform(0.05, 500)), float(RNG.uniform(-20, -0.5))
        factor = float(RNG.uniform(0.06, 2))
        prev = float(RNG.choice([0.0, -1.0, RNG.uniform(0.01, 5000)]))
        cases.append(f"M {bits} {pixels} {alpha!r} {beta!r} {factor!r} {prev!r}")
        expected.append(("M", model_qp(bits, pixels, alpha, beta, factor, prev)))
    for k in range(200):
        n = int(RNG.integers(1, 9))
        slices = k % 2
        mbs = [int(v) for v in RNG.integers(1, 500, n)]
        acts = [int(v) for v in RNG.integers(0, 30000, n)]
        a = int(RNG.integers(1, 20000))
        alpha, beta = float(RNG.uniform(0.1, 10)), float(RNG.uniform(-3, -0.5))
        lam = float(RNG.uniform(1, 300))
        total = int(RNG.integers(0, 500000))
        cases.append(f"A {slices} {total} {a} {alpha!r} {beta!r} {lam!r} {n} " + " ".join(map(str, mbs + acts)))
        expected.append(("A", allocate(slices, total, a, alpha, beta, lam, mbs, acts)))
    for _ in range(100):
        n = int(RNG.integers(2, 40))
        t = np.cumsum(RNG.integers(1000, 100000, n)).tolist()
        cases.append(f"W {n} " + " ".join(map(str, t)))
        expected.append(("W", weighted_fps(t)))
    for mbw, mbh in [(8, 6), (11, 9), (20, 15), (22, 18), (40, 30), (45, 40), (80, 45), (120, 68)]:
        for bitrate in [64000, 150000, 500000, 1000000, 4000000]:
            for fps in [7680, 15360, 30720, 61440]:
                cases.append(f"F {mbw} {mbh} {bitrate} {fps}")
                expected.append(("F", table_qp(mbw, mbh, bitrate, fps)))
    for a in [0, 1, 511, 512, 1024, 2559, 2560, 7679, 7680, 100000, 2 ** 31 - 1]:
        cases.append(f"C {a}")
        expected.append(("C", (cf(a, 0.1), cf(a, 0.8), 0 if a < 512 else 1 if a < 2560 else 2 if a < 7680 else 3)))

    out = subprocess.run([tool], input="\n".join(cases) + "\n", capture_output=True, text=True, check=True)
    lines = out.stdout.splitlines()
    if len(lines) != len(cases):
        print(f"tool gave {len(lines)} lines for {len(cases)} cases")
        return 1
    bad = 0
    for case, (op, want), got in zip(cases, expected, lines):
        v = got.split()
        if op == "U":
            ok = near(float(v[0]), want[0]) and near(float(v[1]), want[1])
        elif op == "M":
            ok = int(v[0]) == want[0] and near(float(v[1]), want[1])
        elif op == "A":
            ok = len(v) == len(want) and all(near(float(x), y, 1e-7) for x, y in zip(v, want))
        elif op == "W":
            ok = near(float(v[0]), want)
        elif op == "F":
            ok = int(v[0]) == want
        else:
            ok = near(float(v[0]), want[0]) and near(float(v[1]), want[1]) and int(v[2]) == want[2]
        if not ok:
            bad += 1
            if bad <= 10:
                print(f"{case}\n  tool:  {got}\n  model: {want}")
    print(f"{len(cases) - bad} of {len(cases)} cases agree")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
