#!/usr/bin/env python3
"""The background extraction's guided refinement of whole frames through vppcli against a
NumPy ridge regression per window (numpy.linalg.solve of the window's colour covariance
with 25 added to each variance), portable, SSE2 and best forms:
- the local filter: per quarter-resolution sample (the 4 x 4 means of the picture), the fit
  over its 5 x 5 samples evaluated at the sample itself;
- the whole-frame filter: per 16 x 16 block (the 4 x 4 means of the quarter samples), the fit
  over its 15 x 15 blocks, applied as it is to each of the block's quarter samples.
The planes' edges repeat outwards as the extraction extends them. Both within one alpha step.
Usage: bgx_refine_numpy.py VPPCLI"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bgx_peers import FLAGS, name, np, ridge_alpha, ridge_fit, run  # noqa: E402


def mean4(p):
    """(sum of each 4 x 4 cell + 8) >> 4."""
    h, w = p.shape
    return (p.reshape(h // 4, 4, w // 4, 4).sum(axis=(1, 3)) + 8) >> 4


def picture(rng, w, h):
    """Colour planes with gradients, stripes and noise, and a soft-edged quarter alpha."""
    y, x = np.mgrid[0:h, 0:w]
    r = 90 + 60 * np.sin(x / 23.0) + rng.normal(0, 10, (h, w))
    g = 120 + 50 * np.cos(y / 17.0 + x / 31.0) + rng.normal(0, 10, (h, w))
    b = 60 + 150.0 * x / w + rng.normal(0, 10, (h, w))
    qy, qx = np.mgrid[0:h // 4, 0:w // 4]
    inside = (qx - w / 8) ** 2 / (w / 10) ** 2 + (qy - h / 8) ** 2 / (h / 9) ** 2
    alpha = 255 / (1 + np.exp((inside - 1) * 6)) + rng.normal(0, 8, inside.shape)
    colours = [np.clip(np.rint(p), 0, 255).astype(np.int64) for p in (r, g, b)]
    return colours, np.clip(np.rint(alpha), 0, 255).astype(np.int64)


def check(vppcli, rng):
    ok = True
    for w, h in ((128, 96), (320, 176)):
        colours, alpha = picture(rng, w, h)
        qh, qw = h // 4, w // 4
        data = b"".join(p.astype(np.uint8).tobytes() for p in colours) + alpha.astype(np.uint8).tobytes()
        quarter = [mean4(p) for p in colours] + [alpha]
        local = ridge_alpha([np.pad(p, 2, mode="edge") for p in quarter], 5, (slice(2, 2 + qh), slice(2, 2 + qw)))
        coef, bias = ridge_fit([np.pad(mean4(p), 7, mode="edge") for p in quarter], 15)
        per_sample = np.repeat(np.repeat(coef, 4, axis=0), 4, axis=1)
        own = np.stack(quarter[:3], axis=-1).astype(np.float64)
        fitted = np.einsum("...i,...i->...", per_sample, own) + np.repeat(np.repeat(bias, 4, axis=0), 4, axis=1)
        whole = np.clip(np.floor(fitted + 0.5), 0, 255)
        for flags in FLAGS:
            out = np.frombuffer(run(vppcli, ["refine", f"{w}x{h}"], data, flags), np.uint8).astype(np.int64)
            refined, guided = out[:qh * qw].reshape(qh, qw), out[qh * qw:].reshape(qh, qw)
            for what, got, want in (("local 5 x 5", refined, local), ("whole frame 15 x 15", guided, whole)):
                diff = np.abs(got - want)
                good = diff.max() <= 1
                print(("ok" if good else "FAIL") + f" {what} {w}x{h} {name(flags)}: largest difference "
                      f"{int(diff.max())}, {int(np.count_nonzero(diff))} of {qw * qh} one step apart")
                ok = ok and good
    return ok


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    return 0 if check(sys.argv[1], np.random.default_rng(183)) else 1


if __name__ == "__main__":
    sys.exit(main())
