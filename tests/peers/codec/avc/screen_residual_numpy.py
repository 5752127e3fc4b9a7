#!/usr/bin/env python3
"""The transform-free screen residual against numpy: pixel differences times 4 quantised with
the screen multiplier and bias of the QP (computed here from the base multipliers), then the
reconstruction (level × S + 8) >> 4 added to the prediction and clipped, on 2000 seeded
macroblocks (random, nearly equal, extreme); with the plain kernels and this processor's."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
from setup_skip import not_installed  # noqa: E402

try:
    import numpy as np
except ImportError:
    not_installed("python3-numpy")

M = [13107, 11916, 10082, 9362, 8192, 7282]  # position class 0 of each QP % 6
B = [13, 14, 16, 18, 20, 22]
CASES = 2000


def screen_mf(qp):
    if qp < 4:
        return 2 * M[(qp + 2) % 6]
    s = (qp - 4) // 6
    return (M[(qp - 4) % 6] + ((1 << (s - 1)) if s else 0)) >> s


def screen_bias(qp):
    if qp >= 48:
        return [176, 198, 220, 242][qp - 48]
    q = qp + 4  # the flat inter 4x4 bias (11/64 of a step) at position 0 of QP + 4
    s = q // 6
    m = (2 * M[q % 6] + ((1 << (s - 1)) if s else 0)) >> s
    return min((11 * 1024 + m // 2) // m, 32768 // m)


def expected(src, pred, qp):
    d = 4 * (src.astype(np.int64) - pred.astype(np.int64))
    mf = np.array([screen_mf(q) for q in range(52)])[qp][:, None, None]
    bias = np.array([screen_bias(q) for q in range(52)])[qp][:, None, None]
    level = np.sign(d) * (((np.abs(d) + bias) * mf) >> 16)
    step = np.array([B[q % 6] << (q // 6) for q in range(52)])[qp][:, None, None]
    pixels = np.clip(pred.astype(np.int64) + ((level * step + 8) >> 4), 0, 255)
    # Levels by block in quadrant order, each block row by row.
    blocks = level.reshape(-1, 2, 2, 4, 2, 2, 4)  # rows qy, by, y; columns qx, bx, x
    blocks = blocks.transpose(0, 1, 4, 2, 5, 3, 6).reshape(-1, 16, 16)  # quadrant, block, y, x
    return blocks, pixels.reshape(-1, 256)


def main():
    rng = np.random.default_rng(112)
    src = rng.integers(0, 256, (CASES, 16, 16), dtype=np.uint8)
    pred = rng.integers(0, 256, (CASES, 16, 16), dtype=np.uint8)
    kind = np.arange(CASES) % 4
    near = kind == 1
    pred[near] = np.clip(src[near].astype(int) + rng.integers(-4, 5, (int(near.sum()), 16, 16)), 0, 255)
    extreme = kind == 2
    src[extreme] = (255 * (np.arange(CASES)[extreme] % 2)).astype(np.uint8)[:, None, None]
    pred[extreme] = 255 - src[extreme]
    qp = rng.integers(0, 52, CASES)
    qp[:8] = [0, 0, 1, 3, 4, 47, 48, 51]
    records = np.concatenate([src.reshape(CASES, 256), pred.reshape(CASES, 256), qp[:, None].astype(np.uint8)],
                             axis=1)
    levels, pixels = expected(src, pred, qp)
    failures = 0
    for kernels in ("plain", "best"):
        run = subprocess.run([sys.argv[1], kernels], input=records.tobytes(), capture_output=True, check=True)
        out = np.frombuffer(run.stdout, dtype=np.uint8).reshape(CASES, 512 + 256)
        got_levels = out[:, :512].copy().view("<i2").astype(np.int64).reshape(CASES, 16, 16)
        got_pixels = out[:, 512:].astype(np.int64)
        for name, got, want in (("levels", got_levels.reshape(CASES, -1), levels.reshape(CASES, -1)),
                                ("pixels", got_pixels, pixels)):
            bad = np.nonzero((got != want).any(axis=1))[0]
            if bad.size:
                failures += 1
                i = bad[0]
                print(f"{kernels} {name}: {bad.size} cases differ; first case {i} (QP {qp[i]}):"
                      f" got {got[i][:16]} want {want[i][:16]}")
    print(f"{CASES} macroblocks, plain and best kernels: {'FAILED' if failures else 'equal'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
