#!/usr/bin/env python3
"""Face beautification (method 15) through vppcli beside OpenCV.

Kernels, plain and SIMD members, on seeded random, flat and extreme planes of odd sizes:
- krv_fb_integral equals cv2.integral and cv2.integral's squared sums (without its zero row
  and column) exactly;
- krv_fb_box_stats: cv2.boxFilter and cv2.sqrBoxFilter with normalize=False give the 3 x 3
  window sums S and Q; the mean is S / 9 and the variance (9 Q - S^2) / 81, truncated by the
  plain member and rounded by the SIMD members, exactly;
- krv_fb_down2 equals cv2.resize(INTER_AREA) at 2:1 exactly.
Method 15 over a three-frame clip: the default mode keeps the outermost rows and columns and
the chroma; the strength mode (--paramf 0=0.5) leaves a flat grey clip as it is.
Usage: fb_opencv.py VPPCLI"""
import os
import subprocess
import sys
import tempfile

import cv2
import numpy as np


def plane(rng, w, h, kind):
    if kind == "flat":
        return np.full((h, w), rng.integers(0, 256), np.uint8)
    if kind == "extreme":
        return (rng.integers(0, 2, (h, w)) * 255).astype(np.uint8)
    return rng.integers(0, 256, (h, w)).astype(np.uint8)


def kernel(vppcli, tmp, name, p, flags):
    src, dst = os.path.join(tmp, "in"), os.path.join(tmp, "out")
    p.tofile(src)
    h, w = p.shape
    args = [vppcli, "fb", name, f"{w}x{h}", src, dst]
    if flags is not None:
        args += ["--flags", str(flags)]
    subprocess.run(args, check=True, capture_output=True)
    return np.fromfile(dst, np.uint8)


def check_kernels(vppcli, tmp, seed, flags):
    rng = np.random.default_rng(seed)
    failures = 0
    for kind in ("random", "flat", "extreme"):
        w, h = int(rng.integers(7, 90)) | 1, int(rng.integers(7, 40)) | 1
        p = plane(rng, w, h, kind)
        what = f"{kind} {w}x{h} flags {flags}"

        out = kernel(vppcli, tmp, "integral", p, flags)
        sums = out[:w * h * 4].view("<u4").reshape(h, w)
        squares = out[w * h * 4:].view("<u8").reshape(h, w)
        s, q = cv2.integral2(p, sdepth=cv2.CV_32S, sqdepth=cv2.CV_64F)
        if not (np.array_equal(sums, s[1:, 1:].astype(np.uint32)) and
                np.array_equal(squares, q[1:, 1:].astype(np.uint64))):
            print(f"integral differs from cv2.integral: {what}")
            failures += 1

        out = kernel(vppcli, tmp, "box", p, flags)
        iw, ih = w - 2, h - 2
        mean = out[:iw * ih].reshape(ih, iw).astype(np.int64)
        var = out[iw * ih:].view("<i2").reshape(ih, iw).astype(np.int64)
        f = p.astype(np.float64)
        S = cv2.boxFilter(f, -1, (3, 3), normalize=False)[1:-1, 1:-1].round().astype(np.int64)
        Q = cv2.sqrBoxFilter(f, -1, (3, 3), normalize=False)[1:-1, 1:-1].round().astype(np.int64)
        vn = 9 * Q - S * S
        plain = flags == 0
        want_mean = S // 9 if plain else (2 * S + 9) // 18
        want_var = vn // 81 if plain else (2 * vn + 81) // 162
        if not (np.array_equal(mean, want_mean) and np.array_equal(var, want_var)):
            print(f"box statistics differ from cv2.boxFilter's window sums: {what}")
            failures += 1

        ew, eh = w - 1, h - 1  # even sizes for the 2:1 reduction
        out = kernel(vppcli, tmp, "down2", np.ascontiguousarray(p[:eh, :ew]), flags)
        want = cv2.resize(p[:eh, :ew], (ew // 2, eh // 2), interpolation=cv2.INTER_AREA)
        if not np.array_equal(out.reshape(eh // 2, ew // 2), want):
            print(f"down2 differs from cv2.resize(INTER_AREA): {what}")
            failures += 1
    return failures


def check_method(vppcli, tmp):
    w, h, frames = 320, 180, 3
    rng = np.random.default_rng(15)
    failures = 0
    src, dst = os.path.join(tmp, "clip"), os.path.join(tmp, "clip.out")
    size = w * h * 3 // 2
    # Default mode on a textured clip: edges and chroma pass through, the inside changes.
    clip = rng.integers(60, 200, frames * size).astype(np.uint8)
    clip.tofile(src)
    r = subprocess.run([vppcli, "15", src, f"{w}x{h}", "I420", dst, f"{w}x{h}", "I420",
                        "--frames", str(frames)], capture_output=True, text=True)
    out = np.fromfile(dst, np.uint8)
    if r.returncode != 0 or r.stdout.count("code 0x00000000") != frames or out.size != clip.size:
        print(f"default mode did not run: {r.stdout} {r.stderr}")
        return 1
    for f in range(frames):
        a, b = clip[f * size:(f + 1) * size], out[f * size:(f + 1) * size]
        ya, yb = a[:w * h].reshape(h, w), b[:w * h].reshape(h, w)
        edges = all(np.array_equal(ya[i], yb[i]) for i in (0, -1)) and \
            all(np.array_equal(ya[:, i], yb[:, i]) for i in (0, -1))
        if not edges or not np.array_equal(a[w * h:], b[w * h:]) or np.array_equal(ya, yb):
            print(f"default mode frame {f}: edges or chroma changed, or nothing smoothed")
            failures += 1
    # Strength mode on a flat grey clip: no variance, no detail, no visible brightening.
    grey = np.concatenate([np.full(w * h, 100, np.uint8), rng.integers(0, 256, w * h // 2).astype(np.uint8)])
    np.tile(grey, frames).tofile(src)
    r = subprocess.run([vppcli, "15", src, f"{w}x{h}", "I420", dst, f"{w}x{h}", "I420",
                        "--frames", str(frames), "--paramf", "0=0.5"], capture_output=True, text=True)
    out = np.fromfile(dst, np.uint8)
    if r.returncode != 0 or not np.array_equal(out, np.tile(grey, frames)):
        print(f"strength mode changed a flat grey clip: {r.stdout} {r.stderr}")
        failures += 1
    r = subprocess.run([vppcli, "15", src, f"{w}x{h}", "I420", dst, f"{w}x{h}", "I420",
                        "--paramf", "0=1.5"], capture_output=True, text=True)
    if r.returncode != 1 or "param 0 code 0xfecfffba" not in r.stdout:
        print(f"a strength of 1.5 was not refused: {r.stdout}")
        failures += 1
    return failures


def main():
    vppcli = sys.argv[1]
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        for seed in range(6):
            for flags in (0, None):
                failures += check_kernels(vppcli, tmp, seed, flags)
        failures += check_method(vppcli, tmp)
    print("face beautification beside OpenCV:", "ok" if failures == 0 else f"{failures} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
