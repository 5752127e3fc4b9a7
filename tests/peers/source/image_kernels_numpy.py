#!/usr/bin/env python3
"""The bilinear scalers (32- and 24-bit) and the alpha blends (over 24-bit bitmap rows and
over 32-bit pixels) against numpy, byte for byte, on seeded random and gradient pictures:
sample centres lined up in double precision, 11-bit weights, truncated; each colour byte
((s * a) >> 8) + ((d * (255 - a)) >> 8), untouched where a is 0."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from setup_skip import not_installed  # noqa: E402

try:
    import numpy as np
except ImportError:
    not_installed("python3-numpy")

SCALES = [(1, 1, 4, 4), (2, 2, 2, 2), (2, 2, 5, 3), (7, 5, 3, 2), (17, 9, 40, 31), (64, 48, 63, 49),
          (320, 180, 1280, 720), (960, 540, 640, 360)]  # source w, h, destination w, h


def positions(dst, src):
    s = (np.arange(dst, dtype=np.float64) + 0.5) * src / dst - 0.5
    s = np.maximum(s, 0.0)
    i0 = s.astype(np.int64)
    f = ((s - i0) * 2048).astype(np.int64)
    return i0, np.minimum(i0 + 1, src - 1), f


def scale(p, dw, dh):
    sh, sw, _ = p.shape
    if (sw, sh) == (dw, dh):
        return p.copy()
    x0, x1, fx = positions(dw, sw)
    y0, y1, fy = positions(dh, sh)
    q = p.astype(np.int64)
    fx = fx[None, :, None]
    top = q[y0][:, x0] * (2048 - fx) + q[y0][:, x1] * fx
    bottom = q[y1][:, x0] * (2048 - fx) + q[y1][:, x1] * fx
    fy = fy[:, None, None]
    return ((bottom * fy + top * (2048 - fy)) >> 22).astype(np.uint8)


def blend(src, sx, sy, w, rows, dst, dx, dy, channels):
    out = dst.copy()
    s = src[sy:sy + rows, sx:sx + w].astype(np.int64)
    d = out[dy:dy + rows, dx:dx + w].astype(np.int64)
    a = s[..., 3:4]
    mixed = ((s[..., :3] * a) >> 8) + ((d[..., :3] * (255 - a)) >> 8)
    d[..., :3] = np.where(a == 0, d[..., :3], mixed)
    out[dy:dy + rows, dx:dx + w, :channels] = d[..., :channels].astype(np.uint8)
    return out


def picture(rng, kind, w, h, channels):
    if kind == "random":
        return rng.integers(0, 256, (h, w, channels), dtype=np.uint8)
    y, x = np.mgrid[0:h, 0:w]
    planes = [x * 255 // max(w - 1, 1), y * 255 // max(h - 1, 1), (x + y) * 255 // max(w + h - 2, 1),
              255 - x * 255 // max(w - 1, 1)]
    return np.stack(planes[:channels], axis=-1).astype(np.uint8)


def run(tool, args, data):
    return subprocess.run([tool] + [str(a) for a in args], input=data, capture_output=True, check=True).stdout


def main():
    tool = sys.argv[1]
    rng = np.random.default_rng(34)
    failures = 0
    for kind in ("random", "gradient"):
        for channels, name in ((4, "scale32"), (3, "scale24")):
            for sw, sh, dw, dh in SCALES:
                p = picture(rng, kind, sw, sh, channels)
                got = np.frombuffer(run(tool, [name, sw, sh, dw, dh], p.tobytes()), np.uint8).reshape(dh, dw, channels)
                want = scale(p, dw, dh)
                if not np.array_equal(got, want):
                    bad = np.argwhere(got != want)[0]
                    print(f"{name} {kind} {sw}x{sh} -> {dw}x{dh}: first difference at {tuple(bad)}: "
                          f"ours {got[tuple(bad)]}, numpy {want[tuple(bad)]}")
                    failures += 1

        for channels, name in ((3, "blend24"), (4, "blend32")):
            for sw, sh, sx, sy, w, rows, dw, dh, dx, dy in ((4, 3, 0, 0, 4, 3, 4, 3, 0, 0), (9, 7, 2, 1, 5, 4, 5, 6, 0, 2),
                                                           (33, 20, 3, 5, 30, 15, 41, 17, 7, 1)):
                src = picture(rng, kind, sw, sh, 4)
                src[..., 3] = rng.choice([0, 1, 128, 254, 255], (sh, sw)) if kind == "random" else src[..., 3]
                stride = ((dw * 24 + 31) >> 5) * 4 if channels == 3 else dw * 4
                dst_bytes = rng.integers(0, 256, stride * dh, dtype=np.uint8)
                dst = dst_bytes.reshape(dh, stride)
                view = dst[:, :dw * channels].reshape(dh, dw, channels)
                got = np.frombuffer(run(tool, [name, sw, sh, sx, sy, w, rows, dw, dh, dx, dy],
                                        src.tobytes() + dst_bytes.tobytes()), np.uint8).reshape(dh, stride)
                want = dst.copy()
                want[:, :dw * channels] = blend(src, sx, sy, w, rows, view, dx, dy, channels).reshape(dh, dw * channels)
                if not np.array_equal(got, want):
                    bad = np.argwhere(got != want)[0]
                    print(f"{name} {kind} {sw}x{sh} over {dw}x{dh}: first difference at {tuple(bad)}: "
                          f"ours {got[tuple(bad)]}, numpy {want[tuple(bad)]}")
                    failures += 1
    print("scalers and blends agree with numpy" if failures == 0 else f"{failures} differences")
    return 0 if failures == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
