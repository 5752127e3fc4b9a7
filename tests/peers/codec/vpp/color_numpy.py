#!/usr/bin/env python3
"""The colour-space converter (method 1) through vppcli against a numpy model of its BT.601
fixed-point formulas, in both ranges, for every RGB format into and out of I420, planar RGB,
the 32-bit formats into I444 and xYUV, I444 and NV12/NV21 out, and the YUV rearrangements.
Seeded random pictures with saturated blocks; the bytes must be equal.
Usage: color_numpy.py VPPCLI"""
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

W, H = 16, 8
# name: (bytes per pixel, byte order or 16-bit fields as (component, shift, bits))
BYTES = {"BGR888": "BGR", "BGRA": "BGRA", "ARGB": "ARGB", "RGB888": "RGB", "RGBA": "RGBA", "ABGR": "ABGR"}
WORDS = {"BGR565": [("B", 0, 5), ("G", 5, 6), ("R", 11, 5)], "BGR555": [("B", 0, 5), ("G", 5, 5), ("R", 10, 5)],
         "BGR444": [("B", 0, 4), ("G", 4, 4), ("R", 8, 4)], "RGB565": [("R", 0, 5), ("G", 5, 6), ("B", 11, 5)],
         "RGB555": [("R", 0, 5), ("G", 5, 5), ("B", 10, 5)],
         "RGBA4444": [("R", 0, 4), ("G", 4, 4), ("B", 8, 4), ("A", 12, 4)]}
I64 = np.int64


def rgb_of(fmt, raw):
    """R, G, B (scaled to 8 bits by shifts) and alpha of a packed picture."""
    if fmt in BYTES:
        px = raw.reshape(H, W, len(BYTES[fmt])).astype(I64)
        get = {c: px[:, :, i] for i, c in enumerate(BYTES[fmt])}
        return get["R"], get["G"], get["B"], get.get("A", np.zeros((H, W), I64))
    w = raw.reshape(H, W, 2).astype(I64)
    word = w[:, :, 0] | (w[:, :, 1] << 8)
    get = {c: ((word >> s) & ((1 << b) - 1)) << (8 - b) for c, s, b in WORDS[fmt]}
    return get["R"], get["G"], get["B"], get.get("A", np.zeros((H, W), I64))


def write_rgb(fmt, r, g, b):
    if fmt in BYTES:
        out = np.zeros((H, W, len(BYTES[fmt])), I64)
        for i, c in enumerate(BYTES[fmt]):
            out[:, :, i] = {"R": r, "G": g, "B": b}.get(c, 0)
        return out.astype(np.uint8).ravel()
    word = np.zeros((H, W), I64)
    for c, s, bits in WORDS[fmt]:
        if c != "A":
            word |= ({"R": r, "G": g, "B": b}[c] >> (8 - bits)) << s
    return np.stack([word & 255, word >> 8], axis=2).astype(np.uint8).ravel()


def luma(r, g, b, rng):
    return ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16 if rng == 0 else (77 * r + 150 * g + 29 * b + 128) >> 8


def chroma(sr, sg, sb, rng, shift, floor_zero=False):
    rnd = 1 << (shift - 1)
    if rng == 0:
        return (((112 * sb - 74 * sg - 38 * sr + rnd) >> shift) + 128, ((112 * sr - 94 * sg - 18 * sb + rnd) >> shift) + 128)
    out = []
    for t in ((128 * sb - 85 * sg - 43 * sr + rnd) >> shift, (128 * sr - 107 * sg - 21 * sb + rnd) >> shift):
        v = np.where(t > 127, 255, t + 128)
        if floor_zero:
            v = np.where(t < -128, 0, v)
        out.append(v)
    return tuple(out)


def block_sums(x):
    return x[0::2, 0::2] + x[0::2, 1::2] + x[1::2, 0::2] + x[1::2, 1::2]


def to_rgb(y, u, v, rng):
    d, e = u - 128, v - 128
    c = 149 * (y - 16) if rng == 0 else 128 * y
    kr, kgv, kgu, kb = (204, 104, 50, 258) if rng == 0 else (179, 91, 44, 227)
    clip = lambda t: np.clip(t, 0, 255)
    return clip((c + kr * e + 64) >> 7), clip((c - kgv * e - kgu * d + 64) >> 7), clip((c + kb * d + 64) >> 7)


def up(c):
    return np.repeat(np.repeat(c, 2, axis=0), 2, axis=1)


