#!/usr/bin/env python3
"""The face tracker's kernels through vppcli against numpy, plain and SIMD members:
- both column transforms against numpy.fft.fft down each column (relative error < 1e-4);
- the cross-spectrum accumulation against numpy's float32 arithmetic in the same order (exact);
- the orientation features against a double-precision model built from their definition:
  the plain member within float rounding, the SIMD member within the bounds of its
  approximate reciprocals (a value moves by at most a tenth of its cell's mass over all
  channels; the share of all mass moved is printed);
and the tracker itself:
- its 2-D transform against numpy.fft.fft2 of random planes (rows 0 and 19 zero, as the
  tracker's windowed features are), columns 0..10, within 1e-4 of the peak;
- its constant tables against numpy's evaluation of their formulas (the orientation table,
  the Gaussians and the weights exactly, the window to a float rounding), and the feature
  kernel fed those tables against the double-precision model on random patches (1e-5).
Usage: track_numpy.py VPPCLI"""
import os
import subprocess
import sys
import tempfile

import numpy as np

ROWS, COLS = 20, 12  # spectrum: 20 rows of 12 complex values


def run(vppcli, kernel, data, flags):
    with tempfile.TemporaryDirectory() as tmp:
        src, dst = os.path.join(tmp, "in"), os.path.join(tmp, "out")
        with open(src, "wb") as f:
            f.write(data)
        args = [vppcli, "track", kernel, src, dst]
        if flags is not None:
            args += ["--flags", str(flags)]
        subprocess.run(args, check=True, capture_output=True)
        return np.fromfile(dst, "<f4")


def spectrum(rng):
    return rng.uniform(-100, 100, (ROWS, COLS, 2)).astype("<f4")


def check_transforms(vppcli, rng, flags):
    ok = True
    for kernel in ("forward", "inverse"):
        s = spectrum(rng)
        got = run(vppcli, kernel, s.tobytes(), flags).reshape(ROWS, COLS, 2)
        x = s[..., 0].astype(np.float64) + 1j * s[..., 1]
        # Unscaled both ways: the inverse is numpy's ifft times 20.
        want = np.fft.fft(x, axis=0) if kernel == "forward" else np.fft.ifft(x, axis=0) * ROWS
        cols = 11 if flags == 0 else 12  # the plain members leave the unused column alone
        g = got[:, :cols, 0] + 1j * got[:, :cols, 1]
        err = np.max(np.abs(g - want[:, :cols])) / np.max(np.abs(want[:, :cols]))
        if err >= 1e-4:
            print(f"FAIL {kernel} flags {flags}: relative error {err:.2e}")
            ok = False
        else:
            print(f"ok {kernel} flags {flags}: relative error {err:.2e}")
    return ok


def check_cross(vppcli, rng, flags):
    a, b, acc = spectrum(rng), spectrum(rng), spectrum(rng)
    got = run(vppcli, "cross", a.tobytes() + b.tobytes() + acc.tobytes(), flags).reshape(ROWS, COLS, 2)
    want = acc.copy()
    want[..., 0] = acc[..., 0] + (a[..., 0] * b[..., 0] + a[..., 1] * b[..., 1])
    want[..., 1] = acc[..., 1] + (a[..., 1] * b[..., 0] - a[..., 0] * b[..., 1])
    if not np.array_equal(got, want):
        print(f"FAIL cross flags {flags}: {np.count_nonzero(got != want)} values differ")
        return False
    print(f"ok cross flags {flags}")
    return True


def tables():
    t = np.arange(-10000, 10001)
    table = np.minimum(np.arccos(t / 10000.0).astype(np.float32), np.float32(3.1415918))
    w = 0.125 + 0.25 * np.arange(4)
    weights = np.zeros(64, np.float32)
    for py in range(4):
        for px in range(4):
            wx, wy = w[px], w[py]
            for q, v in enumerate(((1 - wx) * (1 - wy), wx * (1 - wy), wy * (1 - wx), wx * wy)):
                weights[16 * py + px + 4 * q] = v
    hann = (1 - np.cos(2 * np.pi * np.arange(20) / 19)) / 2
    window = (0.5 * np.outer(hann, hann)).astype(np.float32).reshape(-1)
    return table, weights, window


