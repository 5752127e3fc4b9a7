#!/usr/bin/env python3
"""The GPU kernels on PoCL through vppcli against numpy evaluations of their formulas: the
conversions into planar RGB (I420, NV12, NV21 with the 2x bilinear chroma of centred samples,
YUYV with horizontal interpolation; clamped borders, the coefficients, + 0.5, saturation)
within 1, their rotations against numpy.rot90 of rotation 0 exactly, and the background
kernels' four modes on random frames (alpha within 1, colours within 1).
Usage: rhq_numpy.py VPPCLI"""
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

VPPCLI = sys.argv[1]
W, H = 136, 74  # neither a whole number of work-groups
failures = []


def run(args):
    done = subprocess.run([VPPCLI, "gpu"] + args, capture_output=True, text=True)
    if done.returncode == 3:
        print("skipped: " + done.stderr.strip())
        sys.exit(77)
    if done.returncode != 0:
        sys.exit(f"vppcli gpu {' '.join(args)}: exit {done.returncode}: {done.stderr}")


def check(name, got, want, tolerance):
    worst = int(np.abs(got.astype(np.int64) - want.astype(np.int64)).max())
    if worst > tolerance:
        failures.append(f"{name}: off by {worst}")
    print(f"{name}: worst difference {worst} (allowed {tolerance})")


def sat(v):
    return np.clip(np.trunc(v + 0.5), 0, 255).astype(np.int64)


def upsample420(c):
    """Each output sample: 9/16 of the nearest chroma sample, 3/16 of its neighbours towards
    the pixel across and down, 1/16 of the diagonal one, + 8, truncated; borders clamped."""
    h, w = c.shape
    c = c.astype(np.int64)
    ys, xs = np.arange(2 * h), np.arange(2 * w)
    cy, cx = ys // 2, xs // 2
    ny = np.clip(np.where(ys % 2 == 1, cy + 1, cy - 1), 0, h - 1)
    nx = np.clip(np.where(xs % 2 == 1, cx + 1, cx - 1), 0, w - 1)
    return (9 * c[np.ix_(cy, cx)] + 3 * c[np.ix_(cy, nx)] + 3 * c[np.ix_(ny, cx)] + c[np.ix_(ny, nx)] + 8) // 16


def upsample422(c):
    h, w = c.shape
    c = c.astype(np.int64)
    xs = np.arange(2 * w)
    cx = xs // 2
    nx = np.clip(np.where(xs % 2 == 1, cx + 1, cx - 1), 0, w - 1)
    return (3 * c[:, cx] + c[:, nx] + 2) // 4