def split_i420(raw):
    n, q = W * H, (W // 2) * (H // 2)
    return (raw[:n].reshape(H, W).astype(I64), raw[n:n + q].reshape(H // 2, W // 2).astype(I64),
            raw[n + q:].reshape(H // 2, W // 2).astype(I64))


def cat(*planes):
    return np.concatenate([np.asarray(p).astype(np.uint8).ravel() for p in planes])


def model(src_fmt, dst_fmt, raw, rng):
    if src_fmt in BYTES or src_fmt in WORDS or src_fmt == "RGB_PLANAR":
        if src_fmt == "RGB_PLANAR":
            r, g, b = (raw[i * W * H:(i + 1) * W * H].reshape(H, W).astype(I64) for i in range(3))
            a = np.zeros((H, W), I64)
        else:
            r, g, b, a = rgb_of(src_fmt, raw)
        y = luma(r, g, b, rng)
        if dst_fmt == "I420":
            return cat(y, *chroma(block_sums(r), block_sums(g), block_sums(b), rng, 10))
        if dst_fmt == "xYUV":
            return cat(a, y, *chroma(block_sums(r), block_sums(g), block_sums(b), rng, 10, True))
        if dst_fmt == "I444":
            return cat(y, *chroma(r, g, b, rng, 8))
        if dst_fmt == "RGB_PLANAR":
            return cat(r, g, b)
    if src_fmt == "I420":
        y, u, v = split_i420(raw)
        if dst_fmt == "RGB_PLANAR":
            return cat(*to_rgb(y, up(u), up(v), rng))
        return write_rgb(dst_fmt, *to_rgb(y, up(u), up(v), rng))
    if src_fmt == "I444":
        y, u, v = (raw[i * W * H:(i + 1) * W * H].reshape(H, W).astype(I64) for i in range(3))
        return write_rgb(dst_fmt, *to_rgb(y, u, v, rng))
    if src_fmt in ("NV12", "NV21"):
        y = raw[:W * H].reshape(H, W).astype(I64)
        pairs = raw[W * H:].reshape(H // 2, W // 2, 2).astype(I64)
        u, v = (pairs[:, :, 0], pairs[:, :, 1]) if src_fmt == "NV12" else (pairs[:, :, 1], pairs[:, :, 0])
        return cat(*to_rgb(y, up(u), up(v), rng))
    raise ValueError(src_fmt)


def run(vppcli, src_fmt, dst_fmt, rng, seed):
    gen = np.random.default_rng(seed)
    planes = {"RGB_PLANAR": 3 * W * H, "I420": W * H * 3 // 2, "I444": 3 * W * H, "NV12": W * H * 3 // 2,
              "NV21": W * H * 3 // 2}
    size = planes.get(src_fmt) or W * H * (len(BYTES[src_fmt]) if src_fmt in BYTES else 2)
    raw = gen.integers(0, 256, size, dtype=np.uint8)
    raw[:size // 8] = 255  # a saturated stretch: the clipping and the full-range chroma cap
    with tempfile.TemporaryDirectory() as tmp:
        a, b = os.path.join(tmp, "in"), os.path.join(tmp, "out")
        raw.tofile(a)
        subprocess.run([vppcli, "1", a, f"{W}x{H}", src_fmt, b, f"{W}x{H}", dst_fmt, "--param", f"0={rng}"],
                       check=True, capture_output=True)
        got = np.fromfile(b, np.uint8)
    want = model(src_fmt, dst_fmt, raw, rng)
    if not np.array_equal(got, want):
        bad = np.flatnonzero(got != want) if got.shape == want.shape else ["size"]
        print(f"{src_fmt} -> {dst_fmt} range {rng}: differ at {bad[:6]}")
        return False
    return True


def main():
    vppcli = sys.argv[1]
    rgb = list(BYTES) + list(WORDS)
    cases = [(f, "I420") for f in rgb + ["RGB_PLANAR"]]
    cases += [(f, t) for f in ("BGRA", "ARGB", "RGBA", "ABGR") for t in ("I444", "xYUV")]
    cases += [("I420", f) for f in rgb + ["RGB_PLANAR"]]
    cases += [("I444", f) for f in rgb]
    cases += [("NV12", "RGB_PLANAR"), ("NV21", "RGB_PLANAR")]
    cases += [(f, "RGB_PLANAR") for f in ("BGR888", "RGB888", "RGBA", "BGRA")]
    ok = True
    for seed, (src, dst) in enumerate(cases):
        for rng in (0, 1):
            ok &= run(vppcli, src, dst, rng, seed)
    print("equal" if ok else "different")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
