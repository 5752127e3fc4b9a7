#!/usr/bin/env python3
"""The distortion table's plain measures against numpy: SAD, SSD, the 4x4 Hadamard sum
halved, the 8x8 Hadamard sum rounded per tile, 16-bit SSD and squares, equality and halves,
at all 13 sizes, on seeded blocks (random, 255 against 0, nearly equal)."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
from setup_skip import not_installed  # noqa: E402

try:
    import numpy as np
except ImportError:
    not_installed("python3-numpy")

SIZES = [(4, 4), (4, 8), (8, 4), (8, 8), (8, 16), (16, 8), (16, 16), (16, 32), (32, 16), (32, 32),
         (32, 64), (64, 32), (64, 64)]  # width x height


def hadamard(n):
    h = np.array([[1]])
    while h.shape[0] < n:
        h = np.block([[h, h], [h, -h]])
    return h


H4, H8 = hadamard(4), hadamard(8)


def tiles(d, n):
    for y in range(0, d.shape[0], n):
        for x in range(0, d.shape[1], n):
            yield d[y:y + n, x:x + n]


def expected(a, b, s, t):
    out = {}
    for i, (w, h) in enumerate(SIZES):
        d = a[:h, :w].astype(np.int64) - b[:h, :w]
        out[("sad", i)] = int(np.abs(d).sum())
        out[("ssd", i)] = int((d * d).sum())
        satd = sum(int(np.abs(H4 @ tile @ H4.T).sum()) // 2 for tile in tiles(d, 4))
        out[("satd", i)] = satd
        if w >= 8 and h >= 8:
            out[("sa8d", i)] = sum((int(np.abs(H8 @ tile @ H8.T).sum()) + 2) >> 2 for tile in tiles(d, 8))
        else:
            out[("sa8d", i)] = satd
        e = s[:h, :w].astype(np.int64) - t[:h, :w]
        out[("ssd16", i)] = int((e * e).sum())
        out[("sqsum16", i)] = int((s[:h, :w].astype(np.int64) ** 2).sum())
    same = lambda n, m: int(np.array_equal(a[:m, :n], b[:m, :n]))
    out[("same_8x8", 0)] = same(8, 8)
    out[("same_16x16", 0)] = same(16, 16)
    for name, half, rows in (("diff_halves_32x16", 16, 16), ("diff_halves_16x8", 8, 8)):
        left = not np.array_equal(a[:rows, :half], b[:rows, :half])
        right = not np.array_equal(a[:rows, half:2 * half], b[:rows, half:2 * half])
        out[(name, 0)] = int(left) | (int(right) << 1)
    return out


def main():
    tool = sys.argv[1]
    failures = 0
    for seed in range(12):
        rng = np.random.default_rng(seed)
        a = rng.integers(0, 256, (64, 64), dtype=np.uint8)
        kind = seed % 4
        if kind == 1:
            a[:] = 255
            b = np.zeros((64, 64), np.uint8)
        elif kind == 2:  # nearly equal: a few flipped bytes decide the equality and halves tests
            b = a.copy()
            for _ in range(seed // 4):
                b[rng.integers(0, 16), rng.integers(0, 32)] ^= 1
        else:
            b = rng.integers(0, 256, (64, 64), dtype=np.uint8)
        s = rng.integers(-511, 512, (64, 64), dtype=np.int16)
        t = rng.integers(-511, 512, (64, 64), dtype=np.int16)
        if kind == 3:
            t[:] = 0
        data = a.tobytes() + b.tobytes() + s.astype("<i2").tobytes() + t.astype("<i2").tobytes()
        run = subprocess.run([tool], input=data, capture_output=True, check=True)
        got = {}
        for line in run.stdout.decode().split("\n"):
            if line:
                name, index, value = line.split()
                got[(name, int(index))] = int(value)
        want = expected(a, b, s, t)
        if set(got) != set(want):
            print(f"seed {seed}: measures differ: {sorted(set(got) ^ set(want))}")
            failures += 1
        for key, value in want.items():
            if got.get(key) != value:
                print(f"seed {seed}: {key[0]} {SIZES[key[1]] if key[0] in ('sad', 'satd', 'sa8d', 'ssd', 'ssd16', 'sqsum16') else ''}: ours {got.get(key)}, numpy {value}")
                failures += 1
    print("all measures agree" if failures == 0 else f"{failures} differences")
    return 0 if failures == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
