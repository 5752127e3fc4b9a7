#!/usr/bin/env python3
"""The encoder's picture statistics, background features and adaptive-quantisation measures
written with numpy from their definitions (per macroblock the four 8x8 SADs, the SSD, the
sample sum and sum of squares, the signed 8x8 difference sums, the 8x8 largest differences
and the count of differences of at least the threshold that the reference's noise level
gives; the difference sum, SAD, spread, peak and floor of the background features;
truncated spatial and temporal variances, their thresholds and offsets), against the tool's
plain classes and the vector classes this processor has, on seeded picture pairs of 720p,
of an odd number of macroblock columns and of a small size, split over several jobs."""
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

RNG = np.random.default_rng(15020)

SPATIAL = {1: [0.079808, 0.322666, 0.707996, 1.413208, 3.119288, 13.163978],
           2: [0.069832, 0.282333, 0.619497, 1.236557, 2.729377, 11.518481]}
TEMPORAL = {1: [0.023943, 0.0968, 0.212399, -1.0, -1.0, -1.0],
            2: [0.023943, 0.0968, 0.212399, 0.423962, 0.935786, 3.949194]}

# Compute steps of the tool and the arrays each fills, in the tool's order.
STEPS = [("sad",), ("sum", "sum_sq"), ("sad", "ssd", "sum", "sum_sq"), ("sad", "diff", "max", "over"),
         ("sad", "sum", "sum_sq", "diff", "max", "over"), ("sad", "ssd", "sum", "sum_sq", "diff", "max", "over")]


def scene(w, h):
    """A reference and a current picture: noise of at most 2 almost everywhere, some
    macroblocks replaced, some chroma blocks shifted."""
    ref = [RNG.integers(0, 256, (h, w), dtype=np.int64)] + \
          [RNG.integers(0, 256, (h // 2, w // 2), dtype=np.int64) for _ in range(2)]
    cur = [np.clip(p + RNG.integers(-2, 3, p.shape), 0, 255) for p in ref]
    mbh, mbw = h // 16, w // 16
    replaced = RNG.random((mbh, mbw)) < 0.1
    cur[0] = np.where(np.kron(replaced, np.ones((16, 16), dtype=bool)), RNG.integers(0, 256, (h, w)), cur[0])
    shifted = np.kron(RNG.random((mbh, mbw)) < 0.05, np.ones((8, 8), dtype=bool))
    cur[1] = np.where(shifted, np.clip(ref[1] + 6, 0, 255), cur[1])
    return [p.astype(np.uint8) for p in cur], [p.astype(np.uint8) for p in ref]


def blocks(plane, w, h):
    """(n, 4, 64): each macroblock's 8x8 blocks TL, TR, BL, BR."""
    b = plane.astype(np.int64).reshape(h // 16, 2, 8, w // 16, 2, 8).transpose(0, 3, 1, 4, 2, 5)
    return b.reshape(-1, 4, 64)


def thresholds(factors, total, n):
    out = []
    for f in factors:
        t = int(np.trunc(f * float(total) / float(n))) + 1
        out.append(t if 0 <= t <= 0xFFFF else 0xFFFF)
    return np.array(out, dtype=np.int64)


def expected(w, h, noise, aq_mode, ref_class, cur, ref):
    c, r = blocks(cur[0], w, h), blocks(ref[0], w, h)
    d = c - r
    a = np.abs(d)
    threshold = min(max((3 * noise) >> 7, 6), 255)
    arrays = {
        "sad": a.sum(axis=2),
        "ssd": (d * d).sum(axis=(1, 2)),
        "sum": c.sum(axis=(1, 2)) & 0xFFFF,
        "sum_sq": (c * c).sum(axis=(1, 2)),
        "diff": d.sum(axis=2),
        "max": a.max(axis=2),
        "over": (a >= threshold).sum(axis=(1, 2)),
    }
    total = int(arrays["sad"].sum())
    values = []
    for step in STEPS:
        for name in step:
            values += arrays[name].ravel().tolist()
        values.append(total if "sad" in step else 0)

    diff4, sad4, max4 = arrays["diff"], arrays["sad"], arrays["max"]
    features = np.stack([np.abs(diff4.sum(axis=1)), sad4.sum(axis=1) & 0xFFFF, diff4.max(axis=1) - diff4.min(axis=1),
                         max4.max(axis=1), max4.min(axis=1)], axis=1)
    values += features.ravel().tolist()

    n = len(sad4)
    m = arrays["sum"] >> 8
    spatial = ((arrays["sum_sq"] >> 8) - m * m) & 0xFFFF
    st = thresholds(SPATIAL[aq_mode], int(spatial.sum()) & 0xFFFFFFFF, n)
    offsets = (spatial[:, None] >= st[None, :]).sum(axis=1)
    if ref_class == 1:
        temporal = np.zeros(n, dtype=np.int64)
        offsets -= 3
    else:
        mt = (sad4.sum(axis=1) & 0xFFFF) >> 8
        temporal = ((arrays["ssd"] >> 8) - mt * mt) & 0xFFFF
        tt = thresholds(TEMPORAL[aq_mode], int(temporal.sum()) & 0xFFFFFFFF, n)
        if aq_mode == 1:
            tt[3:] = 0xFFFF
        offsets += (temporal[:, None] >= tt[None, :]).sum(axis=1) - 6
    total_offset = int(offsets.sum())
    mean = abs(total_offset) // n * (1 if total_offset >= 0 else -1)
    values += spatial.tolist() + temporal.tolist() + offsets.tolist() + [mean]
    return values


def main():
    cases = [(1280, 720, 300, 3, 1, 0), (1296, 720, 0, 8, 2, 0), (1296, 720, 10923, 5, 2, 1), (176, 144, 600, 2, 1, 1)]
    records, want = [], []
    for w, h, noise, jobs, aq_mode, ref_class in cases:
        cur, ref = scene(w, h)
        records.append(struct.pack("<HHHBBB", w, h, noise, jobs, aq_mode, ref_class)
                       + b"".join(p.tobytes() for p in cur + ref))
        want.append(expected(w, h, noise, aq_mode, ref_class, cur, ref))

    out = subprocess.run([sys.argv[1]], input=b"".join(records), stdout=subprocess.PIPE, check=True).stdout
    (forms,) = struct.unpack_from("<I", out)
    got = np.frombuffer(out, dtype="<i8", offset=4)
    per_form = sum(len(v) for v in want)
    if len(got) != forms * per_form:
        print("the tool wrote %d values, %d forms of %d expected" % (len(got), forms, per_form))
        return 1
    bad, at = 0, 0
    for f in range(forms):
        for i, values in enumerate(want):
            part = got[at:at + len(values)]
            at += len(values)
            wrong = np.nonzero(part != np.array(values, dtype=np.int64))[0]
            if len(wrong):
                bad += 1
                k = wrong[0]
                print("form %d case %s: %d values differ, first at %d: got %d, numpy %d"
                      % (f, cases[i], len(wrong), k, part[k], values[k]))
    print("%d forms, %d picture pairs, %d mismatches" % (forms, len(cases), bad))
    return 1 if bad else 0


sys.exit(main())
