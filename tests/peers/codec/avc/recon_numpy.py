#!/usr/bin/env python3
"""The reconstruction kernels against H.264's scaling and transform process (clauses 8.5.10
to 8.5.13) written here with numpy: LevelScale from normAdjust and the weight lists, the
4x4 and 8x8 inverse transforms with (x + 32) >> 6, the Intra 16x16 luma DC and the chroma
DC transforms. 10^4 random conforming blocks at random QPs, flat and with weight lists,
through the tool's plain kernels and every vector level this processor has."""
import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
from setup_skip import not_installed  # noqa: E402

try:
    import numpy as np
except ImportError:
    not_installed("python3-numpy")

RNG = np.random.default_rng(8510)
COUNT = 10000
NORM4 = np.array([[10, 16, 13], [11, 18, 14], [13, 20, 16], [14, 23, 18], [16, 25, 20], [18, 29, 23]])
NORM8 = np.array([[20, 18, 32, 19, 25, 24], [22, 19, 35, 21, 28, 26], [26, 23, 42, 24, 33, 31],
                  [28, 25, 45, 26, 35, 33], [32, 28, 51, 30, 40, 38], [36, 32, 58, 34, 46, 43]])
LO, HI = -(1 << 15), (1 << 15) - 1


def norm_adjust4(m):
    """normAdjust4x4(m, i, j) as a 4x4 matrix, i the row (vertical frequency)."""
    i, j = np.indices((4, 4))
    cls = np.where((i % 2 == 0) & (j % 2 == 0), 0, np.where((i % 2 == 1) & (j % 2 == 1), 1, 2))
    return NORM4[m][cls]


def norm_adjust8(m):
    i, j = np.indices((8, 8))
    cls = np.full((8, 8), 5)
    cls[((i % 4 == 0) & (j % 2 == 1)) | ((i % 2 == 1) & (j % 4 == 0))] = 3
    cls[((i % 4 == 0) & (j % 4 == 2)) | ((i % 4 == 2) & (j % 4 == 0))] = 4
    cls[(i % 4 == 2) & (j % 4 == 2)] = 2
    cls[(i % 2 == 1) & (j % 2 == 1)] = 1
    cls[(i % 4 == 0) & (j % 4 == 0)] = 0
    return NORM8[m][cls]


def in_range(*arrays):
    return all(a.min() >= LO and a.max() <= HI for a in arrays)


def scale_block(c, level_scale, qp, base):
    """8.5.12.1 (base 4) and 8.5.13.1 (base 6): c and LevelScale as matrices."""
    q = qp // 6
    if q >= base:
        return (c * level_scale) << (q - base)
    return (c * level_scale + (1 << (base - 1 - q))) >> (base - q)


def idct4(d):
    """8.5.12.2 on a 4x4 matrix d[i][j]; returns r and every intermediate array."""
    e = np.empty_like(d)
    e[:, 0] = d[:, 0] + d[:, 2]
    e[:, 1] = d[:, 0] - d[:, 2]
    e[:, 2] = (d[:, 1] >> 1) - d[:, 3]
    e[:, 3] = d[:, 1] + (d[:, 3] >> 1)
    f = np.empty_like(d)
    f[:, 0] = e[:, 0] + e[:, 3]
    f[:, 1] = e[:, 1] + e[:, 2]
    f[:, 2] = e[:, 1] - e[:, 2]
    f[:, 3] = e[:, 0] - e[:, 3]
    g = np.empty_like(d)
    g[0] = f[0] + f[2]
    g[1] = f[0] - f[2]
    g[2] = (f[1] >> 1) - f[3]
    g[3] = f[1] + (f[3] >> 1)
    h = np.empty_like(d)
    h[0] = g[0] + g[3]
    h[1] = g[1] + g[2]
    h[2] = g[1] - g[2]
    h[3] = g[0] - g[3]
    return (h + 32) >> 6, (e, f, g, h)


def idct8_1d(d):
    """The 8-point step of 8.5.13.2 along the last axis; returns output and intermediates."""
    a = [d[..., k] for k in range(8)]
    e = [a[0] + a[4], -a[3] + a[5] - a[7] - (a[7] >> 1), a[0] - a[4], a[1] + a[7] - a[3] - (a[3] >> 1),
         (a[2] >> 1) - a[6], -a[1] + a[7] + a[5] + (a[5] >> 1), a[2] + (a[6] >> 1), a[3] + a[5] + a[1] + (a[1] >> 1)]
    f = [e[0] + e[6], e[1] + (e[7] >> 2), e[2] + e[4], e[3] + (e[5] >> 2), e[2] - e[4], (e[3] >> 2) - e[5],
         e[0] - e[6], e[7] - (e[1] >> 2)]
    out = [f[0] + f[7], f[2] + f[5], f[4] + f[3], f[6] + f[1], f[6] - f[1], f[4] - f[3], f[2] - f[5], f[0] - f[7]]
    return np.stack(out, axis=-1), np.stack(e + f, axis=-1)


def idct8(d):
    g, gi = idct8_1d(d)          # rows: horizontal first
    h, hi = idct8_1d(g.T)         # then the columns
    return (h.T + 32) >> 6, (gi, g, hi, h)


