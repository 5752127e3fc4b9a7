#!/usr/bin/env python3
"""The background extraction's guided-filter kernels through vppcli against independent
peers, portable, SSE2 and best forms:
- the box sums of radius 7 (slots 19 and 20) against OpenCV's cv2.boxFilter(normalize=False)
  on the interior of the padded plane (exact), bytes and 16-bit products;
- the plane fit (slot 17, 15 x 15 windows, scale 1/225) and the block fit (slot 13, 5 x 5
  windows, scale 1/25 per column) against a NumPy ridge regression per window
  (numpy.linalg.solve of the window's colour covariance with 25 added to each variance),
  both fits evaluated at the window's own sample: within one alpha step.
Usage: bgx_peers.py VPPCLI"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
from setup_skip import not_installed  # noqa: E402

try:
    import numpy as np
    from numpy.lib.stride_tricks import sliding_window_view
except ImportError:
    not_installed("python3-numpy")
try:
    import cv2
except ImportError:
    not_installed("python3-opencv")

FLAGS = (0, 1, None)  # portable, SSE2, the processor's best


def run(vppcli, args, data, flags):
    with tempfile.TemporaryDirectory() as tmp:
        src, dst = os.path.join(tmp, "in"), os.path.join(tmp, "out")
        with open(src, "wb") as f:
            f.write(data)
        cmd = [vppcli, "bgx", *args[:1], *args[1:], src, dst]
        if flags is not None:
            cmd += ["--flags", str(flags)]
        subprocess.run(cmd, check=True, capture_output=True)
        with open(dst, "rb") as f:
            return f.read()


def name(flags):
    return "best" if flags is None else f"flags {flags}"


# ---- box sums

def check_box_sums(vppcli, rng):
    ok = True
    for w, h in ((64, 24), (80, 45), (320, 180), (37, 11)):
        for wide in (False, True):
            top = 65535 if wide else 255
            dtype = np.uint16 if wide else np.uint8
            padded = rng.integers(0, top + 1, (h + 14, w + 14)).astype(dtype)
            # OpenCV's sums over the padded plane; where the window lies inside it, the
            # kernel's outputs.
            want = cv2.boxFilter(padded, cv2.CV_32S, (15, 15), normalize=False)[7:-7, 7:-7]
            kernel = "box_u16" if wide else "box_u8"
            data = padded.astype("<u2").tobytes() if wide else padded.tobytes()
            for flags in FLAGS:
                got = np.frombuffer(run(vppcli, [kernel, f"{w}x{h}"], data, flags), "<i4").reshape(h, w)
                good = np.array_equal(got, want)
                print(("ok" if good else "FAIL") + f" {kernel} {w}x{h} {name(flags)}: "
                      f"{int(np.count_nonzero(got != want))} of {w * h} differ")
                ok = ok and good
    return ok


# ---- fits

def textured(rng, h, w):
    """Colour planes and a mask with structure: gradients, noise, a soft-edged person."""
    y, x = np.mgrid[0:h, 0:w]
    r = 90 + 60 * np.sin(x / 7.0) + rng.normal(0, 12, (h, w))
    g = 120 + 50 * np.cos(y / 5.0 + x / 11.0) + rng.normal(0, 12, (h, w))
    b = 60 + 0.8 * x + rng.normal(0, 12, (h, w))
    inside = (x - w * 0.45) ** 2 / (w * 0.3) ** 2 + (y - h * 0.5) ** 2 / (h * 0.4) ** 2
    alpha = 255 / (1 + np.exp((inside - 1) * 8)) + rng.normal(0, 6, (h, w))
    return [np.clip(np.rint(p), 0, 255).astype(np.int64) for p in (r, g, b, alpha)]


def window_sums(planes, k):
    """The thirteen window sums of every k x k window, in the kernels' order."""
    r, g, b, a = planes
    terms = [r, g, b, a, r * r, g * g, b * b, r * g, r * b, g * b, r * a, g * a, b * a]
    return [sliding_window_view(t, (k, k)).sum(axis=(2, 3)) for t in terms]


