#!/usr/bin/env python3
"""The reconstruction objects against a model of the standard's clauses 8.5.10-8.5.13:
LevelScale from the weight lists and normAdjust, the scaling of 4x4 and 8x8 levels, the
Intra 16x16 luma DC and the 4:2:0 chroma DC transforms with their scaling, the 4x4 and 8x8
inverse transforms (rows first), (x + 32) >> 6 and clipping, on seeded random macroblocks of
every operation, flat and with matrices, at every QP with the band edges repeated. Sparse,
single-level and DC-only blocks take the objects' shortcuts; both the plain kernels and the
best the processor has must give the model's pixels."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
from setup_skip import not_installed  # noqa: E402

try:
    import numpy as np
except ImportError:
    not_installed("python3-numpy")

V4 = [[10, 16, 13], [11, 18, 14], [13, 20, 16], [14, 23, 18], [16, 25, 20], [18, 29, 23]]
V8 = [[20, 18, 32, 19, 25, 24], [22, 19, 35, 21, 28, 26], [26, 23, 42, 24, 33, 31], [28, 25, 45, 26, 35, 33],
      [32, 28, 51, 30, 40, 38], [36, 32, 58, 34, 46, 43]]
EDGE_QPS = [0, 5, 6, 8, 9, 17, 18, 23, 24, 29, 30, 35, 36, 47, 48, 51]
CASES = 2000


def norm4(m, i, j):  # i row, j column of the coefficient matrix
    if i % 2 == 0 and j % 2 == 0:
        return V4[m][0]
    if i % 2 == 1 and j % 2 == 1:
        return V4[m][1]
    return V4[m][2]


def norm8(m, i, j):
    if i % 4 == 0 and j % 4 == 0:
        return V8[m][0]
    if i % 2 == 1 and j % 2 == 1:
        return V8[m][1]
    if i % 4 == 2 and j % 4 == 2:
        return V8[m][2]
    if (i % 4 == 0 and j % 2 == 1) or (i % 2 == 1 and j % 4 == 0):
        return V8[m][3]
    if (i % 4 == 0 and j % 4 == 2) or (i % 4 == 2 and j % 4 == 0):
        return V8[m][4]
    return V8[m][5]


def as_matrix(stored, n):
    """Blocks are kept column by column (entry n·u + v): the matrix c[v][u]."""
    return np.array(stored, np.int64).reshape(n, n).T


def level_scale(weights, qp, n):
    w = as_matrix(weights, n)
    norm = norm4 if n == 4 else norm8
    return np.array([[w[i][j] * norm(qp % 6, i, j) for j in range(n)] for i in range(n)], np.int64)


def scale(c, ls, qp, n):
    base = 4 if n == 4 else 6
    if qp >= 6 * base:
        return (c * ls) << (qp // 6 - base)
    return (c * ls + (1 << (base - 1 - qp // 6))) >> (base - qp // 6)


def inv4_rows(d):
    e0, e1 = d[:, 0] + d[:, 2], d[:, 0] - d[:, 2]
    e2, e3 = (d[:, 1] >> 1) - d[:, 3], d[:, 1] + (d[:, 3] >> 1)
    return np.stack([e0 + e3, e1 + e2, e1 - e2, e0 - e3], axis=1)


def inv8_rows(d):
    d = [d[:, k] for k in range(8)]
    e0 = d[0] + d[4]
    e1 = -d[3] + d[5] - d[7] - (d[7] >> 1)
    e2 = d[0] - d[4]
    e3 = d[1] + d[7] - d[3] - (d[3] >> 1)
    e4 = (d[2] >> 1) - d[6]
    e5 = -d[1] + d[7] + d[5] + (d[5] >> 1)
    e6 = d[2] + (d[6] >> 1)
    e7 = d[3] + d[5] + d[1] + (d[1] >> 1)
    f0, f1, f2, f3 = e0 + e6, e1 + (e7 >> 2), e2 + e4, e3 + (e5 >> 2)
    f4, f5, f6, f7 = e2 - e4, (e3 >> 2) - e5, e0 - e6, e7 - (e1 >> 2)
    return np.stack([f0 + f7, f2 + f5, f4 + f3, f6 + f1, f6 - f1, f4 - f3, f2 - f5, f0 - f7], axis=1)


class NotConforming(Exception):
    """A stream's scaled values and transform intermediates must fit 16 bits."""


