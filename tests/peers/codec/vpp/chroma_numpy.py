#!/usr/bin/env python3
"""The chroma up-sampler (method 12, I420 to I444) through vppcli against a numpy model:
the block test, the 3x3 statistics over the edge-padded reduced luma and chroma, the
linear model with its acceptance and range flags, the per-block 2x bilinear fallback
merged where a flag is 0, and the 2x2 repeat of weak blocks. Seeded textured pictures
with strong, partly luma-correlated colour; plain and SIMD kernels. The bytes must be
equal. Usage: chroma_numpy.py VPPCLI"""
import os
import subprocess
import sys
import tempfile

import numpy as np

SKIP = 77


def round_away(x):
    """Nearest integer, an exact half away from zero (x - trunc(x) is exact)."""
    whole = np.trunc(x)
    return (whole + np.sign(x) * (np.abs(x - whole) >= 0.5)).astype(np.int64)


def sums3(p):
    """3x3 sums of every sample of the padded plane's inner part."""
    h, w = p.shape[0] - 2, p.shape[1] - 2
    return sum(p[dy:dy + h, dx:dx + w] for dy in range(3) for dx in range(3))


def double_block(s):
    """The 2x bilinear doubling of one block, its edges taken as picture edges."""
    bh, bw = s.shape
    s = s.astype(np.int64)
    out = np.zeros((2 * bh, 2 * bw), np.int64)
    out[0] = np.repeat(s[0], 2)
    out[-1] = np.repeat(s[-1], 2)
    for r in range(bh - 1):
        a, b = s[r], s[r + 1]
        for row, (near, far) in ((2 * r + 1, (a, b)), (2 * r + 2, (b, a))):
            out[row, 0] = (3 * near[0] + far[0] + 2) >> 2
            out[row, -1] = (3 * near[-1] + far[-1] + 2) >> 2
            # columns 2k + 1 lean to k, 2k + 2 to k + 1
            out[row, 1:-1:2] = (9 * near[:-1] + 3 * near[1:] + 3 * far[:-1] + far[1:] + 8) >> 4
            out[row, 2:-1:2] = (9 * near[1:] + 3 * near[:-1] + 3 * far[1:] + far[:-1] + 8) >> 4
    return out


def model(y, u, v):
    h, w = y.shape
    cw, ch = w // 2, h // 2
    y = y.astype(np.int64)
    yy = y[:2 * ch, :2 * cw]
    red = (yy[0::2, 0::2] + yy[0::2, 1::2] + yy[1::2, 0::2] + yy[1::2, 1::2] + 2) >> 2
    pl = np.pad(red, 1, mode="edge")
    s_y, s_yy = sums3(pl), sums3(pl * pl)
    vy = 9 * s_yy - s_y * s_y
    outs = []
    for c in (u, v):
        c = c[:ch, :cw].astype(np.int64)
        pc = np.pad(c, 1, mode="edge")
        s_c, s_cc, s_yc = sums3(pc), sums3(pc * pc), sums3(pl * pc)
        t = 9 * s_yc - s_y * s_c
        alpha = t / (vy + 105.3405)
        a = round_away(alpha * 512)
        b = round_away((s_c - s_y * alpha) / 9 * 512)
        full_a = np.repeat(np.repeat(a, 2, 0), 2, 1)
        full_b = np.repeat(np.repeat(b, 2, 0), 2, 1)
        p = (full_a * yy + full_b + 256) >> 9
        outside = ((p < 0) | (p > 255)).reshape(ch, 2, cw, 2).any(axis=(1, 3))
        vc = 9 * s_cc - s_c * s_c
        accepted = (vy > 5625) | (a * t == 0) | (192 * vc + 20225 < a * t)
        keep = accepted & ~outside
        pred = np.clip(p, 0, 255)
        out = np.zeros((2 * ch, 2 * cw), np.int64)
        for by in range(0, ch, 8):
            for bx in range(0, cw, 8):
                blk = c[by:by + 8, bx:bx + 8]
                rows, cols = slice(2 * by, 2 * by + 2 * blk.shape[0]), slice(2 * bx, 2 * bx + 2 * blk.shape[1])
                hi, lo = blk.max(), blk.min()
                if not (hi - lo > 4 and (hi > 160 or lo < 96)):
                    out[rows, cols] = np.repeat(np.repeat(blk, 2, 0), 2, 1)
                    continue
                out[rows, cols] = pred[rows, cols]
                if accepted[by:by + 8, bx:bx + 8].all():
                    continue
                k = np.repeat(np.repeat(keep[by:by + 8, bx:bx + 8], 2, 0), 2, 1)
                out[rows, cols] = np.where(k, pred[rows, cols], double_block(blk))
        full = np.zeros((h, w), np.int64)
        full[:2 * ch, :2 * cw] = out
        outs.append(full)
    return [y] + outs


