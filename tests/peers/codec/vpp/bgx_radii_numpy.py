#!/usr/bin/env python3
"""The background extraction's radius kernel (two quarter-ellipses joined at 90 degrees)
through vppcli, portable, SSE2 and the processor's best form, against NumPy's float ellipse:
out[0] = b, out[180] = d and out[90] = (a + c + 1) >> 1 exactly; every other entry within 1
of a*b / sqrt(b^2 sin^2 t + a^2 cos^2 t) (from c and d on the far side), the four entries
beside 90 moved by the joint's steps (c - out[90]) >> 1 and >> 2.
Usage: bgx_radii_numpy.py VPPCLI"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
from setup_skip import not_installed  # noqa: E402

try:
    import numpy as np
except ImportError:
    not_installed("python3-numpy")

FLAGS = (0, 1, None)  # portable, SSE2, the processor's best


def run(vppcli, records, flags):
    with tempfile.TemporaryDirectory() as tmp:
        src, dst = os.path.join(tmp, "in"), os.path.join(tmp, "out")
        np.asarray(records, "<i4").tofile(src)
        cmd = [vppcli, "bgx", "radii", src, dst] + ([] if flags is None else ["--flags", str(flags)])
        subprocess.run(cmd, check=True, capture_output=True)
        return np.fromfile(dst, "<u2").reshape(len(records), 181).astype(np.int64)


def model(a, b, c, d):
    t = np.radians(np.arange(1, 90))
    s2, c2 = np.sin(t) ** 2, np.cos(t) ** 2
    out = np.zeros(181)
    out[0], out[180], out[90] = b, d, (a + c + 1) >> 1
    out[1:90] = a * b / np.sqrt(b * b * s2 + a * a * c2 + (1e-300 if a == 0 and b == 0 else 0))
    out[179:90:-1] = c * d / np.sqrt(d * d * s2 + c * c * c2 + (1e-300 if c == 0 and d == 0 else 0))
    step1, step2 = (c - int(out[90])) >> 1, (c - int(out[90])) >> 2
    out[91] -= step1
    out[89] += step1
    out[92] -= step2
    out[88] += step2
    return out


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    rng = np.random.default_rng(185)
    records = [(40, 60, 40, 60), (4, 8, 4, 8), (100, 30, 20, 200), (255, 1023, 255, 1023), (1, 1, 1, 1)]
    records += [tuple(int(v) for v in rng.integers(1, 256, 2).tolist() + rng.integers(1, 400, 2).tolist())
                for _ in range(60)]
    records = [(a, b, c, d) for a, b, c, d in records]
    bad = 0
    for flags in FLAGS:
        got = run(sys.argv[1], records, flags)
        for (a, b, c, d), row in zip(records, got):
            want = model(a, b, c, d)
            exact_ok = row[0] == b and row[180] == d and row[90] == (a + c + 1) >> 1
            if not exact_ok or np.max(np.abs(row - want)) > 1:
                bad += 1
                if bad <= 5:
                    i = int(np.argmax(np.abs(row - want)))
                    print(f"FAIL flags={flags} {(a, b, c, d)}: entry {i} {row[i]} vs {want[i]:.2f}")
    print(("ok" if bad == 0 else "FAIL") + f" radii: {bad} of {len(records) * len(FLAGS)} rows differ")
    sys.exit(0 if bad == 0 else 1)


if __name__ == "__main__":
    main()