def fits(x):
    if np.any(x < -32768) or np.any(x > 32767):
        raise NotConforming()
    return x


def residual(d):
    rows = inv4_rows if d.shape[0] == 4 else inv8_rows
    return (fits(rows(fits(rows(fits(d))).T)).T + 32) >> 6  # each row, then each column


def add(out, x, y, r):
    n = r.shape[0]
    out[y:y + n, x:x + n] = np.clip(out[y:y + n, x:x + n] + r, 0, 255)


def block_xy(k):  # luma 4x4 blocks in 8x8-quadrant order
    return ((k & 1) + ((k >> 2) & 1) * 2) * 4, (((k >> 1) & 1) + ((k >> 3) & 1) * 2) * 4


def block4(levels, ls, qp, dc=None):
    c = as_matrix(levels, 4)
    d = scale(c, ls, qp, 4)
    if dc is not None:
        d[0, 0] = dc
    return residual(d)


def expected(op, qp, arg, matrices, lists4, lists8, luma, chroma, pred):
    if not matrices:
        lists4 = [[16] * 16] * 6
        lists8 = [[16] * 64] * 2
    out = pred.astype(np.int64).reshape(16, 16).copy()
    blk = lambda k: luma[16 * k:16 * k + 16]
    if op == 0:
        x, y = block_xy(arg)
        add(out, x, y, block4(blk(arg), level_scale(lists4[0], qp, 4), qp))
    elif op == 1:
        d = scale(as_matrix(luma[64 * arg:64 * arg + 64], 8), level_scale(lists8[0], qp, 8), qp, 8)
        add(out, (arg & 1) * 8, (arg >> 1 & 1) * 8, residual(d))
    elif op == 2:
        ls = level_scale(lists4[0], qp, 4)
        h = np.array([[1, 1, 1, 1], [1, 1, -1, -1], [1, -1, -1, 1], [1, -1, 1, -1]], np.int64)
        f = h @ as_matrix(blk(16), 4) @ h  # c[row][column] of the block grid
        if qp >= 36:
            dcy = (f * ls[0, 0]) << (qp // 6 - 6)
        else:
            dcy = (f * ls[0, 0] + (1 << (5 - qp // 6))) >> (6 - qp // 6)
        for k in range(16):
            x, y = block_xy(k)
            levels = blk(k) if arg else [0] * 16
            levels = [0] + list(levels[1:])
            add(out, x, y, block4(levels, ls, qp, fits(dcy[y // 4, x // 4])))
    elif op == 3:
        cbp, t8 = arg & 15, arg >> 4
        for q in range(4):
            if not cbp >> q & 1:
                continue
            if t8:
                d = scale(as_matrix(luma[64 * q:64 * q + 64], 8), level_scale(lists8[1], qp, 8), qp, 8)
                add(out, (q & 1) * 8, (q >> 1) * 8, residual(d))
                continue
            for k in range(4 * q, 4 * q + 4):
                x, y = block_xy(k)
                add(out, x, y, block4(blk(k), level_scale(lists4[3], qp, 4), qp))
    else:
        first, pattern, inter = arg & 15, (arg >> 4) & 3, arg >> 6
        if pattern:
            ls = level_scale(lists4[(3 if inter else 0) + (1 if first == 0 else 2)], qp, 4)
            c = np.array(chroma[16 * (first + 4):16 * (first + 4) + 4], np.int64).reshape(2, 2)
            f = np.array([[1, 1], [1, -1]]) @ c @ np.array([[1, 1], [1, -1]])
            dcc = ((f * ls[0, 0]) << (qp // 6)) >> 5
            for k in range(4):
                levels = chroma[16 * (first + k):16 * (first + k) + 16] if pattern == 2 else [0] * 16
                levels = [0] + list(levels[1:])
                add(out, (k & 1) * 4, (k >> 1) * 4, block4(levels, ls, qp, fits(dcc[k >> 1, k & 1])))
    return out.astype(np.uint8).flatten()


def random_levels(rng, n, limit, density):
    v = rng.integers(-limit, limit + 1, n)
    v[rng.random(n) > density] = 0
    return v


def single_levels(rng, n, limit):
    """Blocks of 16 holding one level each (or none): the single-coefficient paths."""
    v = np.zeros(n, np.int64)
    for b in range(n // 16):
        if rng.random() < 0.7:
            v[16 * b + int(rng.integers(0, 16))] = int(rng.integers(1, limit + 1)) * (1 if rng.random() < 0.5 else -1)
    return v


def make_case(rng, n):
    while True:
        try:
            return try_case(rng, n)
        except NotConforming:
            pass


def try_case(rng, n):
    op = n % 5
    qp = EDGE_QPS[n % len(EDGE_QPS)] if n % 3 == 0 else int(rng.integers(0, 52))
    matrices = int(rng.integers(0, 2))
    # Now and then the heaviest weights a PPS may carry, at QPs where levels of 1 keep them
    # inside 16 bits; at the highest QPs only light weights do.
    wmax = 255 if n % 7 == 0 and qp < 24 else 63
    wmax = max(1, min(wmax, 2000 * 16 // (29 << (qp // 6))))
    lists4 = rng.integers(1, wmax + 1, (6, 16))
    lists8 = rng.integers(1, wmax + 1, (2, 64))
    # Levels small enough that every scaled value stays in a conforming stream's 16 bits.
    unit = (wmax if matrices else 16) * 29 * (1 << (qp // 6)) // 16
    limit = max(1, 2000 // (unit + 1))
    single = max(1, 30000 // (unit + 1))  # a lone level may use the whole 16 bits
    shape = n % 4
    if shape == 3:
        luma = single_levels(rng, 17 * 16, single)
        chroma = single_levels(rng, 10 * 16, single)
    else:
        density = [0.06, 0.2, 0.6][shape]
        luma = random_levels(rng, 17 * 16, limit, density)
        chroma = random_levels(rng, 10 * 16, limit, density)
    if op == 2:
        luma[256:272] = (single_levels(rng, 16, limit) if n % 2 else
                         random_levels(rng, 16, max(1, limit // 4), [0.06, 0.2, 0.6][n % 3]))
        luma[0:256:16] = 0  # a block's DC comes from the DC block
    if op == 4:
        chroma[0:64:16] = 0
        chroma[80:144:16] = 0
    arg = [int(rng.integers(0, 16)), int(rng.integers(0, 4)), int(rng.integers(0, 2)),
           int(rng.integers(0, 16)) | int(rng.integers(0, 2)) << 4,
           (0 if rng.integers(0, 2) else 5) | int(rng.integers(0, 3)) << 4 | int(rng.integers(0, 2)) << 6][op]
    pred = rng.integers(0, 256, 256).astype(np.uint8)
    counts = np.concatenate([np.count_nonzero(luma.reshape(17, 16), axis=1),
                             np.count_nonzero(chroma.reshape(10, 16), axis=1)]).astype(np.uint8)
    if op == 1 or (op == 3 and arg >> 4):  # an 8x8 block's count lives at its first 4x4 record
        for q in range(4):
            counts[4 * q] = np.count_nonzero(luma[64 * q:64 * q + 64])
    in_place = 0x80 if n % 11 == 0 else 0
    record = (bytes([op | in_place, qp, arg, matrices]) + lists4.astype(np.uint8).tobytes() +
              lists8.astype(np.uint8).tobytes() + luma.astype("<i2").tobytes() + chroma.astype("<i2").tobytes() +
              counts.tobytes() + pred.tobytes())
    want = expected(op, qp, arg, matrices, lists4.tolist(), lists8.tolist(), luma.tolist(), chroma.tolist(), pred)
    return record, want


def main():
    rng = np.random.default_rng(8510)
    cases = [make_case(rng, n) for n in range(CASES)]
    failures = 0
    for kernels in ("plain", "best"):
        run = subprocess.run([sys.argv[1], kernels], input=b"".join(c[0] for c in cases), capture_output=True,
                             check=True)
        got = np.frombuffer(run.stdout, np.uint8).reshape(CASES, 256)
        shown = 0
        for n, (record, want) in enumerate(cases):
            if not np.array_equal(got[n], want):
                failures += 1
                shown += 1
                bad = np.flatnonzero(got[n] != want)
                if shown <= 5:
                    print(f"{kernels} case {n}: op {record[0]} qp {record[1]} arg {record[2]} matrices {record[3]}: "
                          f"{len(bad)} pixels differ, first at {bad[0]}: got {got[n][bad[0]]} want {want[bad[0]]}")
        print(f"{kernels} kernels: {CASES - shown} of {CASES} cases agree")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