def picture(w, h, seed):
    rng = np.random.default_rng(seed)
    yy, xx = np.mgrid[0:h, 0:w]
    y = ((xx * 5 + yy * 3) % 160 + 40 + rng.integers(0, 30, (h, w))).astype(np.uint8)
    red = y[0::2, 0::2][:h // 2, :w // 2].astype(np.int64)
    cy, cx = np.mgrid[0:h // 2, 0:w // 2]
    # Stripes of colour that follows the luma, of noise, of weak colour, of flat colour.
    kind = (cx // 11 + cy // 7) % 4
    u = np.select([kind == 0, kind == 1, kind == 2], [red // 2 + 20, rng.integers(0, 256, red.shape),
                                                     128 + rng.integers(-20, 20, red.shape)], 200)
    v = np.select([kind == 0, kind == 1, kind == 2], [250 - red, rng.integers(0, 256, red.shape),
                                                     100 + rng.integers(0, 3, red.shape)], 30 + red % 7)
    return y, u.astype(np.uint8), v.astype(np.uint8)


def run(vppcli, w, h, seed, flags):
    y, u, v = picture(w, h, seed)
    with tempfile.TemporaryDirectory() as tmp:
        src, dst = os.path.join(tmp, "in"), os.path.join(tmp, "out")
        np.concatenate([y.reshape(-1), u.reshape(-1), v.reshape(-1)]).tofile(src)
        # Rated as a 4-core 3 GHz machine: the method refuses processors it rates slow.
        args = [vppcli, "12", src, f"{w}x{h}", "I420", dst, f"{w}x{h}", "I444", "--cpu", "4,3.0"]
        if flags is not None:
            args += ["--flags", str(flags)]
        done = subprocess.run(args, capture_output=True, text=True)
        if "0xfecbffff" in done.stdout:
            return None  # no SSE2 and SSE4.2 here: rated too slow whatever the clock
        if done.returncode != 0:
            print(f"FAIL {w}x{h}: vppcli {done.stdout.strip()} {done.stderr.strip()}")
            return False
        got = np.fromfile(dst, np.uint8).reshape(3, h, w)
    want = np.stack(model(y, u, v)).astype(np.uint8)
    if not np.array_equal(got, want):
        bad = np.argwhere(got != want)
        print(f"FAIL {w}x{h} flags {flags}: {len(bad)} samples differ, first (plane, y, x) {bad[:5].tolist()}")
        return False
    print(f"ok {w}x{h} flags {flags}")
    return True


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    cases = [(64, 48), (70, 38), (16, 8), (30, 22), (704, 400)]  # partial blocks; the last in slices
    results = [run(sys.argv[1], w, h, seed, flags) for seed, (w, h) in enumerate(cases) for flags in (0, None)]
    if None in results:
        print("SKIP: this processor lacks SSE2 or SSE4.2, which the chroma up-sampler requires")
        return SKIP
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
