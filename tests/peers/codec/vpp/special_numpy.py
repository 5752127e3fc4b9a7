#!/usr/bin/env python3
"""The special method's steps through vppcli against numpy models: the rectangle fitted into
a picture, the small-input rule, the top level of a histogram, the geometry of the
aspect-keeping scale, the three-picture blend, and the block statistics of the refinement
(per-class rounded means of the block differences between input and base, the background's
top levels) on random scenes whose block map marks whole 16-sample blocks. Every value must
be equal.
Usage: special_numpy.py VPPCLI"""
import os
import subprocess
import sys
import tempfile

import numpy as np


def run(cli, args, files=None, out_size=None):
    with tempfile.TemporaryDirectory() as tmp:
        paths = {}
        for name, data in (files or {}).items():
            paths[name] = os.path.join(tmp, name)
            with open(paths[name], "wb") as f:
                f.write(data)
        paths["OUT"] = os.path.join(tmp, "OUT")
        p = subprocess.run([cli, "special"] + [paths.get(a, a) for a in args], capture_output=True, text=True)
        if p.returncode not in (0, 1):
            raise RuntimeError(p.stderr)
        out = None
        if out_size is not None:
            out = np.fromfile(paths["OUT"], np.uint8)
            assert out.size == out_size, (args, out.size, out_size)
        return p.stdout, out


# ---- models

def fit(pw, ph, x, y, w, h):
    if w > 4096 or h > 2196:
        return None
    if pw < 3 or ph < 3 or w < 2 or h < 2:
        return None
    W, H = pw & ~1, ph & ~1
    x, y = max(x, 0), max(y, 0)
    r = w / h
    nw, nh = w, h
    if W < w:
        nw, nh = W, int(W / r)
    if H < nh:
        nh, nw = H, int(r * H)
    x, y, nw, nh = x & ~1, y & ~1, nw & ~1, nh & ~1
    if W < nw + x:
        x = W - nw
    if H < nh + y:
        y = H - nh
    return x, y, nw, nh