def convert_model(fmt, raw):
    if fmt == "YUYV":
        px = raw.reshape(H, W // 2, 4)
        y = px[:, :, [0, 2]].reshape(H, W).astype(np.float64)
        u, v = upsample422(px[:, :, 1]) - 128.0, upsample422(px[:, :, 3]) - 128.0
        return sat(y + 1.4 * v), sat(y - 0.343 * u - 0.711 * v), sat(y + 1.765 * u)
    y = raw[:W * H].reshape(H, W).astype(np.float64)
    rest = raw[W * H:]
    if fmt == "I420":
        u, v = rest[:W * H // 4].reshape(H // 2, W // 2), rest[W * H // 4:].reshape(H // 2, W // 2)
    else:
        pairs = rest.reshape(H // 2, W // 2, 2)
        u, v = (pairs[:, :, 0], pairs[:, :, 1]) if fmt == "NV12" else (pairs[:, :, 1], pairs[:, :, 0])
    u, v = upsample420(u) - 128.0, upsample420(v) - 128.0
    return sat(y + 1.3984375 * v), sat(y - 0.34375 * u - 0.7109375 * v), sat(y + 1.7734375 * u)


def hue(r, g, b):
    mx, mn = np.maximum(np.maximum(r, g), b), np.minimum(np.minimum(r, g), b)
    span = np.where(mx == mn, 1, mx - mn).astype(np.float64)
    h = np.where(r == mx, 60.0 * (g - b) / span + 60.0,
                 np.where(g == mx, 60.0 * (b - r) / span + 180.0, 60.0 * (r - g) / span + 300.0))
    return np.where(mx == mn, 60.0, h)


def matte_model(mode, p, src, table):
    r, g, b = (src[k].astype(np.int64) for k in range(3))
    dr, dg, db = r - int(p[6]), g - int(p[7]), b - int(p[8])
    if mode == 0:
        l = ((dr + dg + db + 2) >> 2).astype(np.float64)
        ca, cb, cc = (2 * dr - dg - db + 2) >> 2, (2 * dg - dr - db + 2) >> 2, (2 * db - dr - dg + 2) >> 2
        d = np.floor(np.sqrt(np.minimum(ca * ca + cb * cb + cc * cc, 65535)) + 0.5)
        fg = (l < p[4]) | (l > p[5]) | (d > p[3])
        bgd = (d <= p[2]) | ((p[0] <= l) & (l <= p[1]))
        below = l < p[0]
        m = np.where(below, p[0] - l, l - p[1])
        w = np.where(below, p[0] - p[4], p[5] - p[1])
        soft = np.trunc(255.0 * (d - p[2]) * m / (w * np.clip(p[3] - p[2], 0, 255)))
        return np.where(fg, 255, np.where(bgd, 0, np.clip(soft, 0, 255))).astype(np.int64)
    hh = np.minimum(np.trunc(hue(dr, dg, db) + 0.5), 360).astype(np.int64)
    n = np.sqrt((dr * dr + dg * dg + db * db).astype(np.float64))
    length = np.floor(n + 0.5)
    s = dr + dg + db
    q = np.clip(1.0 - np.abs(s) / np.where(n != 0, n * np.sqrt(3.0), 1.0), 0, 1)
    angle = np.floor(90.0 * (0.909 * (np.sqrt(q) - q * q) + q * q) + 0.5).astype(np.int64)
    angle = np.where(s < 0, 180 - angle, angle)
    limits = table[hh * 181 + angle]
    lo = (limits & 0xffff).astype(np.int16).astype(np.float64)
    hi = (limits >> 16).astype(np.float64)
    mid = np.trunc((length - lo) * 255.0 / np.where(hi > lo, hi - lo, 1) + 0.5)
    return np.where(length <= lo, 0, np.where(length >= hi, 255, mid)).astype(np.int64)


def s16(word, high=False):
    """The signed 16-bit half of a 32-bit word."""
    v = (int(word) >> 16 if high else int(word)) & 0xffff
    return v - 65536 if v >= 32768 else v


def spill_model(key, r, g, b):
    h = hue(r, g, b)
    h = np.where(h > 359, h - 360, h)
    hh = np.trunc(h + 0.5).astype(np.int64)
    a, bb, c = (2 * r - g - b) >> 2, (2 * g - r - b) >> 2, (2 * b - r - g) >> 2
    q = a * a + bb * bb + c * c
    diff = ((hh - s16(key[0])) + 32768) % 65536 - 32768
    dist = np.where(np.abs(diff) > 180, 360 - np.abs(diff), np.abs(diff))
    side1 = ((diff >= -180) & (diff <= -1)) | (diff > 180)
    half = np.int64(key[1])
    limit = np.where(side1, half >> 16, s16(half))
    apply = (dist < limit) & (q > key[6])
    c0, c1, c2 = s16(key[2]), s16(key[2], True), s16(key[3])
    d0, d1, d2, d3 = s16(key[4]), s16(key[4], True), s16(key[5]), s16(key[5], True)
    P, Q = np.where(side1, d3, d1), np.where(side1, d2, d0)
    den = P * c0 - Q * c1
    total = r + g + b
    grey = (total * 85 + total // 2) >> 8
    num = P * (r - grey) - Q * (g - grey)
    safe = np.where(den == 0, 1, den)
    k = np.trunc((num * 1024 + (den >> 1)) / safe).astype(np.int64)  # C division truncates
    k = (k + 32768) % 65536 - 32768
    apply &= den != 0
    out = [np.clip(ch - ((k * cf) >> 10), 0, 255) for ch, cf in ((r, c0), (g, c1), (b, c2))]
    return [np.where(apply, o, ch) for o, ch in zip(out, (r, g, b))]


def composite_model(src, bgd, alpha, key):
    aw = (W + 15) // 16 * 16
    a5 = alpha.reshape(-1, aw + 32).astype(np.int64)
    wt = np.array([1, 2, 2, 2, 1])
    acc = np.zeros((H, W), np.int64)
    for j in range(5):
        for i in range(5):
            acc += wt[i] * wt[j] * a5[4 + j - 2:4 + j - 2 + H, 16 + i - 2:16 + i - 2 + W]
    a = (acc + 32) // 64
    f = [src[k].astype(np.int64) for k in range(3)]
    if key is not None:
        f = spill_model(key, *f)
    c = [(f[k] * a + 128 + bgd[k].astype(np.int64) * (255 - a)) >> 8 for k in range(3)]
    y = np.clip((77 * c[0] + 150 * c[1] + 29 * c[2] + 128) >> 8, 0, 255)
    s = [ch.reshape(H // 2, 2, W // 2, 2).sum(axis=(1, 3)) for ch in c]
    u = np.clip(((-43 * s[0] - 85 * s[1] + 128 * s[2] + 512) >> 10) + 128, 0, 255)
    v = np.clip(((128 * s[0] - 107 * s[1] - 21 * s[2] + 512) >> 10) + 128, 0, 255)
    return np.concatenate([y.ravel(), u.ravel(), v.ravel()])


def main():
    rng = np.random.default_rng(191)
    with tempfile.TemporaryDirectory() as tmp:
        path = lambda name: os.path.join(tmp, name)
        sizes = {"I420": W * H * 3 // 2, "NV12": W * H * 3 // 2, "NV21": W * H * 3 // 2, "YUYV": W * H * 2}
        for fmt, size in sizes.items():
            raw = rng.integers(0, 256, size, dtype=np.uint8)
            raw.tofile(path("in"))
            run(["convert", fmt, f"{W}x{H}", "0", path("in"), path("out")])
            upright = np.fromfile(path("out"), np.uint8).reshape(3, H, W)
            check(f"{fmt} rotation 0", upright, np.stack(convert_model(fmt, raw)), 1)
            for rotation in (1, 2, 3):
                run(["convert", fmt, f"{W}x{H}", str(rotation), path("in"), path("out")])
                turned = np.fromfile(path("out"), np.uint8)
                want = np.stack([np.rot90(upright[k], -rotation) for k in range(3)])
                check(f"{fmt} rotation {rotation}", turned.reshape(want.shape), want, 0)

        aw, ah = (W + 15) // 16 * 16, (H + 15) // 16 * 16
        src = rng.integers(0, 256, (3, H, W), dtype=np.uint8)
        bgd = rng.integers(0, 256, (3, H, W), dtype=np.uint8)
        src.tofile(path("src"))
        bgd.tofile(path("bgd"))
        lo = rng.integers(0, 200, 361 * 181)
        table = ((lo + 1 + rng.integers(0, 200, 361 * 181)) << 16 | lo).astype(np.int32)
        table.tofile(path("table"))
        params = np.array([-20, 20, 10, 60, -90, 90, 128, 128, 128, 0, 0], np.float32)
        with open(path("params"), "wb") as f:
            f.write(params.tobytes() + bytes(4))  # and the carried integer
        np.zeros((ah + 8) * (aw + 32), np.uint8).tofile(path("blank"))
        for mode in (0, 1):
            run(["bgx", str(mode), f"{W}x{H}", path("params"), path("src"), path("bgd"), path("blank"),
                 path("table"), path("out")])
            got = np.fromfile(path("out"), np.uint8)[:(ah + 8) * (aw + 32)].reshape(ah + 8, aw + 32)
            check(f"matting mode {mode}", got[4:4 + H, 16:16 + W], matte_model(mode, params, src, table), 1)

        alpha = rng.integers(0, 256, (ah + 8) * (aw + 32), dtype=np.uint8)
        alpha.tofile(path("alpha"))
        key = np.array([120, 60 << 16 | 60, (512 << 16) | (0xffff & -256), 0xffff & -256,
                        (256 << 16) | 256, (256 << 16) | 256, 100], np.int64)
        key.astype(np.int32).tofile(path("key"))
        for mode, record, k in ((2, "params", None), (3, "key", key)):
            run(["bgx", str(mode), f"{W}x{H}", path(record), path("src"), path("bgd"), path("alpha"),
                 path("table"), path("out")])
            got = np.fromfile(path("out"), np.uint8)
            check(f"compositing mode {mode}", got, composite_model(src, bgd, alpha, k), 1)
    if failures:
        sys.exit("; ".join(failures))


main()
