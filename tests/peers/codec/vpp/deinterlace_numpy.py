#!/usr/bin/env python3
"""De-interlacing (method 11) through vppcli against numpy: every inner row of each plane
(mid + ((above + below + 1) >> 1) + 1) >> 1, the first and last rows copied; seeded combed
pictures, plain and SIMD kernels. The bytes must be equal. Usage: deinterlace_numpy.py VPPCLI"""
import os
import subprocess
import sys
import tempfile

import numpy as np


def model(p):
    p = p.astype(np.int64)
    out = p.copy()
    out[1:-1] = (p[1:-1] + ((p[:-2] + p[2:] + 1) >> 1) + 1) >> 1
    return out.astype(np.uint8)


def run(vppcli, w, h, seed, flags):
    rng = np.random.default_rng(seed)
    planes = []
    for pw, ph in ((w, h), (w // 2, h // 2), (w // 2, h // 2)):
        field = rng.integers(0, 256, (ph, pw))
        comb = np.where(np.arange(ph)[:, None] % 2 == 1, 255 - field, field)  # the other field inverted
        planes.append(comb.astype(np.uint8))
    with tempfile.TemporaryDirectory() as tmp:
        src, dst = os.path.join(tmp, "in"), os.path.join(tmp, "out")
        np.concatenate([p.reshape(-1) for p in planes]).tofile(src)
        args = [vppcli, "11", src, f"{w}x{h}", "I420", dst, f"{w}x{h}", "I420"]
        if flags is not None:
            args += ["--flags", str(flags)]
        subprocess.run(args, check=True, capture_output=True)
        got = np.fromfile(dst, np.uint8)
    want = np.concatenate([model(p).reshape(-1) for p in planes])
    if not np.array_equal(got, want):
        bad = np.flatnonzero(got != want)
        print(f"FAIL {w}x{h} flags {flags}: {len(bad)} samples differ, first at {bad[:5]}")
        return False
    print(f"ok {w}x{h} flags {flags}")
    return True


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    cases = [(64, 48), (70, 6), (18, 2), (1920, 1080)]
    ok = all([run(sys.argv[1], w, h, seed, flags) for seed, (w, h) in enumerate(cases) for flags in (0, None)])
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
