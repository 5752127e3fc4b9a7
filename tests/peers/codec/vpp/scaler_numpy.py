#!/usr/bin/env python3
"""The bilinear scaler (method 3), the cubic resampler (method 5), the bilinear up-sampler
(method 25) and the quarter-size nearest pick (method 27) through vppcli against a numpy
model of their arithmetic: single-precision steps and centre-aligned positions, the
general, fixed-ratio and edge-clamped bilinear samples, the cubic weight tables with their
rounding remainder, renormalised chroma spans and the two passes, the up-sampler's positions
cut to sixteenths with the edge repeated, and every fourth sample of every fourth row.
Seeded random pictures; the bytes must be equal. Usage: scaler_numpy.py VPPCLI"""
import math
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
from setup_skip import not_installed  # noqa: E402

try:
    import numpy as np
except ImportError:
    not_installed("python3-numpy")

F32 = np.float32


def tdiv(a, b):
    """Integer division truncating toward zero, as C does."""
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


def step(bits, big, small):
    return int(F32(1 << bits) * (F32(big) / F32(small)))


# ---- bilinear

def bilinear_general(src, out_w, out_h, in_w, in_h, x_bits, chroma):
    """One plane through the general path: src is the whole plane (region = picture)."""
    sx = step(x_bits, in_w, out_w)  # the luma ratio also steps the chroma
    sy = step(15, in_h, out_h)
    x_unit, y_unit = 1 << x_bits, 1 << 15
    rows, cols = src.shape
    w, h = (out_w // 2, out_h // 2) if chroma else (out_w, out_h)
    x0 = tdiv(sx - x_unit, 2)
    y0 = tdiv(sy - y_unit, 2)
    X = x0 + np.arange(w, dtype=np.int64) * sx
    Y = y0 + np.arange(h, dtype=np.int64) * sy
    c0, fx = np.clip(X >> x_bits, 0, cols - 1), X & (x_unit - 1)
    c1 = np.clip((X >> x_bits) + 1, 0, cols - 1)
    r0, fy = np.clip(Y >> 15, 0, rows - 1), Y & 0x7fff
    r1 = np.clip((Y >> 15) + 1, 0, rows - 1)
    s = src.astype(np.int64)
    p00, p01 = s[r0][:, c0], s[r0][:, c1]
    p10, p11 = s[r1][:, c0], s[r1][:, c1]
    fx, fy = fx[None, :], fy[:, None]
    if x_bits == 16:
        w00 = ((0x7fff - fy) * (0xffff - fx)) >> 16
        w01 = ((0x7fff - fy) * fx) >> 16
        w10 = (fy * (0xffff - fx)) >> 16
        w11 = (fy * fx) >> 16
        v = (w00 * p00 + w01 * p01 + w10 * p10 + w11 * p11 + 0x4000) >> 15
    else:
        v = (p00 * (0x7fff - fx) * (0x7fff - fy) + p01 * fx * (0x7fff - fy) + p10 * (0x7fff - fx) * fy +
             p11 * fx * fy + (1 << 29)) >> 30
    return np.clip(v, 0, 255).astype(np.uint8)


def bilinear_rgb32(src, out_w, out_h, in_w, in_h):
    sx, sy = step(15, in_w, out_w), step(15, in_h, out_h)
    X = tdiv(sx - 0x8000, 2) + np.arange(out_w, dtype=np.int64) * sx
    Y = tdiv(sy - 0x8000, 2) + np.arange(out_h, dtype=np.int64) * sy
    src = src.reshape(src.shape[0], -1, 4)
    rows, cols = src.shape[0], src.shape[1]
    c0, c1 = np.clip(X >> 15, 0, cols - 1), np.clip((X >> 15) + 1, 0, cols - 1)
    r0, r1 = np.clip(Y >> 15, 0, rows - 1), np.clip((Y >> 15) + 1, 0, rows - 1)
    fx, fy = (X & 0x7fff)[None, :, None], (Y & 0x7fff)[:, None, None]
    s = src.astype(np.int64)
    top = (s[r0][:, c0] * (0x7fff - fx) + s[r0][:, c1] * fx) >> 8
    bottom = (s[r1][:, c0] * (0x7fff - fx) + s[r1][:, c1] * fx) >> 8
    v = np.clip((top * (0x7fff - fy) + bottom * fy + 0x200000) >> 22, 0, 255)
    return v.reshape(out_h, out_w * 4).astype(np.uint8)


FIXED = [(3, 1), (4, 1), (2, 1), (4, 3), (3, 2), (8, 1), (5, 1)]


def fixed_block(block, n, m):
    b = block.astype(np.int64)
    if (n, m) == (2, 1):
        return np.array([[(b.sum() + 2) >> 2]])
    if (n, m) == (4, 1):
        return np.array([[(b.sum() + 8) >> 4]])
    if (n, m) == (8, 1):
        return np.array([[(b.sum() + 32) >> 6]])
    if (n, m) == (3, 1):
        corners = b[0, 0] + b[0, 2] + b[2, 0] + b[2, 2]
        return np.array([[(3 * corners + 4 * (b.sum() - corners) + 16) >> 5]])
    if (n, m) == (5, 1):
        w = np.array([[1, 1, 1, 1, 1], [1, 1, 2, 1, 1], [1, 2, 4, 2, 1], [1, 1, 2, 1, 1], [1, 1, 1, 1, 1]])
        return np.array([[((w * b).sum() + 16) >> 5]])
    if (n, m) == (3, 2):
        w = np.array([[3, 1, 0], [0, 1, 3]])
        return (w @ b @ w.T + 8) >> 4
    w = np.array([[12, 4, 0, 0], [0, 8, 8, 0], [0, 0, 4, 12]])  # 4:3
    return (w @ b @ w.T + 128) >> 8


def bilinear_fixed(src, n, m):
    rows, cols = src.shape
    out = np.zeros((rows * m // n, cols * m // n), np.int64)
    for by in range(rows // n):
        for bx in range(cols // n):
            out[by * m:(by + 1) * m, bx * m:(bx + 1) * m] = fixed_block(src[by * n:(by + 1) * n, bx * n:(bx + 1) * n], n, m)
    return out.astype(np.uint8)


def model_bilinear(fmt, planes, in_w, in_h, out_w, out_h):
    if fmt == "BGRA":
        return [bilinear_rgb32(planes[0], out_w, out_h, in_w, in_h)]
    for n, m in FIXED:
        if in_w * m == out_w * n and in_h * m == out_h * n:
            return [bilinear_fixed(p, n, m) for p in planes]
    return [bilinear_general(planes[0], out_w, out_h, in_w, in_h, 16, False)] + \
        [bilinear_general(p, out_w, out_h, in_w, in_h, 15, True) for p in planes[1:]]


# ---- cubic

def cubic(x):
    if x < -2 or x >= 2:
        return 0.0
    if x < -1:
        return 0.5 * (((x + 5) * x + 8) * x + 4)
    if x < 0:
        return 0.5 * ((-5 - 3 * x) * x * x + 2)
    if x < 1:
        return 0.5 * ((3 * x - 5) * x * x + 2)
    return 0.5 * (((5 - x) * x - 8) * x + 4)


def axis(n, m, strength=1.0):
    stretch = max(1.0, n / m) * strength
    hw = max(0.5, 2.0 * stretch)
    taps = math.ceil(2 * hw)
    scale = m / n
    table = []
    for i in range(m):
        c = (i + 0.5) / scale
        lo = max(0, int(c - hw + 0.5))
        hi = min(n, int(c + hw + 0.5))
        if hi - lo > taps:
            hi = lo + taps
        ws = [cubic((j + 0.5 - c) / stretch) for j in range(lo, hi)]
        total_w = 0.0
        for w in ws:
            total_w += w
        norm = 16384 / total_w if total_w != 0 else 16384.0
        coefs = []
        for w in ws:
            v = w * norm + 0.5
            if v < 0:
                v -= 1
            coefs.append(int(v))
        if sum(coefs) != 16384:
            p = max(lo, int(c + 0.5))
            if p >= hi:
                p = hi - 1
            coefs[p - lo] += 16384 - sum(coefs)
        table.append((lo, hi, coefs))
    return table


def clip_span(lo, hi, coefs, limit):
    if hi <= limit:
        return lo, coefs
    if lo >= limit:
        return limit - 1, [16384]
    kept = limit - lo
    b = list(coefs)
    kept_sum, dropped = sum(b[:kept]), sum(b[kept:])
    b = b[:kept]
    if kept_sum != 0:
        b = [x + tdiv(x * dropped, kept_sum) for x in b]
    b[-1] += 16384 - sum(b)
    return lo, b


def model_cubic(planes, bpp, chroma_shift, in_w, in_h, out_w, out_h):
    ht, vt = axis(in_w, out_w), axis(in_h, out_h)
    out = []
    for k, p in enumerate(planes):
        s = chroma_shift if k else 0
        sw, sh, dw, dh = in_w >> s, in_h >> s, out_w >> s, out_h >> s
        src = p.astype(np.int64).reshape(sh, sw, bpp)
        mid = np.zeros((sh, dw, bpp), np.int64)
        for i in range(dw):
            lo, coefs = clip_span(*ht[i], limit=sw)
            acc = 128 + sum(c * src[:, lo + j, :] for j, c in enumerate(coefs))
            mid[:, i, :] = ((acc >> 8) + 32768) % 65536 - 32768  # kept in 16 bits
        res = np.zeros((dh, dw, bpp), np.int64)
        for r in range(dh):
            lo, coefs = clip_span(*vt[r], limit=sh)
            acc = 0x80000 + sum(c * mid[lo + j] for j, c in enumerate(coefs))
            res[r] = np.clip(acc >> 20, 0, 255)
        out.append(res.reshape(dh, dw * bpp).astype(np.uint8))
    return out


# ---- the up-sampler and the nearest pick

def model_upsample_bilinear(planes, in_w, in_h, out_w, out_h):
    """Output (i, j) from source position (j * in_w / out_w, i * in_h / out_h) cut to
    sixteenths; the last column and row repeat."""
    out = []
    for p in planes:
        rows, cols = p.shape
        X = np.arange(cols * out_w // in_w, dtype=np.int64) * in_w * 16 // out_w
        Y = np.arange(rows * out_h // in_h, dtype=np.int64) * in_h * 16 // out_h
        b, fx, a, fy = X >> 4, (X & 15)[None, :], Y >> 4, (Y & 15)[:, None]
        s = np.pad(p.astype(np.int64), ((0, 1), (0, 1)), mode="edge")
        v = (fx * (fy * s[a + 1][:, b + 1] + (16 - fy) * s[a][:, b + 1]) +
             (16 - fx) * (fy * s[a + 1][:, b] + (16 - fy) * s[a][:, b])) >> 8
        out.append(v.astype(np.uint8))
    return out


def model_nearest(planes, out_w, out_h):
    """Luma only; the chroma planes of the output stay as they were (zero)."""
    return [planes[0][::4, ::4][:out_h, :out_w],
            np.zeros((out_h // 2, out_w // 2), np.uint8), np.zeros((out_h // 2, out_w // 2), np.uint8)]


# ---- the run

def planes_of(fmt, data, w, h):
    if fmt == "BGRA":
        return [data.reshape(h, w * 4)]
    y = data[:w * h].reshape(h, w)
    cw, ch = w // 2, h // 2
    u = data[w * h:w * h + cw * ch].reshape(ch, cw)
    v = data[w * h + cw * ch:w * h + 2 * cw * ch].reshape(ch, cw)
    return [y, u, v]


def size_of(fmt, w, h):
    return w * h * 4 if fmt == "BGRA" else w * h + 2 * (w // 2) * (h // 2)


def run(vppcli, method, fmt, in_w, in_h, out_w, out_h, seed, extra=()):
    rng = np.random.default_rng(seed)
    data = rng.integers(0, 256, size_of(fmt, in_w, in_h), dtype=np.uint8)
    with tempfile.TemporaryDirectory() as tmp:
        src, dst = os.path.join(tmp, "in"), os.path.join(tmp, "out")
        data.tofile(src)
        subprocess.run([vppcli, str(method), src, f"{in_w}x{in_h}", fmt, dst, f"{out_w}x{out_h}", fmt, *extra],
                       check=True, capture_output=True)
        got = np.fromfile(dst, np.uint8)
    planes = planes_of(fmt, data, in_w, in_h)
    if method == 3:
        want = model_bilinear(fmt, planes, in_w, in_h, out_w, out_h)
    elif method == 25:
        want = model_upsample_bilinear(planes, in_w, in_h, out_w, out_h)
    elif method == 27:
        want = model_nearest(planes, out_w, out_h)
    else:
        want = model_cubic(planes, 4 if fmt == "BGRA" else 1, 0 if fmt == "BGRA" else 1, in_w, in_h, out_w, out_h)
    want = np.concatenate([p.reshape(-1) for p in want])
    if got.shape != want.shape or not np.array_equal(got, want):
        bad = np.flatnonzero(got != want) if got.shape == want.shape else []
        print(f"method {method} {fmt} {in_w}x{in_h} -> {out_w}x{out_h} {' '.join(extra)}: "
              f"{len(bad)} bytes differ, first at {bad[:5]}")
        return False
    return True


def main():
    vppcli = sys.argv[1]
    cases = [
        (3, "I420", 64, 48, 40, 30),    # general reduction
        (3, "I420", 40, 30, 96, 72),    # enlarging, edge samples clamped to the planes
        (3, "I420", 60, 40, 40, 40),    # 3:2 across only: the general path
        (3, "I420", 96, 64, 64, 42),    # general (not 3:2 in both directions)
        (3, "I420", 96, 72, 64, 48),    # 3:2
        (3, "I420", 96, 72, 72, 54),    # 4:3
        (3, "I420", 96, 72, 32, 24),    # 3:1
        (3, "I420", 160, 80, 32, 16),   # 5:1
        (3, "BGRA", 50, 30, 78, 22),
        (5, "I420", 64, 48, 100, 70),   # enlarging
        (5, "I420", 96, 64, 22, 14),    # reducing: wide spans, plain kernels
        (5, "I420", 64, 48, 64, 48),    # identity
        (5, "BGRA", 30, 20, 41, 17),
        (25, "I420", 46, 30, 92, 60),    # x2, one pass
        (25, "I420", 46, 30, 138, 90),   # x3
        (25, "I420", 32, 18, 160, 90),   # x5: two passes
        (25, "I420", 64, 36, 96, 54),    # halves, c = 3
        (25, "I420", 64, 36, 128, 54),   # c = 4 across, 3 down
        (27, "I420", 96, 40, 24, 10),
    ]
    ok = True
    for seed, case in enumerate(cases):
        # The plain kernels, SSE2, and the host's own level.
        for extra in (("--flags", "0"), ("--flags", "1"), ()):
            ok &= run(vppcli, *case, seed, extra)
    print("equal" if ok else "different")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
