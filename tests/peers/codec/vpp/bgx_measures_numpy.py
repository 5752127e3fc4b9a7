#!/usr/bin/env python3
"""The background extraction's colour measures and block statistics through vppcli against
independent models:
- on a 17-step RGB lattice: the hue within 1.5 degrees (circularly) of Python's colorsys hue
  turned by 60 degrees for every chromatic colour and 360 for grey (the integer rule rounds
  where the hue rises from the sector's start and lies half a degree to a degree and a half
  above it where it falls, magenta giving 1); the chroma within 1 of a
  third of NumPy's length of (2R - G - B, 2G - R - B, 2B - R - G); the region luma equal to
  the rounded third of the channel sum and the block luma within 1 of it;
- on pictures (random, smooth and blocky, of whole blocks and not, sliced and not): every
  block mean equal to the rounded mean of rounded 4 x 4 means and within 1 of NumPy's
  16 x 16 mean, the variations equal to NumPy's form of the five-sample rule with the
  textured decision that follows, and the hue and chroma of the mean as above.
Usage: bgx_measures_numpy.py VPPCLI"""
import colorsys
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

FLAGS = (0, 1, None)  # portable, SSE2, the processor's best


def run(vppcli, args, data, flags=None):
    with tempfile.TemporaryDirectory() as tmp:
        src, dst = os.path.join(tmp, "in"), os.path.join(tmp, "out")
        with open(src, "wb") as f:
            f.write(data)
        cmd = [vppcli, "bgx", args[0], *args[1:], src, dst]
        if flags is not None:
            cmd += ["--flags", str(flags)]
        subprocess.run(cmd, check=True, capture_output=True)
        with open(dst, "rb") as f:
            return f.read()


def colorsys_hue(rgb):
    """Degrees of the usual hue, turned by 60 so that red is 60; 360 for grey."""
    out = np.empty(len(rgb), np.float64)
    for i, (r, g, b) in enumerate(rgb.tolist()):
        h, s, _ = colorsys.rgb_to_hsv(r / 255, g / 255, b / 255)
        out[i] = 360 if s == 0 else (360 * h + 60) % 360
    return out


def circular_off(a, b):
    d = np.abs(a - b) % 360
    return np.minimum(d, 360 - d)


def numpy_chroma(rgb):
    r, g, b = [rgb[:, k].astype(np.float64) for k in range(3)]
    return np.linalg.norm(np.stack([2 * r - g - b, 2 * g - r - b, 2 * b - r - g], axis=1), axis=1) / 3


def check_colour(label, rgb, hue, chroma):
    """Hue and chroma of colours against colorsys and NumPy; failures printed."""
    ok = True
    grey = (rgb[:, 0] == rgb[:, 1]) & (rgb[:, 1] == rgb[:, 2])
    want_hue = colorsys_hue(rgb)
    off = np.where(grey, np.abs(hue - 360), circular_off(hue, want_hue))
    bad = int(np.count_nonzero(off > 1.5) + np.count_nonzero(grey & (hue != 360)))
    print(("ok" if bad == 0 else "FAIL") + f" {label} hue: {bad} of {len(rgb)} off by more than 1.5"
          f" (largest {off.max():.3f})")
    ok = ok and bad == 0
    coff = np.abs(chroma - numpy_chroma(rgb))
    bad = int(np.count_nonzero(coff > 1))
    print(("ok" if bad == 0 else "FAIL") + f" {label} chroma: {bad} of {len(rgb)} off by more than 1"
          f" (largest {coff.max():.3f}, at most {int(chroma.max())})")
    return ok and bad == 0


def check_lattice(vppcli):
    steps = np.minimum(np.arange(17) * 16, 255)
    rgb = np.stack(np.meshgrid(steps, steps, steps, indexing="ij"), axis=-1).reshape(-1, 3).astype(np.uint8)
    got = np.frombuffer(run(vppcli, ["measures"], rgb.tobytes()), "<i2").reshape(-1, 4).astype(np.int64)
    hue, chroma, region_luma, block_luma = got.T
    ok = check_colour("lattice", rgb, hue, chroma)
    s = rgb.astype(np.int64).sum(axis=1)
    third = np.floor(s / 3 + 0.5)
    good = np.array_equal(region_luma, third)
    print(("ok" if good else "FAIL") + " lattice region luma: the rounded third of the sum")
    boff = np.abs(block_luma - s / 3)
    good_block = bool(boff.max() <= 1)
    print(("ok" if good_block else "FAIL") + f" lattice block luma: within 1 of a third (largest {boff.max():.3f})")
    return ok and good and good_block


# ---- block statistics

