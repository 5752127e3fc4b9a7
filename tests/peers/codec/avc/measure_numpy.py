#!/usr/bin/env python3
"""The encoder's content, background, evaluation and adaptive-quantisation measures written
with numpy from their definitions (gradient records of all steps and of steps of 2 or more,
the smooth-line and constant-line tests, value-map counts, the background statistics of two
8x8 blocks, squared error and mean deviations of macroblocks, truncated variances, threshold
counts, the variance of a macroblock's 4x4 means), against the tool's portable forms and every vector form this processor has, on
seeded random inputs."""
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

RNG = np.random.default_rng(13103)


def grad_record(steps, min_step):
    counted = steps[steps >= min_step]
    return int(counted.sum()) & 0xFFFF | (len(counted) & 0xFF) << 16 | int(steps.max(initial=0)) << 24


def grads(block):
    b = block.astype(np.int64)
    h, v = np.abs(np.diff(b, axis=1)), np.abs(np.diff(b, axis=0))
    return [grad_record(h, 1), grad_record(v, 1), grad_record(h, 2), grad_record(v, 2)]


def line_test(block, limit):
    b = block.astype(np.int64)
    rows = (np.abs(np.diff(b, axis=1)) <= limit).all(axis=1).any()
    cols = (np.abs(np.diff(b, axis=0)) <= limit).all(axis=0).any()
    return int(rows or cols)


