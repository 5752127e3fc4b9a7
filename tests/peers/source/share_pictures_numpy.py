#!/usr/bin/env python3
"""The share road's pictures against numpy: 32-bit screen-share pixels become 24-bit rows
(first three bytes, top row first) exactly; I444 becomes I420 of the size rounded down to
even with the same luma and each chroma sample the mean of its 2 x 2 block (within 1); whole
I420 and YV12 frames turned by their rotation equal numpy's rot90 exactly."""
import struct
import subprocess
import sys

try:
    import numpy as np
except ImportError:
    print("python3-numpy is not installed (run scripts/setup): skipped")
    sys.exit(77)


def run(tool, args, data):
    out = subprocess.run([tool] + [str(a) for a in args], input=data, capture_output=True, check=True).stdout
    header = struct.unpack("<7I", out[:28])
    return header, np.frombuffer(out[28:], np.uint8)


def main():
    tool = sys.argv[1]
    rng = np.random.default_rng(117)
    failures = []

    for fmt, bottom_up in ((2, False), (3, True)):
        for w, h in ((33, 7), (64, 48), (1, 1)):
            src = rng.integers(0, 256, (h, w, 4), dtype=np.uint8)
            (vf, ow, oh, *_), got = run(tool, ["as", fmt, w, h, 0, 0, w, h], src.tobytes())
            stride = ((w * 24 + 31) >> 3) & ~3
            rows = got[:stride * h].reshape(h, stride)[:, :3 * w].reshape(h, w, 3)
            want = (src[::-1] if bottom_up else src)[..., :3]
            if (vf, ow, oh) != (5, w, h) or not np.array_equal(rows, want):
                failures.append(f"32-bit format {fmt} {w}x{h}")

    for w, h in ((641, 481), (8, 6), (3, 3)):
        planes = rng.integers(0, 256, (3, h, w), dtype=np.uint8)
        (vf, ow, oh, *rect), got = run(tool, ["as", 6, w, h, 0, 0, w, h], planes.tobytes())
        ew, eh = w & ~1, h & ~1
        y = got[:ew * eh].reshape(eh, ew)
        u = got[ew * eh:ew * eh * 5 // 4].reshape(eh // 2, ew // 2)
        v = got[ew * eh * 5 // 4:ew * eh * 3 // 2].reshape(eh // 2, ew // 2)
        ok = (vf, ow, oh) == (1, ew, eh) and np.array_equal(y, planes[0, :eh, :ew])
        for plane, chroma in ((planes[1], u), (planes[2], v)):
            mean = plane[:eh, :ew].astype(np.int32).reshape(eh // 2, 2, ew // 2, 2).mean(axis=(1, 3))
            ok = ok and np.abs(chroma.astype(np.int32) - mean).max() <= 1
        if not ok:
            failures.append(f"I444 {w}x{h}")

    for fmt in (1, 2):
        for degrees, k in ((90, -1), (180, 2), (270, 1)):
            w, h = 48, 32
            y = rng.integers(0, 256, (h, w), dtype=np.uint8)
            u = rng.integers(0, 256, (h // 2, w // 2), dtype=np.uint8)
            v = rng.integers(0, 256, (h // 2, w // 2), dtype=np.uint8)
            data = y.tobytes() + (u.tobytes() + v.tobytes() if fmt == 1 else v.tobytes() + u.tobytes())
            (vf, ow, oh, *_), got = run(tool, ["turn", fmt, w, h, degrees], data)
            ty, tu, tv = np.rot90(y, k), np.rot90(u, k), np.rot90(v, k)
            oy = got[:ow * oh].reshape(oh, ow)
            ou = got[ow * oh:ow * oh * 5 // 4].reshape(oh // 2, ow // 2)
            ov = got[ow * oh * 5 // 4:ow * oh * 3 // 2].reshape(oh // 2, ow // 2)
            if (vf, ow, oh) != (1, ty.shape[1], ty.shape[0]) or not (
                    np.array_equal(oy, ty) and np.array_equal(ou, tu) and np.array_equal(ov, tv)):
                failures.append(f"format {fmt} turned {degrees}")

    for f in failures:
        print("differs:", f)
    print("share pictures agree with numpy" if not failures else f"{len(failures)} differences")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