def small(a, b):
    if b <= 960:
        return int(a < b // 3)
    if b <= 1280:
        return int(a < (b & 0xffffffff) >> 1)
    return int(a < 2 * b // 3)


def top_level(hist, n):
    nz = np.nonzero(hist)[0]
    top = int(nz[-1]) if nz.size else 0
    r, total = top, 0
    for i in range(top - 1, -1, -1):
        if hist[i] == 0:
            continue
        total += int(hist[i])
        if hist[i + 1] == 0:
            r = i
        if 128 * total > n:
            break
    return r


def letterbox_region(a, b, W, H):
    """The region an a × b plane takes in W × H, or None for a plain scale."""
    if H * a < b * W:
        if b == H:
            return None
        f = H * 65536 // b
    else:
        if a == W:
            return None
        f = W * 65536 // a
    if f == 65536:
        return None
    w = (((f * a + 32768) >> 16) + 1) & ~1
    h = (((f * b + 32768) >> 16) + 1) & ~1
    return (W - w) // 2, (H - h) // 2, w, h


def blend(fg, a, bg):
    return ((fg.astype(np.int64) * a + bg.astype(np.int64) * (255 - a) + 128) >> 8).astype(np.uint8)


def block_stats(y, u, v, flat, empty):
    """Means per class and the background's top levels over 16 × 16 blocks against a flat base."""
    h, w = y.shape
    c16, r16 = (w + 15) // 16, (h + 15) // 16
    g = 1 if c16 <= 40 else 2
    sums = np.zeros((2, 3), np.int64)
    counts = [0, 0]
    hist = np.zeros((3, 256), np.int64)
    for r in range(0, r16, g):
        for c in range(0, c16, g):
            bw, bh = min(16, w - 16 * c), min(16, h - 16 * r)
            d = []
            for p, plane in enumerate((y, u, v)):
                s = 1 if p == 0 else 2
                pw, ph = bw // s, bh // s
                blk = plane[16 * r // s:16 * r // s + ph, 16 * c // s:16 * c // s + pw].astype(np.int64)
                n = pw * ph
                d.append((abs(int(blk.sum()) - flat[p] * n) + n // 2) // n if n else 0)
            if bw < 2 or bh < 2:
                d[1] = d[2] = d[0]
            cls = int(empty[r, c])
            counts[cls] += 1
            for p in range(3):
                sums[cls, p] += d[p]
                if cls:
                    hist[p, min(d[p], 255)] += 1
    means = [[(int(sums[k, p]) + counts[k] // 2) // counts[k] if counts[k] else 0 for p in range(3)]
             for k in range(2)]
    tops = [top_level(hist[p], c16 * r16) if counts[1] else 0 for p in range(3)]
    return means, tops


def serpentine(grid):
    """A row-major grid as its bytes column by column, down the even columns, up the odd ones."""
    cols = [grid[:, c] if c % 2 == 0 else grid[::-1, c] for c in range(grid.shape[1])]
    return np.concatenate(cols).astype(np.uint8).tobytes()


def main():
    cli = sys.argv[1]
    rng = np.random.default_rng(26)
    failures = []

    cases = [(1281, 721, 0, 0, 1920, 1080), (1281, 721, 100, 50, 640, 360), (1281, 721, 1000, 600, 640, 360),
             (1281, 721, 0, 0, 4097, 10), (1281, 721, 0, 0, 640, 2196), (1281, 721, 0, 0, 640, 2197)]
    for _ in range(200):
        cases.append((int(rng.integers(1, 4000)), int(rng.integers(1, 2400)), int(rng.integers(-50, 3000)),
                      int(rng.integers(-50, 2000)), int(rng.integers(1, 4200)), int(rng.integers(1, 2300))))
    for pw, ph, x, y, w, h in cases:
        text, _ = run(cli, ["fit", str(pw), str(ph), f"{x},{y},{w},{h}"])
        want = fit(pw, ph, x, y, w, h)
        ok = "code 0x00000000" in text
        if ok != (want is not None) or (ok and f"rect {' '.join(map(str, want))}\n" not in text):
            failures.append(f"fit {pw}x{ph} {x},{y},{w},{h}: {text.strip()} model {want}")

    for b in (960, 961, 1280, 1281, 1920, 2, 3):
        for a in sorted({0, 1, b // 3 - 1, b // 3, b // 3 + 1, b // 2 - 1, b // 2, 2 * b // 3 - 1, 2 * b // 3, b}):
            text, _ = run(cli, ["small", str(a), str(b)])
            if f"small {small(a, b)}" not in text:
                failures.append(f"small {a} {b}: {text.strip()}")

    hists = [np.zeros(256, np.int64) for _ in range(3)]
    hists[0][10], hists[0][200] = 100, 1
    hists[1][[3, 4, 5, 90, 91, 250]] = [7, 1, 1, 2, 2, 1]
    hists[2][:] = rng.integers(0, 3, 256) * rng.integers(0, 2, 256)
    for hist in hists:
        for n in (1, 100, 1000, 100000):
            text, _ = run(cli, ["toplevel", str(n), "IN"], {"IN": hist.astype("<i4").tobytes()})
            if f"level {top_level(hist, n)}" not in text:
                failures.append(f"toplevel n {n}: {text.strip()} model {top_level(hist, n)}")

    for a, b, W, H in ((640, 480, 1280, 720), (64, 64, 96, 48), (100, 30, 64, 64), (38, 52, 80, 60),
                       (320, 180, 1280, 720)):
        text, out = run(cli, ["letterbox", "IN", f"{a}x{b}", "OUT", f"{W}x{H}"],
                        {"IN": np.full(a * b, 200, np.uint8).tobytes()}, W * H)
        out = out.reshape(H, W)
        region = letterbox_region(a, b, W, H)
        want = np.full((H, W), 200, np.uint8)
        if region is not None:
            x, y, w, h = region
            want[:] = 0
            want[y:y + h, x:x + w] = 200
        if "code 0x00000000" not in text or not np.array_equal(out, want):
            failures.append(f"letterbox {a}x{b} into {W}x{H}: {text.strip()} region {region}")

    for w, h in ((2, 2), (34, 10), (64, 36)):
        fg, bg = (rng.integers(0, 256, w * h * 3 // 2, np.uint8) for _ in range(2))
        alpha = rng.integers(0, 256, (h, w)).astype(np.uint8)
        alpha[0, 0], alpha[-1, -1] = 0, 255
        text, out = run(cli, ["blend", "IN", f"{w}x{h}", "OUT"],
                        {"IN": fg.tobytes() + alpha.tobytes() + bg.tobytes()}, w * h * 3 // 2)
        a = alpha.astype(np.int64)
        ca = (a[0::2, 0::2] + a[0::2, 1::2] + a[1::2, 0::2] + a[1::2, 1::2] + 2) >> 2
        luma = w * h
        want = np.concatenate([blend(fg[:luma].reshape(h, w), a, bg[:luma].reshape(h, w)).ravel(),
                               blend(fg[luma:luma * 5 // 4].reshape(h // 2, w // 2), ca,
                                     bg[luma:luma * 5 // 4].reshape(h // 2, w // 2)).ravel(),
                               blend(fg[luma * 5 // 4:].reshape(h // 2, w // 2), ca,
                                     bg[luma * 5 // 4:].reshape(h // 2, w // 2)).ravel()])
        if "code 0x00000000" not in text or not np.array_equal(out, want):
            failures.append(f"blend {w}x{h}: {text.strip()}")

    # Small inputs against rectangles whose blocks are 16 input samples: 6 × 4 blocks (every
    # block visited) and 44 × 4 (every second one).
    for w, h, rw, rh, s, seed in ((96, 64, 300, 200, 50, 1), (704, 64, 1408, 128, 32, 2)):
        r = np.random.default_rng(seed)
        flat = (40, 100, 160)
        base = np.concatenate([np.full(rw * rh, flat[0]), np.full(rw * rh // 4, flat[1]),
                               np.full(rw * rh // 4, flat[2])]).astype(np.uint8)
        y = np.clip(flat[0] + r.integers(-30, 200, (h, w)), 0, 255).astype(np.uint8)
        u = np.clip(flat[1] + r.integers(-20, 60, (h // 2, w // 2)), 0, 255).astype(np.uint8)
        v = np.clip(flat[2] + r.integers(-20, 60, (h // 2, w // 2)), 0, 255).astype(np.uint8)
        grid = np.where(r.integers(0, 3, (h // 16, w // 16)) == 0, 0, 2).astype(np.uint8)
        grid[:, 0] = 0
        text, _ = run(cli, ["refine", "IN", f"{w}x{h}", "BASE", f"{rw}x{rh}", "MAP", f"{w // 16}x{h // 16}", str(s),
                            f"0,0,{rw},{rh}", "OUT"],
                      {"IN": y.tobytes() + u.tobytes() + v.tobytes(), "BASE": base.tobytes(),
                       "MAP": serpentine(grid)}, w * h)
        means, tops = block_stats(y, u, v, flat, grid == 0)
        want = (f"small 1 means {' '.join(map(str, means[0] + means[1]))} top {' '.join(map(str, tops))}")
        if "code 0x00000000" not in text or want not in text:
            failures.append(f"refine {w}x{h}: {text.strip()} model {want}")
        print(f"refine {w}x{h}: {text.splitlines()[0]}")

    for f in failures:
        print("FAIL", f)
    print(f"{len(cases)} fits, letterbox, blends and block statistics checked")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
