#!/usr/bin/env python3
"""The encoder's forward transforms and quantisers against numpy: the 4x4 core transform as
the matrix product T·D·Tᵀ, the 8x8 transform's rows-then-columns steps with their shifts, the
luma DC Hadamard H·W·Hᵀ halved with rounding, the chroma DC 2x2 Hadamard, and quantisation
with multipliers and biases computed here from the base multipliers, on 10^4 seeded residuals
(random, extreme, nearly equal)."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
from setup_skip import not_installed  # noqa: E402

try:
    import numpy as np
except ImportError:
    not_installed("python3-numpy")

T4 = np.array([[1, 1, 1, 1], [2, 1, -1, -2], [1, -1, -1, 1], [1, -2, 2, -1]], np.int64)
H4 = np.array([[1, 1, 1, 1], [1, 1, -1, -1], [1, -1, -1, 1], [1, -1, 1, -1]], np.int64)
M4 = [[13107, 8066, 5243], [11916, 7490, 4660], [10082, 6554, 4194], [9362, 5825, 3647], [8192, 5243, 3355],
      [7282, 4559, 2893]]
M8 = [[13107, 11428, 20972, 12222, 16777, 15481], [11916, 10826, 19174, 11058, 14980, 14290],
      [10082, 8943, 15978, 9675, 12710, 11985], [9362, 8228, 14913, 8931, 11984, 11259],
      [8192, 7346, 13159, 7740, 10486, 9777], [7282, 6428, 11570, 6830, 9118, 8640]]
CASES = 10000
OUT = 16 + 64 + 64 + 16 + 64 + 16 + 4


def class4(u, v):
    return (u & 1) + (v & 1)


def class8(u, v):
    if u % 4 == 0 and v % 4 == 0:
        return 0
    if u % 2 == 1 and v % 2 == 1:
        return 1
    if u % 4 == 2 and v % 4 == 2:
        return 2
    if (u % 4 == 0 and v % 2 == 1) or (u % 2 == 1 and v % 4 == 0):
        return 3
    if (u % 4 == 0 and v % 4 == 2) or (u % 4 == 2 and v % 4 == 0):
        return 4
    return 5


def tables(qp, intra):
    s = qp // 6
    h = (1 << (s - 1)) if s else 0
    a = 21 if intra else 11
    mf4 = np.array([(2 * M4[qp % 6][class4(i >> 2, i & 3)] + h) >> s for i in range(16)], np.int64)
    mf8 = np.array([(M8[qp % 6][class8(i >> 3, i & 7)] + h) >> s for i in range(64)], np.int64)
    bias = lambda m: np.minimum((a * 1024 + m // 2) // m, 32768 // m)
    return mf4, bias(mf4), mf8, bias(mf8)


def quantise(c, mf, bias, saturate):
    a = np.abs(c.astype(np.int64))
    s = np.minimum(a + bias, 65535) if saturate else (a + bias) & 0xffff
    q = (s * mf) >> 16
    return np.where(c < 0, -q, q)


def wrap16(x):
    return ((x + 32768) & 0xffff) - 32768


def fdct8(x):
    """One 8-point step along the last axis, every value held in 16 bits."""
    x = [x[..., i] for i in range(8)]
    s07, s16, s25, s34 = (wrap16(x[0] + x[7]), wrap16(x[1] + x[6]), wrap16(x[2] + x[5]), wrap16(x[3] + x[4]))
    a0, a1, a2, a3 = wrap16(s07 + s34), wrap16(s16 + s25), wrap16(s07 - s34), wrap16(s16 - s25)
    d07, d16, d25, d34 = (wrap16(x[0] - x[7]), wrap16(x[1] - x[6]), wrap16(x[2] - x[5]), wrap16(x[3] - x[4]))
    a4 = wrap16(d16 + d25 + (d07 + (d07 >> 1)))
    a5 = wrap16(d07 - d34 - (d25 + (d25 >> 1)))
    a6 = wrap16(d07 + d34 - (d16 + (d16 >> 1)))
    a7 = wrap16(d16 - d25 + (d34 + (d34 >> 1)))
    y = [a0 + a1, a4 + (a7 >> 2), a2 + (a3 >> 1), a5 + (a6 >> 2), a0 - a1, a6 - (a5 >> 2), (a2 >> 1) - a3,
         (a4 >> 2) - a7]
    return np.stack([wrap16(v) for v in y], axis=-1)


def stored(y):
    """Y[v][u] (rows: vertical frequency) to the column-by-column order 4u + v / 8u + v."""
    return np.swapaxes(y, -1, -2).reshape(y.shape[:-2] + (-1,))


def expected(src, pred, qp, intra, luma_dc, chroma_dc):
    """All cases at once: src, pred (N, 8, 8); qp, intra (N,); luma_dc (N, 16); chroma_dc (N, 4)."""
    d = src.astype(np.int64) - pred
    t4 = stored(T4 @ d[:, :4, :4] @ T4.T)
    quad = np.concatenate([stored(T4 @ d[:, y:y + 4, x:x + 4] @ T4.T) for y in (0, 4) for x in (0, 4)], axis=1)
    rows = fdct8(d)  # along each row: horizontal frequencies
    t8 = stored(np.swapaxes(fdct8(np.swapaxes(rows, 1, 2)), 1, 2))  # then down each column
    by = {(q, i): tables(q, i) for q in range(52) for i in (0, 1)}
    pick = lambda k, flags: np.stack([by[(int(q), int(f))][k] for q, f in zip(qp, flags)])
    q4 = quantise(t4, pick(0, intra), pick(1, intra), True)
    q8 = quantise(t8, pick(2, intra), pick(3, intra), True)
    w = luma_dc.astype(np.int64).reshape(-1, 4, 4)
    luma = (stored(H4 @ w @ H4.T) + 1) >> 1  # F[4k + m] = (H·W·Hᵀ)[m][k]
    ones, zeros = np.ones_like(intra), np.zeros_like(intra)
    luma = quantise(wrap16(luma), pick(0, ones)[:, :1], pick(1, ones)[:, :1], False)
    c = chroma_dc.astype(np.int64).T
    f = np.stack([c[0] + c[1] + c[2] + c[3], c[0] - c[1] + c[2] - c[3], c[0] + c[1] - c[2] - c[3],
                  c[0] - c[1] - c[2] + c[3]], axis=1)
    chroma = quantise(wrap16(f), pick(0, zeros)[:, :1], pick(1, zeros)[:, :1], False)
    return np.concatenate([t4, quad, t8, q4, q8, luma, chroma], axis=1)


def main():
    rng = np.random.default_rng(96)
    src = rng.integers(0, 256, (CASES, 8, 8), dtype=np.uint8)
    pred = rng.integers(0, 256, (CASES, 8, 8), dtype=np.uint8)
    kind = np.arange(CASES) % 5
    extreme = kind == 1  # 255 against 0, either way
    src[extreme] = (255 * (np.arange(CASES)[extreme] % 2)).astype(np.uint8)[:, None, None]
    pred[extreme] = 255 - src[extreme]
    near = kind == 2  # small residuals: the quantiser's dead zone
    pred[near] = np.clip(src[near].astype(int) + rng.integers(-3, 4, (int(near.sum()), 8, 8)), 0, 255)
    qp = rng.integers(0, 52, CASES)
    intra = rng.integers(0, 2, CASES)
    luma_dc = rng.integers(-4080, 4081, (CASES, 16)).astype("<i2")
    chroma_dc = rng.integers(-4080, 4081, (CASES, 4)).astype("<i2")
    records = np.concatenate([src.reshape(CASES, 64), pred.reshape(CASES, 64), qp[:, None].astype(np.uint8),
                              intra[:, None].astype(np.uint8), luma_dc.view(np.uint8), chroma_dc.view(np.uint8)],
                             axis=1)
    wanted = expected(src, pred, qp, intra, luma_dc, chroma_dc)
    failures = 0
    for kernels in ("plain", "best"):  # the plain kernels, then this processor's members
        run = subprocess.run([sys.argv[1], kernels], input=records.tobytes(), capture_output=True, check=True)
        got = np.frombuffer(run.stdout, dtype="<i2").astype(np.int64).reshape(CASES, OUT)
        failures += compare(kernels, got, wanted)
    return 1 if failures else 0


def compare(kernels, got, wanted):
    names = [("4x4", 16), ("four-block", 64), ("8x8", 64), ("quant 4x4", 16), ("quant 8x8", 64),
             ("luma DC", 16), ("chroma DC", 4)]
    failures = 0
    for n in range(CASES):
        if np.array_equal(got[n], wanted[n]):
            continue
        failures += 1
        at = 0
        for name, size in names:
            if not np.array_equal(got[n][at:at + size], wanted[n][at:at + size]):
                print(f"{kernels} case {n} {name}: got {got[n][at:at + size].tolist()} want {wanted[n][at:at + size].tolist()}")
            at += size
        if failures > 5:
            break
    print(f"{kernels}: {CASES - failures if failures <= 5 else '?'} of {CASES} cases agree")
    return failures


if __name__ == "__main__":
    sys.exit(main())
