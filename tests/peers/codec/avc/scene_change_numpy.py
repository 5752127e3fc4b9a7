#!/usr/bin/env python3
"""Scene-change decisions written with numpy from their definition: the count of 8x8 luma
blocks whose SAD exceeds 320, the cut threshold 85 % and the fade threshold 80 % of the
blocks (single-precision products), the brightness weight 32 * Scur / Sref rounded, the
reference scaled by it, against the detector's plain kernels and the vector kernels this
processor has, on seeded cuts, fades, partial changes and sizes that are not multiples of 8."""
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

RNG = np.random.default_rng(15830)


def changed_blocks(cur, ref, bx, by):
    d = np.abs(cur[:8 * by, :8 * bx].astype(np.int64) - ref[:8 * by, :8 * bx].astype(np.int64))
    sads = d.reshape(by, 8, bx, 8).sum(axis=(1, 3))
    return int((sads > 320).sum())


def threshold(bx, by, share):
    blocks = np.float32(np.float32(bx) * np.float32(share)) * np.float32(by) + np.float32(0.5)
    return int(float(np.float32(blocks)) + 1e-6)


def decide(cur, ref, retest):
    h, w = cur.shape
    bx, by = w >> 3, h >> 3
    if bx <= 0 or by <= 0:
        return 0
    if changed_blocks(cur, ref, bx, by) < threshold(bx, by, 0.85):
        return 0
    if not retest:
        return 1
    s_ref = int(ref[:, :8 * bx].astype(np.int64).sum()) & 0xffffffff
    s_cur = int(cur[:, :8 * bx].astype(np.int64).sum()) & 0xffffffff
    if s_ref == 0:
        return 1
    weight = (64 * s_cur + s_ref) // (2 * s_ref)
    if weight > 127 or weight == 32:
        return 1
    scaled = np.minimum(255, (weight * ref.astype(np.int64) + 16) >> 5)
    return 0 if changed_blocks(cur, scaled, bx, by) < threshold(bx, by, 0.8) else 1


def textured(h, w):
    base = RNG.integers(16, 200, (h // 4 + 1, w // 4 + 1))
    return np.kron(base, np.ones((4, 4), dtype=np.int64))[:h, :w] + RNG.integers(0, 6, (h, w))


def cases():
    out = []
    for w, h in [(64, 64), (320, 240), (333, 197), (7, 40), (176, 9), (1288, 72)]:
        ref = textured(h, w)
        out.append((ref, textured(h, w)))                                    # a cut
        for gain in (0.55, 0.9, 1.12, 1.6, 5.0):                               # fades
            out.append((ref, ref * gain + RNG.integers(-3, 4, (h, w))))
        part = ref.copy()
        part[:, : w * 7 // 8] = textured(h, w)[:, : w * 7 // 8]               # about 87 % changed
        out.append((ref, part))
        out.append((ref, ref + RNG.integers(-2, 3, (h, w))))                   # noise only
        out.append((np.zeros((h, w), dtype=np.int64), textured(h, w)))        # from black
    return [(np.clip(r, 0, 255).astype(np.uint8), np.clip(c, 0, 255).astype(np.uint8)) for r, c in out]


def main():
    pairs = cases()
    records, want = [], []
    for ref, cur in pairs:
        h, w = ref.shape
        records.append(struct.pack("<HH", w, h) + ref.tobytes() + cur.tobytes())
        want.append([changed_blocks(cur, ref, w >> 3, h >> 3), decide(cur, ref, 0), decide(cur, ref, 1)])
    out = subprocess.run([sys.argv[1]], input=b"".join(records), stdout=subprocess.PIPE, check=True).stdout
    (forms,) = struct.unpack_from("<I", out)
    got = np.frombuffer(out, dtype="<i8", offset=4).reshape(forms, len(pairs), 3)
    bad = 0
    for f in range(forms):
        for i, values in enumerate(want):
            if list(got[f, i]) != values:
                bad += 1
                print("form %d pair %d (%dx%d): got %s, numpy %s" % (f, i, pairs[i][0].shape[1], pairs[i][0].shape[0],
                                                                  list(got[f, i]), values))
    decisions = np.array(want)
    print("%d forms, %d pairs (%d cuts without re-test, %d with), %d mismatches"
          % (forms, len(pairs), decisions[:, 1].sum(), decisions[:, 2].sum(), bad))
    return 1 if bad else 0


sys.exit(main())