def ridge_fit(planes, k):
    """Per k x k window: the least-squares fit of the mask on the colours with 25 added to each
    colour variance, as coefficients (.., 3) and a bias."""
    r, g, b, a = planes
    wins = [sliding_window_view(p.astype(np.float64), (k, k)) for p in (r, g, b, a)]
    shape = wins[0].shape[:2]
    x = np.stack([wn.reshape(*shape, k * k) for wn in wins[:3]], axis=-1)  # (.., n, 3)
    m = x.mean(axis=-2)
    ma = wins[3].reshape(*shape, k * k).mean(axis=-1)
    xc = x - m[..., None, :]
    cov = np.einsum("...ni,...nj->...ij", xc, xc) / (k * k) + 25 * np.eye(3)
    c = np.einsum("...ni,...n->...i", xc, wins[3].reshape(*shape, k * k) - ma[..., None]) / (k * k)
    coef = np.linalg.solve(cov, c[..., None])[..., 0]
    return coef, ma - np.einsum("...i,...i->...", coef, m)


def ridge_alpha(planes, k, centre):
    """The ridge fit of every window evaluated at the window's own sample, as an alpha."""
    coef, bias = ridge_fit(planes, k)
    own = np.stack([p[centre] for p in planes[:3]], axis=-1).astype(np.float64)
    return np.clip(np.floor(np.einsum("...i,...i->...", coef, own) + bias + 0.5), 0, 255)


def applied(coef, planes, centre):
    """The kernels' fits applied at the window's own sample, in single precision."""
    ar, ag, ab, bias = [c.astype(np.float32) for c in coef]
    r, g, b = [p[centre].astype(np.float32) for p in planes[:3]]
    x = ((ar * r + ag * g) + ab * b + bias) + np.float32(0.5)
    x = np.where(np.isnan(x), 0, x)
    return np.clip(np.floor(x), 0, 255)


def check_plane_fit(vppcli, rng):
    ok = True
    for w, h in ((48, 20), (80, 45)):
        # The quarter-resolution planes, padded by 7 with their edges as the extraction does.
        planes = [np.pad(p, 7, mode="edge") for p in textured(rng, h, w)]
        sums = window_sums(planes, 15)
        data = np.array([1.0 / 225], "<f4").tobytes() + b"".join(s.astype("<i4").tobytes() for s in sums)
        centre = (slice(7, 7 + h), slice(7, 7 + w))
        want = ridge_alpha(planes, 15, centre)
        for flags in FLAGS:
            coef = np.frombuffer(run(vppcli, ["solve_frame", f"{w}x{h}"], data, flags), "<f4").reshape(4, h, w)
            got = applied(coef, planes, centre)
            diff = np.abs(got - want)
            good = diff.max() <= 1
            print(("ok" if good else "FAIL") + f" solve_frame {w}x{h} {name(flags)}: largest difference "
                  f"{int(diff.max())}, {int(np.count_nonzero(diff))} of {w * h} one step apart")
            ok = ok and good
    return ok


def check_block_fit(vppcli, rng):
    ok = True
    worst = {flags: 0 for flags in FLAGS}
    for block in range(40):
        # A 4 x 4 block with two samples around it, cut from a textured picture.
        planes = textured(rng, 40, 40)
        y0, x0 = rng.integers(0, 32, 2)
        cut = [p[y0:y0 + 8, x0:x0 + 8] for p in planes]
        sums = window_sums(cut, 5)  # 4 x 4 positions
        data = np.full(4, 1.0 / 25, "<f4").tobytes() + b"".join(s.astype("<i4").tobytes() for s in sums)
        centre = (slice(2, 6), slice(2, 6))
        want = ridge_alpha(cut, 5, centre)
        for flags in FLAGS:
            coef = np.frombuffer(run(vppcli, ["solve_local"], data, flags), "<f4").reshape(4, 4, 4)
            diff = np.abs(applied(coef, cut, centre) - want)
            worst[flags] = max(worst[flags], int(diff.max()))
    for flags in FLAGS:
        good = worst[flags] <= 1
        print(("ok" if good else "FAIL") + f" solve_local 40 blocks {name(flags)}: largest difference {worst[flags]}")
        ok = ok and good
    return ok


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    vppcli = sys.argv[1]
    rng = np.random.default_rng(180)
    ok = check_box_sums(vppcli, rng)
    ok = check_plane_fit(vppcli, rng) and ok
    ok = check_block_fit(vppcli, rng) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