def features_model(patch, table, weights, window):
    """The features in double precision. The table index is formed as the kernels form it, in
    float32, so that both read the same entry."""
    p = patch.astype(np.int64)
    dx = p[2:78, 3:79] - p[2:78, 1:77]
    dy = p[3:79, 2:78] - p[1:77, 2:78]
    m = (np.abs(dx) + np.abs(dy)).astype(np.float64)
    m32 = m.astype(np.float32)
    with np.errstate(divide="ignore", invalid="ignore"):
        t = np.where(m32 > 0, np.trunc(np.float32(10000) / m32 * dx.astype(np.float32)), 0).astype(np.int64)
    t = np.where(dy < 0, -t, t)
    angle = table[t + 10000].astype(np.float64) + np.where(dy < 0, np.pi, 0.0)
    h = angle * 18 / (2 * np.pi)
    b = np.floor(h).astype(np.int64)
    m_next = (h - b) * m
    m_own = m - m_next
    b2 = np.where(b == 17, 0, b + 1)
    hist = np.zeros((18, 400))
    i, j = np.meshgrid(np.arange(76), np.arange(76), indexing="ij")
    cell = (i // 4) * 20 + j // 4
    w = weights.astype(np.float64)
    for q, off in enumerate((0, 1, 20, 21)):
        wq = w[16 * (i % 4) + (j % 4) + 4 * q]
        np.add.at(hist, (b, cell + off), m_own * wq)
        np.add.at(hist, (b2, cell + off), m_next * wq)
    energy = ((hist[:9] + hist[9:]) ** 2).sum(axis=0)
    k = np.arange(379)
    norm = 1 / np.sqrt(energy[k] + energy[k + 1] + energy[k + 20] + energy[k + 21] + 9.765625e-8)
    out = np.zeros((18, 400))
    k = np.arange(21, 379)
    for n in (norm[k - 20], norm[k - 21], norm[k - 1], norm[k]):
        out[:, k] += np.minimum(0.2, hist[:, k] * n)
    out[:, k] *= window.astype(np.float64)[k]
    return out


def check_features(vppcli, rng, flags):
    table, weights, window = tables()
    ok = True
    patches = [("noise", rng.integers(0, 256, (80, 80)))]
    r, c = np.mgrid[0:80, 0:80]
    d = np.hypot(r - 41.5, c - 37.0)
    patches.append(("blob", 128 + 100 * np.cos(d / 6) * np.exp(-d / 60)))
    patches.append(("stripes", np.where((r // 3 + c // 5) % 2 == 1, 200, 40)))
    patches.append(("smoothed noise", np.clip(np.cumsum(rng.integers(-6, 7, (80, 80)), axis=1) + 128, 0, 255)))
    for name, p in patches:
        patch = p.astype(np.uint8)
        data = patch.tobytes() + table.astype("<f4").tobytes() + weights.astype("<f4").tobytes()
        data += window.astype("<f4").tobytes()
        got = run(vppcli, "features", data, flags).reshape(18, 400).astype(np.float64)
        want = features_model(patch, table, weights, window)
        inner = np.arange(21, 379)
        diff = np.abs(got - want)
        if flags == 0:
            good = np.max(diff) < 1e-5 and not np.any(got[:, :21]) and not np.any(got[:, 379:])
            what = f"max difference {np.max(diff):.2e}"
        else:
            cell_mass = want.sum(axis=0)
            per_value = np.all(diff[:, inner] <= 0.1 * cell_mass[inner] + 1e-6)
            moved = diff[:, inner].sum() / want.sum()
            good = per_value and not np.any(got[:, :20]) and not np.any(got[:, 380:])
            what = f"mass moved {moved:.2e}, largest share of its cell {np.max(diff / (cell_mass + 1e-9)):.3f}"
        print(("ok" if good else "FAIL") + f" features {name} flags {flags}: {what}")
        ok = ok and good
    return ok


def run_tracker(vppcli, args, flags):
    cmd = [vppcli, "track"] + args
    if flags is not None:
        cmd += ["--flags", str(flags)]
    subprocess.run(cmd, check=True, capture_output=True)


def check_fft2(vppcli, rng, flags):
    ok = True
    with tempfile.TemporaryDirectory() as tmp:
        src, dst = os.path.join(tmp, "in"), os.path.join(tmp, "out")
        for trial in range(4):
            plane = np.zeros((20, 20), np.float32)
            plane[1:19] = rng.uniform(-1, 1, (18, 20)).astype(np.float32)
            plane.astype("<f4").tofile(src)
            run_tracker(vppcli, ["fft2", src, dst], flags)
            got = np.fromfile(dst, "<f4").reshape(ROWS, COLS, 2)
            g = got[:, :11, 0] + 1j * got[:, :11, 1]
            want = np.fft.fft2(plane.astype(np.float64))[:, :11]
            err = np.max(np.abs(g - want)) / np.max(np.abs(want))
            good = err < 1e-4
            ok = ok and good
            print(("ok" if good else "FAIL") + f" fft2 plane {trial} flags {flags}: error {err:.2e} of the peak")
    return ok


def tracker_tables():
    """The tracker's constant tables by their formulas, in numpy."""
    i = np.arange(-10000, 10000)
    q = (i.astype(np.float32) / np.float32(10000)).astype(np.float64)
    acos = np.concatenate([np.full(10, np.float32(np.pi)), np.arccos(q).astype(np.float32), np.zeros(10, np.float32)])
    acos = np.minimum(acos, np.frombuffer(np.uint32(0x40490FD7).tobytes(), np.float32)[0])
    u = (np.float32(0.125) + np.float32(0.25) * np.arange(4, dtype=np.float32))
    weights = np.zeros(64, np.float32)
    for a in range(4):
        for b in range(4):
            one = np.float32(1)
            for k, v in enumerate(((one - u[a]) * (one - u[b]), (one - u[a]) * u[b], u[a] * (one - u[b]), u[a] * u[b])):
                weights[16 * a + 4 * k + b] = v
    angle = np.arange(20, dtype=np.float32) * np.float32(6.2831855) / np.float32(19)
    h = (np.float32(1) - np.cos(angle.astype(np.float64)).astype(np.float32)) / np.float32(2)
    window = (np.float32(0.5) * h[:, None] * h[None, :]).astype(np.float32).reshape(-1)

    def gaussian(n, factor):
        sigma = n / 2 * factor
        r = np.arange(n) - n // 2
        return np.exp(-0.5 * (r[:, None] ** 2 + r[None, :] ** 2) / sigma ** 2).astype(np.float32).reshape(-1)

    return acos, weights, window, gaussian(20, 0.1), gaussian(88, 1.0)


def check_tables(vppcli, rng, flags):
    with tempfile.TemporaryDirectory() as tmp:
        dst = os.path.join(tmp, "tables")
        run_tracker(vppcli, ["tables", dst], flags)
        got = np.fromfile(dst, "<f4")
    ok = True
    at = 0
    for name, want, exact in zip(("orientation table", "weights", "window", "label", "prior"), tracker_tables(),
                                 (True, False, False, True, True)):
        part = got[at:at + want.size]
        at += want.size
        if exact:
            good = np.array_equal(part, want)
            what = f"{np.count_nonzero(part != want)} values differ"
        else:
            good = np.allclose(part, want, rtol=0, atol=1e-7)
            what = f"max difference {np.max(np.abs(part - want)):.1e}"
        if name == "window":
            w = part.reshape(20, 20)
            good = good and not w[[0, 19], :].any() and not w[:, [0, 19]].any()
        print(("ok" if good else "FAIL") + f" tracker {name} flags {flags}: {what}")
        ok = ok and good
    # The feature kernel on random patches, fed the tracker's own tables (the plain member:
    # the SIMD one is checked against its bounds above).
    acos, weights, window = got[:20020], got[20020:20084], got[20084:20484]
    table = acos[10:20011]  # −10000..10000, as the kernel's entry point reads it
    for trial in range(3):
        patch = rng.integers(0, 256, (80, 80)).astype(np.uint8)
        data = patch.tobytes() + table.astype("<f4").tobytes() + weights.astype("<f4").tobytes()
        data += window.astype("<f4").tobytes()
        f = run(vppcli, "features", data, 0).reshape(18, 400).astype(np.float64)
        diff = np.max(np.abs(f - features_model(patch, table, weights, window)))
        good = diff < 1e-5
        print(("ok" if good else "FAIL") + f" features with the tracker's tables, patch {trial}: max difference {diff:.2e}")
        ok = ok and good
    return ok


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    vppcli = sys.argv[1]
    ok = True
    for flags in (0, None):
        rng = np.random.default_rng(17)
        ok = check_transforms(vppcli, rng, flags) and ok
        ok = check_cross(vppcli, rng, flags) and ok
        ok = check_features(vppcli, rng, flags) and ok
        ok = check_fft2(vppcli, rng, flags) and ok
        ok = check_tables(vppcli, rng, flags) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
