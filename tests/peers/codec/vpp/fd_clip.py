#!/usr/bin/env python3
"""The face detector (method 23) through vppcli over a clip: each frame's boxes and ids.

vppcli writes the planted models itself (vppcli face model ...). The clip is 1280 x 720 I420,
black with one white 160-pixel square moving 3 pixels right and 2 down a frame, so that the
trackers carry it between full detections:
- tracking on (the default): one box a frame, its centre within 24 pixels of the square's, and
  the same id (the first, 0) on every frame through tracking frames and re-detections;
- tracking off with multiplier 0 on a fast machine (--cpu 8,3.0): every frame is a detection,
  each box edge within half a proposal step (16 pixels) of the square's, ids 0;
- a model that never sees a face publishes no box; without a model file the first frame
  fails with 0xfa38fff6 and nothing is published.

Usage: fd_clip.py VPPCLI"""
import os
import re
import subprocess
import sys
import tempfile

import numpy as np

W, H, SIDE, FRAMES = 1280, 720, 160, 40


def square_at(t):
    return 128 + 3 * t, 96 + 2 * t


def make_clip(path):
    with open(path, "wb") as f:
        for t in range(FRAMES):
            y = np.zeros((H, W), np.uint8)
            x0, y0 = square_at(t)
            y[y0:y0 + SIDE, x0:x0 + SIDE] = 255
            chroma = np.full((H // 2, W // 2), 128, np.uint8)
            f.write(y.tobytes() + chroma.tobytes() + chroma.tobytes())


def run(vppcli, model, clip, out, extra):
    env = dict(os.environ, MIRAVON_FD_MODEL=model)
    cmd = [vppcli, "23", clip, f"{W}x{H}", "I420", out, f"{W}x{H}", "I420", "--frames", str(FRAMES)] + extra
    done = subprocess.run(cmd, env=env, capture_output=True, text=True, check=False)
    frames = []  # (code, [(x1, y1, x2, y2, id)])
    for line in done.stdout.splitlines():
        if m := re.fullmatch(r"code 0x([0-9a-f]{8})", line):
            frames.append((int(m.group(1), 16), []))
        elif m := re.fullmatch(r"face (\S+) (\S+) (\S+) (\S+) (-?\d+)", line):
            frames[-1][1].append(tuple(float(v) for v in m.groups()[:4]) + (int(m.group(5)),))
        elif m := re.fullmatch(r"faces (\d+)", line):
            frames[-1] = frames[-1] + (int(m.group(1)),)
    return done.returncode, frames


def main():
    vppcli = sys.argv[1]
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        clip, out = os.path.join(tmp, "clip.yuv"), os.path.join(tmp, "out.yuv")
        make_clip(clip)
        models = {}
        for kind in ("bright", "never"):
            models[kind] = os.path.join(tmp, kind + ".bin")
            subprocess.run([vppcli, "face", "model", kind, models[kind]], check=True)
            if os.path.getsize(models[kind]) != 86088:
                failures.append(f"the {kind} model file is not 86,088 bytes")

        for name, extra, centre_tol, edge_tol, id_want in (
                ("tracking", [], 24.0, None, None),
                ("detecting", ["--param", "5=0", "--param", "4=0", "--cpu", "8,3.0"], None, 16.01, 0)):
            rc, frames = run(vppcli, models["bright"], clip, out, extra)
            if rc != 0 or len(frames) != FRAMES:
                failures.append(f"{name}: exit {rc}, {len(frames)} frames")
                continue
            ids = set()
            for t, (code, boxes, *count) in enumerate(frames):
                x0, y0 = square_at(t)
                if code != 0 or len(boxes) != 1 or count != [1]:
                    failures.append(f"{name} frame {t}: code {code:#x}, boxes {boxes}")
                    continue
                x1, y1, x2, y2, fid = boxes[0]
                ids.add(fid)
                px = (x1 * W, y1 * H, x2 * W, y2 * H)
                if centre_tol is not None:
                    dx = (px[0] + px[2]) / 2 - (x0 + SIDE / 2)
                    dy = (px[1] + px[3]) / 2 - (y0 + SIDE / 2)
                    if abs(dx) > centre_tol or abs(dy) > centre_tol:
                        failures.append(f"{name} frame {t}: centre off by ({dx:.1f}, {dy:.1f})")
                if edge_tol is not None:
                    want = (x0, y0, x0 + SIDE, y0 + SIDE)
                    if any(abs(a - b) > edge_tol for a, b in zip(px, want)):
                        failures.append(f"{name} frame {t}: box {px} for square {want}")
                if id_want is not None and fid != id_want:
                    failures.append(f"{name} frame {t}: id {fid}, not {id_want}")
            if len(ids) != 1 or (id_want is None and ids != {0}):
                failures.append(f"{name}: ids {sorted(ids)} over the clip")

        rc, frames = run(vppcli, models["never"], clip, out, [])
        if rc != 0 or len(frames) != FRAMES or any(f[0] != 0 or f[1] or f[2:] != (0,) for f in frames):
            failures.append(f"never a face: exit {rc}, {frames[:3]}")

        rc, frames = run(vppcli, os.path.join(tmp, "missing.bin"), clip, out, [])
        if rc != 1 or frames != [(0xfa38fff6, [])]:
            failures.append(f"no model file: exit {rc}, {frames}")

    for f in failures:
        print(f)
    print("face detector clip:", "FAIL" if failures else "ok")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
