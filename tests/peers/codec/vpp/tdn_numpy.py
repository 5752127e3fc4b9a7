#!/usr/bin/env python3
"""Temporal denoising (method 20) through vppcli against a numpy model of the filter: the
block statistics (a 33-entry ring per block, its sliding histogram, mean and median), the
noise level, the switching and the decisions, the 5x5 box filter and the blend. A noisy
static scene 650 pixels wide (so that the blend's last columns are not a whole step) runs
until the filter has blended several pictures, then a scene cut; analysis first, as the
video framework calls it. Decisions and bytes must be equal, with the plain and the SIMD
kernels. Usage: tdn_numpy.py VPPCLI"""
import os
import re
import subprocess
import sys
import tempfile

import numpy as np

W, H = 650, 96
FRAMES = 200
THRESHOLD_OF = np.array([3, 4, 4, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18])
RECIPROCAL = [0, 0, 0, 0] + [65536 // w for w in range(4, 15)]


class Block:
    def __init__(self):
        self.history = [0] * 33
        self.histogram = [0] * 256
        self.histogram[0] = 32
        self.high = 0
        self.sum = 0
        self.mean = 0
        self.median = 0


class Model:
    """One instance on a slow machine (noise threshold 5), one band, region = picture."""

    def __init__(self, w, h):
        self.w, self.h = w, h
        self.bw, self.bh = (w + 15) // 16, (h + 15) // 16
        self.w16, self.h16 = 16 * self.bw, 16 * self.bh
        self.cw, self.ch = self.w16 // 2, self.h16 // 2
        self.s, self.r = self.w16 + 64, self.h16 + 64
        self.n = self.bw * self.bh
        # Frames: luma (R, S) with the picture at (32, 32); chroma (R/2, S/2) at (16, 16).
        self.hist = [self.frame() for _ in range(5)]
        self.smooth = [self.frame() for _ in range(5)]
        self.stats = [[Block() for _ in range(self.n)] for _ in range(3)]
        self.noise = np.zeros((3, self.n), np.int64)
        self.thresh = np.zeros((3, self.n), np.int64)
        self.ring, self.nxt, self.prev = 0, 1, 32
        self.pictures = self.run1 = self.quiet = self.noisy = self.active_pictures = 0
        self.active = False
        self.average = [0, 0, 0]
        self.threshold = 5

    def frame(self):
        return [np.zeros((self.r, self.s), np.int64), np.zeros((self.r // 2, self.s // 2), np.int64),
                np.zeros((self.r // 2, self.s // 2), np.int64)]

    # ---- analysis

    def analyse(self, pic):
        self.hist = [self.hist[4]] + self.hist[:4]
        self.smooth = [self.smooth[4]] + self.smooth[:4]
        pending = False
        if self.active or self.pictures % 5 == 3:
            self.copy(pic)
        if self.active:
            self.active_pictures += 1
            pending = True
            for p in range(3):
                m = 32 if p == 0 else 16
                size = 16 if p == 0 else 8
                shift = 4 if p == 0 else 2
                for i in range(self.n):
                    by, bx = divmod(i, self.bw)
                    y, x = m + size * by, m + size * bx
                    a = self.hist[0][p][y:y + size, x:x + size]
                    b = self.hist[1][p][y:y + size, x:x + size]
                    self.store(p, i, int(np.abs(a - b).sum()) >> shift)
        else:
            self.active_pictures = 0
            if self.pictures % 5 == 4:
                pending = True
                for i in self.sampled():
                    by, bx = divmod(i, self.bw)
                    for p in range(3):
                        if p == 0:
                            x, y, size, shift, m = min(16 * bx, self.w - 17), min(16 * by, self.h - 17), 16, 4, 32
                        else:
                            x, y = min(8 * bx, self.w // 2 - 9), min(8 * by, self.h // 2 - 9)
                            size, shift, m = 8, 2, 16
                        a = pic[p][y:y + size, x:x + size]
                        b = self.hist[1][p][m + y:m + y + size, m + x:m + x + size]
                        self.store(p, i, int(np.abs(a - b).sum()) >> shift)
        if pending:
            self.prev, self.ring = self.ring, (self.ring + 1) % 33
            self.nxt = (self.ring + 1) % 33
        self.noise_level()
        if self.active and self.active_pictures > 27:
            decision = 1
            self.run1 += 1
        else:
            decision = 2
            self.run1 = 0
        self.pictures += 1
        return decision

    def sampled(self):
        return [i for i in range(self.n) if (i // self.bw) % 5 == 0 and i % 7 == 0]

    def copy(self, pic):
        w, h = self.w, self.h
        for p in range(3):
            m = 32 if p == 0 else 16
            n, rows, padded = (w, h, self.w16) if p == 0 else (w // 2, h // 2, self.cw)
            f = self.hist[0][p]
            f[m:m + rows, m:m + n] = pic[p]
            f[m:m + rows, m + n:m + padded + 2] = pic[p][:, -1:]
            f[m:m + rows, m - 2:m] = pic[p][:, :1]
            f[m - 2:m, :] = f[m, :]
            end = m + (self.h16 if p == 0 else self.ch) + 2
            f[m + rows:end, :] = f[m + rows - 1, :]

    def store(self, p, i, value):
        b = self.stats[p][i]
        new = b.history[self.prev] if value == 0 else min(value, 255)
        b.history[self.ring] = new
        old = b.history[self.nxt]
        b.histogram[old] -= 1
        b.histogram[new] += 1
        b.sum += new - old
        b.mean = b.sum >> 5
        # The 17th smallest of the window, recounted whenever it may have moved.
        if np.sign(new - b.median) != np.sign(old - b.median):
            count = 0
            for v in range(256):
                count += b.histogram[v]
                if count > 16:
                    b.median = v
                    break
        b.high += (new >= 240) - (old >= 240)
        if b.high > 2:
            b.mean, b.median = 255, 200
        self.noise[p][i] = b.mean >> 3 if abs(b.mean - b.median) <= 5 else 0

    def noise_level(self):
        if self.active and self.active_pictures > 32:
            blocks, least = range(self.n), self.n >> 3
        else:
            blocks = self.sampled() if self.pictures % 5 == 4 else []
            least = (self.n // 35) >> 3
        for p in range(3):
            values = [int(self.noise[p][i]) for i in blocks if self.noise[p][i] != 0]
            if len(values) > least:
                self.average[p] = sum(values) // len(values)
        level = max(self.average)
        noisy = level >= self.threshold
        if 159 <= self.pictures <= 163:
            self.active = noisy
        if noisy:
            self.noisy, self.quiet = self.noisy + 1, 0
            if self.noisy >= 150:
                self.active = True
        else:
            self.quiet, self.noisy = self.quiet + 1, 0
            if self.quiet >= 150:
                self.active = False

    # ---- filtering

    def process(self, pic):
        if self.pictures >= 32:
            self.thresholds()
        self.box()
        if self.run1 < 5:
            return [x.copy() for x in pic]
        return self.blend()

    def thresholds(self):
        for p in range(3):
            m = self.noise[p].reshape(self.bh, self.bw)
            t = np.zeros_like(m)
            for by in range(self.bh):
                for bx in range(self.bw):
                    edge_row, edge_col = by in (0, self.bh - 1), bx in (0, self.bw - 1)
                    if edge_row and edge_col:
                        v = m[by, bx]
                    elif edge_row:
                        v = (m[by, bx - 1:bx + 2].sum() * 21845) >> 16
                    elif edge_col:
                        v = (m[by - 1:by + 2, bx].sum() * 21845) >> 16
                    else:
                        v = (m[by - 1:by + 2, bx - 1:bx + 2].sum() * 7281) >> 16
                    t[by, bx] = THRESHOLD_OF[min(v, 12)]
            self.thresh[p] = t.reshape(-1)

    def box(self):
        for p in range(3):
            m = 32 if p == 0 else 16
            width = self.w16 if p == 0 else (self.cw + 15) // 16 * 16
            rows = self.h16 if p == 0 else self.ch
            src = self.hist[0][p]
            total = np.zeros((rows, width), np.int64)
            for dy in range(-2, 3):
                for dx in range(-2, 3):
                    total += src[m + dy:m + dy + rows, m + dx:m + dx + width]
            self.smooth[0][p][m:m + rows, m:m + width] = (total * 2621) >> 16

    def blend(self):
        w, h = self.w, self.h
        ys = [f[0][32:32 + h, 32:32 + w] for f in self.hist]
        us = [f[1][16:16 + h // 2, 16:16 + w // 2] for f in self.hist]
        vs = [f[2][16:16 + h // 2, 16:16 + w // 2] for f in self.hist]
        sy = [f[0][32:32 + h, 32:32 + w] for f in self.smooth]
        su = [f[1][16:16 + h // 2, 16:16 + w // 2] for f in self.smooth]
        sv = [f[2][16:16 + h // 2, 16:16 + w // 2] for f in self.smooth]
        ch, cw = h // 2, w // 2
        # Thresholds of each chroma sample: its 16 x 16 luma block (8 x 8 chroma).
        rows, cols = np.arange(ch) // 8, np.arange(cw) // 8
        t = [self.thresh[p].reshape(self.bh, self.bw)[rows][:, cols] for p in range(3)]

        def groups(y):  # the four luma samples of each chroma position
            return [y[0::2, 0::2], y[0::2, 1::2], y[1::2, 0::2], y[1::2, 1::2]]

        acc = [4 * g for g in groups(ys[0])] + [4 * us[0], 4 * vs[0]]
        weights = np.full((ch, cw), 4)
        for k in range(1, 5):
            ok = (np.abs(su[k] - su[0]) <= t[1]) & (np.abs(sv[k] - sv[0]) <= t[2])
            for a, b in zip(groups(sy[k]), groups(sy[0])):
                ok &= np.abs(a - b) <= t[0]
            wk = np.where(ok, 5 - k, 0)
            for j, g in enumerate(groups(ys[k]) + [us[k], vs[k]]):
                acc[j] = acc[j] + wk * g
            weights += wk
        r = np.array(RECIPROCAL)[weights]
        out = [((a + (weights >> 1)) * r) >> 16 for a in acc]
        y = np.zeros((h, w), np.int64)
        y[0::2, 0::2], y[0::2, 1::2], y[1::2, 0::2], y[1::2, 1::2] = out[:4]
        return [y, out[4], out[5]]


def scene():
    rng = np.random.default_rng(20)
    yy, xx = np.mgrid[0:H, 0:W]
    clean = [128 + 60 * np.sin(xx / 7.0) * np.cos(yy / 11.0)]
    cy, cx = np.mgrid[0:H // 2, 0:W // 2]
    clean += [128 + 40 * np.sin(cx / 5.0 + k) * np.cos(cy / 6.0) for k in (1, 2)]
    frames = []
    for f in range(FRAMES):
        if f == FRAMES - 1:  # a scene cut
            frames.append([np.where((np.indices(p.shape).sum(axis=0) // 4) % 2 == 1, 255, 0) for p in clean])
        else:
            frames.append([np.clip(np.round(p) + rng.integers(-6, 7, p.shape), 0, 255).astype(np.int64) for p in clean])
    return frames


def run(vppcli, frames, flags):
    with tempfile.TemporaryDirectory() as tmp:
        src, dst = os.path.join(tmp, "in"), os.path.join(tmp, "out")
        with open(src, "wb") as f:
            for fr in frames:
                for p in fr:
                    f.write(p.astype(np.uint8).tobytes())
        args = [vppcli, "20", src, f"{W}x{H}", "I420", dst, f"{W}x{H}", "I420", "--cpu", "2,2.0",
                "--frames", str(len(frames)), "--analysis", "1"]
        if flags is not None:
            args += ["--flags", str(flags)]
        done = subprocess.run(args, check=True, capture_output=True, text=True)
        decisions = [int(d) for d in re.findall(r"decision (\d+)", done.stdout)]
        out = np.fromfile(dst, np.uint8)
    size = W * H * 3 // 2
    pictures = []
    for k in range(len(frames)):
        b = out[k * size:(k + 1) * size].astype(np.int64)
        pictures.append([b[:W * H].reshape(H, W), b[W * H:W * H * 5 // 4].reshape(H // 2, W // 2),
                         b[W * H * 5 // 4:].reshape(H // 2, W // 2)])
    return decisions, pictures


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    frames = scene()
    model = Model(W, H)
    want_decisions, want = [], []
    for fr in frames:
        d = model.analyse(fr)
        want_decisions.append(d)
        want.append(model.process(fr) if d == 1 else [p.copy() for p in fr])
    blended = sum(1 for k, d in enumerate(want_decisions) if d == 1 and
                  not all(np.array_equal(a, b) for a, b in zip(want[k], frames[k])))
    if blended < 5:
        print(f"FAIL the model blended only {blended} pictures")
        return 1
    ok = True
    for flags in (0, None):
        decisions, got = run(sys.argv[1], frames, flags)
        if decisions != want_decisions:
            first = next(k for k, (a, b) in enumerate(zip(decisions, want_decisions)) if a != b)
            print(f"FAIL flags {flags}: decision of picture {first} is {decisions[first]}, not {want_decisions[first]}")
            ok = False
            continue
        bad = [k for k in range(len(frames)) if not all(np.array_equal(a, b) for a, b in zip(got[k], want[k]))]
        if bad:
            k = bad[0]
            planes = [p for p in range(3) if not np.array_equal(got[k][p], want[k][p])]
            print(f"FAIL flags {flags}: {len(bad)} pictures differ, first {k} in planes {planes}")
            ok = False
        else:
            print(f"ok flags {flags}: {len(frames)} decisions, first 1 at {want_decisions.index(1)}, "
                  f"{blended} pictures blended, all bytes equal")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