def stored_to_matrix(values, n):
    """Stored order n·u + v (u horizontal) to the standard's c[i][j] (i vertical)."""
    return np.asarray(values, dtype=np.int64).reshape(n, n).T


def weights_matrix(weights, n):
    return stored_to_matrix(weights, n)


HADAMARD4 = np.array([[1, 1, 1, 1], [1, 1, -1, -1], [1, -1, -1, 1], [1, -1, 1, -1]])


def make_record(op, qp, matrices):
    """One conforming record and its expected result, or None where the draw leaves the
    16-bit ranges the standard requires of a conforming stream."""
    amplitude = int(RNG.choice([1, 3, 10, 40, 200, 1000]))
    m = qp % 6
    if op in (0, 2):
        n_levels = 16 if op == 0 else 64
        weights = RNG.integers(4, 129, 16) if matrices else np.full(16, 16)
        levels = RNG.integers(-amplitude, amplitude + 1, n_levels)
        levels[RNG.random(n_levels) < 0.5] = 0
        pred = RNG.integers(0, 256, 16 if op == 0 else 64)
        level_scale = weights_matrix(weights, 4) * norm_adjust4(m)
        residual = np.zeros((8, 8), dtype=np.int64) if op == 2 else None
        for b in range(n_levels // 16):
            d = scale_block(stored_to_matrix(levels[16 * b:16 * b + 16], 4), level_scale, qp, 4)
            r, inter = idct4(d)
            if not in_range(d, *inter):
                return None
            if op == 0:
                residual = r
            else:
                residual[4 * (b // 2):4 * (b // 2) + 4, 4 * (b % 2):4 * (b % 2) + 4] = r
        size = 4 if op == 0 else 8
        out = np.clip(pred.reshape(size, size) + residual, 0, 255).astype(np.uint8)
        payload = bytes(weights.astype(np.uint8)) + levels.astype("<i2").tobytes() + bytes(pred.astype(np.uint8))
        return payload, out.tobytes()
    if op == 1:
        weights = RNG.integers(4, 129, 64) if matrices else np.full(64, 16)
        levels = RNG.integers(-amplitude, amplitude + 1, 64)
        levels[RNG.random(64) < 0.6] = 0
        pred = RNG.integers(0, 256, 64)
        d = scale_block(stored_to_matrix(levels, 8), weights_matrix(weights, 8) * norm_adjust8(m), qp, 6)
        r, inter = idct8(d)
        if not in_range(d, *inter):
            return None
        out = np.clip(pred.reshape(8, 8) + r, 0, 255).astype(np.uint8)
        payload = bytes(weights.astype(np.uint8)) + levels.astype("<i2").tobytes() + bytes(pred.astype(np.uint8))
        return payload, out.tobytes()
    weight = int(RNG.integers(4, 129)) if matrices else 16
    level_scale = weight * NORM4[m][0]
    q = qp // 6
    if op == 3:
        levels = RNG.integers(-amplitude, amplitude + 1, 16)
        f = HADAMARD4 @ stored_to_matrix(levels, 4) @ HADAMARD4  # 8.5.10
        if qp >= 36:
            dc = (f * level_scale) << (q - 6)
        else:
            dc = (f * level_scale + (1 << (5 - q))) >> (6 - q)
        if not in_range(f, dc):
            return None
        return bytes([weight]) + levels.astype("<i2").tobytes(), dc.astype("<i2").tobytes()
    levels = RNG.integers(-amplitude, amplitude + 1, 4)
    c = levels.reshape(2, 2).astype(np.int64)
    f = np.array([[1, 1], [1, -1]]) @ c @ np.array([[1, 1], [1, -1]])  # 8.5.11.1
    dc = ((f * level_scale) << q) >> 5
    if not in_range(f, dc):
        return None
    return bytes([weight]) + levels.astype("<i2").tobytes(), dc.reshape(4).astype("<i2").tobytes()


def main():
    tool = sys.argv[1]
    names = ["4x4 block", "8x8 block", "four 4x4 blocks", "luma DC", "chroma DC"]
    records, expected, labels = [], [], []
    while len(records) < COUNT:
        op = int(RNG.integers(0, 5))
        qp = int(RNG.integers(0, 52))
        matrices = int(RNG.integers(0, 2))
        made = make_record(op, qp, matrices)
        if made is None:
            continue
        payload, want = made
        records.append(bytes([op, qp, matrices]) + payload)
        expected.append(want)
        labels.append(f"{names[op]} qp {qp} {'matrices' if matrices else 'flat'}")
    out = subprocess.run([tool], input=b"".join(records), capture_output=True, check=True).stdout
    (count,) = struct.unpack_from("<I", out, 0)
    words = struct.unpack_from(f"<{count}I", out, 4)
    at = 4 + 4 * count
    failures = 0
    for word in words:
        for label, want in zip(labels, expected):
            got = out[at:at + len(want)]
            at += len(want)
            if got != want:
                failures += 1
                if failures <= 10:
                    print(f"word {word:#x}, {label}: got {got.hex()} want {want.hex()}")
    print(f"{len(records)} blocks at flag words {[hex(w) for w in words]}: {failures} mismatches")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
