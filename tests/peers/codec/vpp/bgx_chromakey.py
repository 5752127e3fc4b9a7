#!/usr/bin/env python3
"""The background extraction's mask beside FFmpeg's chromakey filter on the seeded green-screen
clips (1280x720 and 640x360, a person walking 2 px per frame past a grey stand): the
extraction learns the screen with the strict key variant and writes its masks; ffmpeg keys the same I420 frames
with chromakey on the learned colour (similarity 0.1, blend 0.05) and its alpha is
extracted. Both call a pixel the foreground at 128 and up (the person and the scene's grey
stand), and must agree on at least 95 % of the pixels farther than 4 px from the drawn
outline, in every frame. How right each is against the drawing is printed beside.
Usage: bgx_chromakey.py VPPCLI"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
from setup_skip import not_installed  # noqa: E402

try:
    import numpy as np
except ImportError:
    not_installed("python3-numpy")
if shutil.which("ffmpeg") is None:
    not_installed("ffmpeg")

FRAMES = 12
MARGIN = 4
NEEDED = 0.95


def judged(parts):
    """True where no pixel of the other part lies within MARGIN: the outline's pixels (a
    4-neighbour differs) are grown by a disc of radius MARGIN and left out."""
    edge = np.zeros(parts.shape, bool)
    edge[:, :-1] |= parts[:, :-1] != parts[:, 1:]
    edge[:, 1:] |= parts[:, 1:] != parts[:, :-1]
    edge[:-1, :] |= parts[:-1, :] != parts[1:, :]
    edge[1:, :] |= parts[1:, :] != parts[:-1, :]
    near = np.zeros(parts.shape, bool)
    h, w = parts.shape
    for dy in range(-MARGIN, MARGIN + 1):
        for dx in range(-MARGIN, MARGIN + 1):
            if dx * dx + dy * dy > MARGIN * MARGIN:
                continue
            src = edge[max(0, -dy):h - max(0, dy), max(0, -dx):w - max(0, dx)]
            near[max(0, dy):h - max(0, -dy), max(0, dx):w - max(0, -dx)] |= src
    return ~near


def run(vppcli, tmp, w, h):
    clip, parts, mask, out, alpha = (os.path.join(tmp, f"{n}_{w}.raw") for n in ("clip", "parts", "mask", "out", "alpha"))
    subprocess.run([vppcli, "bgx", "clip", "green", f"{w}x{h}", str(FRAMES), clip, parts], check=True)
    ran = subprocess.run([vppcli, "14", clip, f"{w}x{h}", "I420", out, f"{w}x{h}", "I420", "--frames", str(FRAMES),
                          "--learn", "strict", "--mask", mask], capture_output=True, text=True)
    learned = re.search(r"learned word (0x[0-9a-f]+) colour (\d+) (\d+) (\d+)", ran.stdout)
    if ran.returncode != 0 or learned is None:
        print(f"{w}x{h}: the extraction failed: {ran.stdout}{ran.stderr}")
        return False
    r, g, b = (int(v) for v in learned.groups()[1:])
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", f"{w}x{h}",
                    "-i", clip, "-vf", f"format=yuva420p,chromakey=0x{r:02x}{g:02x}{b:02x}:0.1:0.05,alphaextract",
                    "-f", "rawvideo", "-pix_fmt", "gray", alpha], check=True)
    ours = np.fromfile(mask, np.uint8).reshape(FRAMES, h, w) >= 128
    theirs = np.fromfile(alpha, np.uint8).reshape(FRAMES, h, w) >= 128
    person = np.fromfile(parts, np.uint8).reshape(FRAMES, h, w)
    ok = True
    for f in range(FRAMES):
        j = judged(person[f])
        backdrop = j & (person[f] == 0)
        agree = float(np.mean(ours[f][j] == theirs[f][j]))
        agree_backdrop = float(np.mean(ours[f][backdrop] == theirs[f][backdrop]))
        right = float(np.mean(ours[f][j] == (person[f][j] >= 128)))
        peer_right = float(np.mean(theirs[f][j] == (person[f][j] >= 128)))
        good = agree >= NEEDED
        ok &= good
        if f in (0, FRAMES - 1) or not good:
            print(f"{w}x{h} frame {f}: key #{r:02x}{g:02x}{b:02x}, agree {agree:.4f} (backdrop {agree_backdrop:.4f}), "
                  f"ours right {right:.4f}, chromakey right {peer_right:.4f}")
    return ok


def main():
    vppcli = sys.argv[1]
    ok = True
    with tempfile.TemporaryDirectory() as tmp:
        for w, h in ((1280, 720), (640, 360)):
            ok &= run(vppcli, tmp, w, h)
    print("agree" if ok else "differ")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
