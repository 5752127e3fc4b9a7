#!/usr/bin/env python3
"""The face tracker beside OpenCV's KCF tracker on the same synthetic clips.

Each clip is made here, with numpy alone: a face-sized textured ellipse (skin colour, darker
eyes and a mouth) that moves 3 pixels a frame along a loop (right, down, left, up), either
on a textured card that moves with it or over a static textured backdrop. The frames go to
`vppcli track run` as I420 and to cv2.TrackerKCF as BGR; both start from the face's box on
the first frame. Each frame's overlap with the truth (the tracked box's share of the truth
across times its share down, as the tracker measures it) is printed side by side. Both
must stay above 0.6 on every frame they track; ours must track the card clips to the
102nd call, and may let go of a face over a static backdrop only by low confidence.
Usage: track_kcf.py VPPCLI"""
import os
import subprocess
import sys
import tempfile

import cv2
import numpy as np

FRAMES = 103  # the first to learn from, then 102 tracking calls


def texture(rng, h, w, mean, coarse, fine, cell):
    grid = rng.uniform(-1, 1, (h // cell + 2, w // cell + 2))
    small = cv2.resize(grid.astype(np.float32), ((w // cell + 2) * cell, (h // cell + 2) * cell),
                       interpolation=cv2.INTER_LINEAR)[:h, :w]
    t = mean + coarse * small + rng.integers(-fine, fine + 1, (h, w))
    return np.clip(np.rint(t), 0, 255).astype(np.uint8)


def path(t):
    """The face's offset at frame t: 34 frames right, 17 down, 34 left, 17 up."""
    x = y = 0
    for n, (dx, dy) in zip((34, 17, 34, 17), ((1, 0), (0, 1), (-1, 0), (0, -1))):
        k = min(t, n)
        x, y, t = x + 3 * k * dx, y + 3 * k * dy, t - k
    return x, y


def make_clip(w, h, card_moves, seed):
    rng = np.random.default_rng(seed)
    fw, fh = w // 8, h * 5 // 18
    side = max(fw, fh) * 14 // 5
    back = [texture(rng, h, w, 110, 50, 10, 12), texture(rng, h // 2, w // 2, 128, 18, 3, 12),
            texture(rng, h // 2, w // 2, 128, 18, 3, 12)]
    card = [texture(rng, side, side, 120, 70, 12, 9), texture(rng, side // 2, side // 2, 120, 25, 3, 6),
            texture(rng, side // 2, side // 2, 136, 25, 3, 6)]
    skin = texture(rng, fh, fw, 165, 14, 6, 6)
    yy, xx = np.mgrid[0:fh, 0:fw] + 0.5
    a, b = fw / 2, fh / 2

    def ellipse(cx, cy, rx, ry):
        return ((xx - cx) / rx) ** 2 + ((yy - cy) / ry) ** 2 <= 1

    face = ellipse(a, b, a, b)
    eyes = ellipse(0.6 * a, 0.75 * b, 0.17 * a, 0.08 * b) | ellipse(1.4 * a, 0.75 * b, 0.17 * a, 0.08 * b)
    mouth = ellipse(a, 1.45 * b, 0.4 * a, 0.1 * b) & ~eyes
    luma = np.where(eyes, 45, np.where(mouth, 80, skin)).astype(np.uint8)
    cu = np.where(eyes, 128, 110).astype(np.uint8)
    cv = np.where(eyes, 128, np.where(mouth, 170, 152)).astype(np.uint8)
    frames, truth = [], []
    for t in range(FRAMES):
        dx, dy = path(t)
        fx, fy = w // 2 - fw // 2 - w // 10 + dx, h // 2 - fh // 2 - h // 12 + dy
        planes = [p.copy() for p in back]
        if card_moves:
            cx, cy = (fx + fw // 2 - side // 2) & ~1, (fy + fh // 2 - side // 2) & ~1
            for k, (p, c) in enumerate(zip(planes, card)):
                s = 1 if k == 0 else 2
                x0, y0 = cx // s, cy // s
                ys, xs = slice(max(0, y0), min(p.shape[0], y0 + c.shape[0])), slice(max(0, x0), min(p.shape[1], x0 + c.shape[1]))
                p[ys, xs] = c[ys.start - y0:ys.stop - y0, xs.start - x0:xs.stop - x0]
        region = planes[0][fy:fy + fh, fx:fx + fw]
        region[face] = luma[face]
        even = face.copy()
        even[1::2, :] = False
        even[:, 1::2] = False
        ys, xs = np.nonzero(even)
        planes[1][(fy + ys) // 2, (fx + xs) // 2] = cu[ys, xs]
        planes[2][(fy + ys) // 2, (fx + xs) // 2] = cv[ys, xs]
        frames.append(planes)
        truth.append((fx / w, fy / h, (fx + fw) / w, (fy + fh) / h))
    return frames, truth


def overlap(a, b):
    ox = min(a[2] - b[0], b[2] - a[0]) / (a[2] - a[0])
    if ox < 0:
        return -1.0
    return ox * min(a[3] - b[1], b[3] - a[1]) / (a[3] - a[1])


def ours(vppcli, frames, w, h, box):
    with tempfile.TemporaryDirectory() as tmp:
        path_ = os.path.join(tmp, "frames.yuv")
        with open(path_, "wb") as f:
            for planes in frames:
                for p in planes:
                    f.write(p.tobytes())
        out = subprocess.run([vppcli, "track", "run", path_, f"{w}x{h}", ",".join(f"{v:.6f}" for v in box)],
                             check=True, capture_output=True, text=True).stdout
    boxes = {}
    for line in out.splitlines():
        parts = line.split()
        if parts[0] == "frame":
            boxes[int(parts[1])] = (tuple(float(v) for v in parts[3:7]), int(parts[8]), float(parts[10]))
    return boxes


def kcf(frames, w, h, box):
    tracker = cv2.TrackerKCF_create()
    bgr = [cv2.cvtColor(np.concatenate([p.reshape(-1) for p in planes]).reshape(h * 3 // 2, w),
                        cv2.COLOR_YUV2BGR_I420) for planes in frames]
    x0, y0, x1, y1 = box
    tracker.init(bgr[0], (int(round(x0 * w)), int(round(y0 * h)), int(round((x1 - x0) * w)), int(round((y1 - y0) * h))))
    boxes = {}
    for t in range(1, len(bgr)):
        found, (x, y, bw, bh) = tracker.update(bgr[t])
        boxes[t] = (x / w, y / h, (x + bw) / w, (y + bh) / h) if found else None
    return boxes


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    vppcli = sys.argv[1]
    ok = True
    for w, h in ((640, 360), (1280, 720)):
        for card_moves in (True, False):
            name = f"{w}x{h}, " + ("card" if card_moves else "face only")
            frames, truth = make_clip(w, h, card_moves, seed=w + card_moves)
            mine, theirs = ours(vppcli, frames, w, h, truth[0]), kcf(frames, w, h, truth[0])
            print(f"{name}\n frame  ours   kcf")
            worst_ours = worst_kcf = 1.0
            for t in range(1, FRAMES):
                o = overlap(mine[t][0], truth[t]) if t in mine else None
                k = overlap(theirs[t], truth[t]) if theirs[t] is not None else None
                if o is not None:
                    worst_ours = min(worst_ours, o)
                if k is not None:
                    worst_kcf = min(worst_kcf, k)
                print(f" {t:5d}  " + (f"{o:5.3f}" if o is not None else "  -  ") + "  " +
                      (f"{k:5.3f}" if k is not None else "lost"))
            tracked = max(mine) if mine else 0
            ended_on = mine[tracked][1] if mine else 1
            lost_by_kcf = sum(v is None for v in theirs.values())
            good = worst_ours > 0.6 and worst_kcf > 0.6 and lost_by_kcf == 0
            if card_moves:
                good = good and tracked == FRAMES - 1 and ended_on == 0
            else:
                # Over a static backdrop the tracker may let go, but by low confidence only.
                good = good and (tracked == FRAMES - 1 or mine[tracked][2] < 0.3)
            print(("ok" if good else "FAIL") + f" {name}: ours tracked {tracked} calls, worst overlap "
                  f"{worst_ours:.3f}; KCF worst overlap {worst_kcf:.3f}, lost on {lost_by_kcf} frames")
            ok = ok and good
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