def pictures(rng):
    """(name, planes of shape (3, h, w)) of several kinds and sizes."""
    out = []
    for w, h in ((1280, 720), (320, 176), (100, 52)):
        out.append((f"random {w}x{h}", rng.integers(0, 256, (3, h, w), dtype=np.uint8)))
        y, x = np.mgrid[0:h, 0:w]
        smooth = np.stack([(x * 255 // max(w - 1, 1)), (y * 255 // max(h - 1, 1)), (x + y) % 256])
        smooth = np.clip(smooth + rng.integers(-3, 4, smooth.shape), 0, 255).astype(np.uint8)
        out.append((f"smooth {w}x{h}", smooth))
        colours = rng.integers(0, 256, (3, (h + 15) // 16, (w + 15) // 16))
        blocky = colours[:, y // 16, x // 16].astype(np.int64)
        blocky[:, (y % 16 == 8) & (x % 16 == 8) & ((x // 16 + y // 16) % 3 == 0)] = 255
        out.append((f"blocky {w}x{h}", blocky.astype(np.uint8)))
    return out


def block_model(planes):
    """Per block of the 16-aligned, zero-extended picture: the two-stage means, the float
    means, the luma and chroma variations of the five samples."""
    _, h, w = planes.shape
    aw, ah = (w + 15) // 16 * 16, (h + 15) // 16 * 16
    full = np.zeros((3, ah, aw), np.int64)
    full[:, :h, :w] = planes
    cells = full.reshape(3, ah // 4, 4, aw // 4, 4).sum(axis=(2, 4))
    quarter = (cells + 8) >> 4
    two_stage = (quarter.reshape(3, ah // 16, 4, aw // 16, 4).sum(axis=(2, 4)) + 8) >> 4
    exact = full.reshape(3, ah // 16, 16, aw // 16, 16).mean(axis=(2, 4))
    blocks = full.reshape(3, ah // 16, 16, aw // 16, 16).transpose(0, 1, 3, 2, 4)  # (3, by, bx, 16, 16)
    at = ((0, 0), (15, 0), (0, 15), (15, 15), (8, 8))  # (row, column): top-left, bottom-left, ...
    samples = np.stack([blocks[:, :, :, r, c] for r, c in at])  # (5, 3, by, bx)
    luma = np.zeros(two_stage.shape[1:], np.int64)
    chroma = np.zeros_like(luma)
    for i in range(5):
        for j in range(i + 1, 5):
            d_r, d_g, d_b = samples[j] - samples[i]
            luma = np.maximum(luma, np.abs((d_r + d_g + d_b + 2) >> 2))
            a = (2 * d_g - d_b - d_r + 2) >> 2
            b = (2 * d_r - d_g - d_b + 2) >> 2
            c = (2 * d_b - d_g - d_r + 2) >> 2
            chroma = np.maximum(chroma, np.minimum(a * a + b * b + c * c, 65535))
    return two_stage, exact, luma, chroma


def check_blocks(vppcli, rng):
    ok = True
    record = np.dtype([("mean", "u1", 3), ("textured", "u1"), ("luma_var", "<u2"), ("chroma_var", "<u2"),
                       ("hue", "<u2"), ("chroma", "u1"), ("luma", "u1")])
    for name, planes in pictures(rng):
        _, h, w = planes.shape
        two_stage, exact, luma, chroma = block_model(planes)
        rows, columns = two_stage.shape[1:]
        means = two_stage.transpose(1, 2, 0).reshape(-1, 3)
        textured = (luma > 48) | (np.floor(np.sqrt(chroma) + 0.5) > 20)
        for flags in FLAGS:
            got = np.frombuffer(run(vppcli, ["blocks", f"{w}x{h}"], planes.tobytes(), flags), record)
            label = f"{name} {'best' if flags is None else f'flags {flags}'}"
            checks = {
                "means, two-stage rule": np.array_equal(got["mean"], means),
                "means, within 1 of NumPy's": bool(
                    np.abs(got["mean"] - exact.transpose(1, 2, 0).reshape(-1, 3)).max() <= 1),
                "luma variation": np.array_equal(got["luma_var"], luma.reshape(-1)),
                "chroma variation": np.array_equal(got["chroma_var"], chroma.reshape(-1)),
                "textured": np.array_equal(got["textured"].astype(bool), textured.reshape(-1)),
            }
            for what, good in checks.items():
                print(("ok" if good else "FAIL") + f" {label} ({columns}x{rows} blocks): {what}")
                ok = ok and good
            ok = check_colour(label + " block means", got["mean"], got["hue"].astype(np.int64),
                              got["chroma"].astype(np.int64)) and ok
    return ok


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    vppcli = sys.argv[1]
    rng = np.random.default_rng(181)
    ok = check_lattice(vppcli)
    ok = check_blocks(vppcli, rng) and ok
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
