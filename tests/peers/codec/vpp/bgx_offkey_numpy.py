#!/usr/bin/env python3
"""The off-key correlation of the background extraction through vppcli against NumPy: on
random integer vectors (short and long, small and wide values, rising and falling, a
constant one), round(1000 * r^2) with r from numpy.corrcoef, the sign bit set when the
slope of the regression is not positive, and 0 (the caller's value) when either vector has
no variance. Values within half a permille of a rounding edge are not judged: the two sides
sum in a different order.
Usage: bgx_offkey_numpy.py VPPCLI"""
import os
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
from setup_skip import not_installed  # noqa: E402

try:
    import numpy as np
except ImportError:
    not_installed("python3-numpy")


def run(vppcli, records):
    data = b"".join(struct.pack(f"<I{2 * len(x)}i", len(x), *x, *y) for x, y in records)
    with tempfile.TemporaryDirectory() as tmp:
        src, dst = os.path.join(tmp, "in"), os.path.join(tmp, "out")
        with open(src, "wb") as f:
            f.write(data)
        subprocess.run([vppcli, "bgx", "correlation", src, dst], check=True, capture_output=True)
        with open(dst, "rb") as f:
            out = f.read()
    return list(struct.unpack(f"<{len(records)}i", out))


def model(x, y):
    """(value, judged): the permille from numpy.corrcoef, or None for no variance."""
    x, y = np.asarray(x, np.float64), np.asarray(y, np.float64)
    if np.var(x) == 0 or np.var(y) == 0:
        return 0, True
    r = np.corrcoef(x, y)[0, 1]
    exact = 1000 * r * r
    value = int(np.floor(exact + 0.5))
    judged = abs(exact - np.floor(exact) - 0.5) > 1e-6
    slope = np.cov(x, y)[0, 1]
    if slope <= 0:
        value = struct.unpack("<i", struct.pack("<I", value | 0x80000000))[0]
    return value, judged


def records(rng):
    out = []
    for n in (2, 3, 5, 8, 9, 17, 64, 300):
        for scale in (5, 300, 60000):
            for _ in range(6):
                x = rng.integers(-scale, scale + 1, n)
                trend = rng.choice([-1, 0, 1])
                y = trend * x // max(1, scale // 60) + rng.integers(-40, 41, n)
                out.append((x.tolist(), y.tolist()))
    out.append(([3] * 9, list(range(9))))       # x constant
    out.append((list(range(9)), [7] * 9))       # y constant
    out.append((list(range(9)), list(range(9))))
    out.append((list(range(9)), list(range(8, -1, -1))))
    return out


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    rng = np.random.default_rng(184)
    recs = records(rng)
    got = run(sys.argv[1], recs)
    bad = judged_count = 0
    for (x, y), value in zip(recs, got):
        want, judged = model(x, y)
        if not judged:
            continue
        judged_count += 1
        if value != want:
            bad += 1
            if bad <= 5:
                print(f"FAIL n={len(x)}: vppcli {value}, numpy {want}")
    ok = bad == 0 and judged_count > len(recs) * 9 // 10
    print(("ok" if ok else "FAIL") + f" correlation: {bad} of {judged_count} judged records differ")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