def content_block():
    kind = RNG.integers(3)
    if kind == 0:
        return RNG.integers(0, 256, (16, 16), dtype=np.uint8)
    base = RNG.integers(0, 200)
    if kind == 1:  # small steps on a ramp
        return (base + np.arange(16)[None, :] // RNG.integers(1, 4) + RNG.integers(0, 3, (16, 16))).astype(np.uint8)
    block = np.full((16, 16), base, dtype=np.uint8)  # nearly flat
    block[RNG.integers(0, 16, 6), RNG.integers(0, 16, 6)] += RNG.integers(1, 5, 6).astype(np.uint8)
    return block


def main():
    records, expected = [], []
    for _ in range(400):
        block = content_block()
        records.append(b"\0" + block.tobytes())
        quarter = block[4:12, 4:12]
        g16, g8 = grads(block), grads(quarter)
        expected.append([g16[0], g16[1], g16[2], g16[3], g8[0], g8[1], g8[2], g8[3],
                         line_test(block, 1), line_test(block, 0)])
    for _ in range(50):
        maps = (RNG.random((4, 256)) < RNG.random()).astype(np.uint8)
        records.append(b"\1" + maps.tobytes())
        expected.append([int(m.sum()) for m in maps] + [int(maps.any(axis=0).sum())])
    for _ in range(400):
        a = RNG.integers(0, 256, (8, 8), dtype=np.uint8)
        spread = int(RNG.choice([3, 20, 256]))
        b = np.clip(a.astype(np.int64) + RNG.integers(-spread, spread + 1, (8, 8)), 0, 255).astype(np.uint8)
        t = int(RNG.integers(0, 256))
        records.append(b"\2" + a.tobytes() + b.tobytes() + bytes([t]))
        d = b.astype(np.int64) - a.astype(np.int64)
        q = [int(d[r:r + 4, c:c + 4].sum()) for r in (0, 4) for c in (0, 4)]
        mag = abs(sum(q))
        expected.append([int(np.abs(d).sum()), mag, int(np.abs(d).max()), int((np.abs(d) >= t).sum())] + q + [mag])
    for _ in range(60):
        w, h = int(RNG.integers(1, 12)), int(RNG.integers(1, 4))
        a = RNG.integers(0, 256, (h * 16, w * 16), dtype=np.uint8)
        noise = int(RNG.choice([0, 2, 9, 40]))
        b = np.clip(a.astype(np.int64) + RNG.integers(-noise, noise + 1, a.shape), 0, 255).astype(np.uint8)
        if RNG.random() < 0.3:  # smoothed blocks lose their texture
            b = np.repeat(np.repeat(b[::4, ::4], 4, axis=0), 4, axis=1)
        records.append(b"\3" + bytes([w, h]) + a.tobytes() + b.tobytes())
        d = a.astype(np.int64) - b.astype(np.int64)
        preserved = 0
        for my in range(h):
            for mx in range(w):
                ma = a[my * 16:my * 16 + 16, mx * 16:mx * 16 + 16].astype(np.int64)
                mb = b[my * 16:my * 16 + 16, mx * 16:mx * 16 + 16].astype(np.int64)
                da = int(np.abs(ma - ((ma.sum() + 128) >> 8)).sum()) + 1
                db = int(np.abs(mb - ((mb.sum() + 128) >> 8)).sum()) + 1
                preserved += 205 * db < 256 * da < 320 * db
        expected.append([preserved, int((d * d).sum()) % (1 << 32)])
    for _ in range(60):
        n = int(RNG.integers(1, 40)) * 2
        samples = np.clip(RNG.integers(0, 256, (n, 1, 1)) + RNG.integers(0, 64, (n, 16, 16)), 0, 255).astype(np.int64)
        sums = samples.reshape(n, -1).sum(axis=1)
        quarters = np.stack([samples[:, r:r + 8, c:c + 8].reshape(n, -1).sum(axis=1)
                             for r in (0, 8) for c in (0, 8)], axis=1)
        squares = (samples ** 2).reshape(n, -1).sum(axis=1)
        first, second = RNG.integers(0, 90, n), RNG.integers(0, 65536, n)
        t1 = np.concatenate([np.sort(RNG.integers(0, 90, 6)), [65535, 65535]])
        t2 = np.concatenate([np.sort(RNG.integers(0, 65536, 6)), [65535, 65535]])
        if RNG.random() < 0.3:
            t1[RNG.integers(0, 6)] = 65535  # a threshold switched off
        records.append(b"\4" + bytes([n]) + sums.astype("<u2").tobytes() + quarters.astype("<u2").tobytes()
                       + squares.astype("<u4").tobytes() + first.astype("<u2").tobytes()
                       + second.astype("<u2").tobytes() + t1.astype("<u2").tobytes() + t2.astype("<u2").tobytes())

        def variance(s):
            m = (s & 0xFFFF) >> 8
            return ((squares >> 8) - m * m) & 0xFFFF

        vs, vt = variance(sums), variance(quarters.sum(axis=1))
        o1 = (first[:, None] >= t1[None, :]).sum(axis=1) - 3
        o2 = (first[:, None] >= t1[None, :6]).sum(axis=1) + (second[:, None] >= t2[None, :6]).sum(axis=1) - 6
        expected.append([int(vs.sum())] + vs.tolist() + [int(vt.sum())] + vt.tolist()
                        + [int(o1.sum())] + o1.tolist() + [int(o2.sum())] + o2.tolist())

    for _ in range(200):
        block = content_block() if RNG.random() < 0.7 else RNG.choice([0, 255], (16, 16)).astype(np.uint8)
        records.append(b"\5" + block.tobytes())
        means = block.astype(np.int64).reshape(4, 4, 4, 4).sum(axis=(1, 3)) >> 4
        expected.append([int((means ** 2).sum() - (int(means.sum()) ** 2 >> 4))])

    out = subprocess.run([sys.argv[1]], input=b"".join(records), stdout=subprocess.PIPE, check=True).stdout
    (forms,) = struct.unpack_from("<I", out)
    want = [v for rec in expected for v in rec]
    got = np.frombuffer(out, dtype="<i8", offset=4)
    if len(got) != forms * len(want):
        print("the tool wrote %d values, %d forms of %d expected" % (len(got), forms, len(want)))
        return 1
    bad = 0
    for f in range(forms):
        values = got[f * len(want):(f + 1) * len(want)]
        at = 0
        for i, rec in enumerate(expected):
            part = values[at:at + len(rec)].tolist()
            if part != rec:
                bad += 1
                if bad < 8:
                    print("form %d record %d (op %d): got %s, numpy %s" % (f, i, records[i][0], part[:12], rec[:12]))
            at += len(rec)
    print("%d forms, %d records, %d mismatches" % (forms, len(expected), bad))
    return 1 if bad else 0


sys.exit(main())
