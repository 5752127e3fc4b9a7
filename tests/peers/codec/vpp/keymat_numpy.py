#!/usr/bin/env python3
"""The block-map colour-key helper and the special method's kernels through vppcli against
a numpy model: the green key, integral rows, clearing, erosion tiles and darkening on seeded
planes; and the helper's whole matte (key deviations, seed fits with their thresholds and
single-precision models, breadth-first propagation, the leftover boundary blocks, erosion,
mean, half-size doubling and the highlight boost) on synthetic green-screen scenes, at full
and half size, with plain, SSE2 and AVX2 kernels. The bytes must be equal.
Usage: keymat_numpy.py VPPCLI"""
import os
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chroma_numpy import double_block  # noqa: E402

F = np.float32
LEVELS = (0, 0x1, 0x141)


def vppcli(args, data, out_size):
    with tempfile.TemporaryDirectory() as tmp:
        src, dst = os.path.join(tmp, "in"), os.path.join(tmp, "out")
        with open(src, "wb") as f:
            f.write(data)
        args = [a if a != "IN" else src for a in args]
        args = [a if a != "OUT" else dst for a in args]
        p = subprocess.run(args, capture_output=True, text=True)
        if p.returncode not in (0, 1):
            raise RuntimeError(p.stderr)
        with open(dst, "rb") as f:
            out = f.read()
    assert len(out) == out_size, (args, len(out), out_size)
    return np.frombuffer(out, np.uint8), p.stdout


# ---- kernels

def green_key(y, u, v):
    darkest = np.minimum(np.minimum(y[0::2, 0::2], y[0::2, 1::2]), np.minimum(y[1::2, 0::2], y[1::2, 1::2]))
    u, v, d = u.astype(np.int32), v.astype(np.int32), darkest.astype(np.int32)
    return np.where((u + v < 78) | ((u < 78) & (v < 78) & (d < 78)), 0, 255).astype(np.uint8)


def bright(p):
    t = np.maximum(p.astype(np.int32), 128) - 128
    return (t * t) >> 9


def check_kernels(cli, rng, failures):
    w, h = 70, 10
    y = rng.integers(0, 160, (h, w), np.uint8)
    u = rng.integers(0, 160, (h // 2, w // 2), np.uint8)
    v = rng.integers(0, 160, (h // 2, w // 2), np.uint8)
    mask = np.where(rng.integers(0, 2, (h, w)) == 1, 255, rng.integers(0, 256, (h, w))).astype(np.uint8)
    p = rng.integers(0, 256, (h, w), np.uint8)
    cases = [("green", y.tobytes() + u.tobytes() + v.tobytes(), green_key(y, u, v)),
             ("integral", p.tobytes(),
              np.pad(p.astype(np.int64).cumsum(0).cumsum(1), ((1, 0), (1, 0))).astype("<i4").view(np.uint8)),
             ("clear", p.tobytes() + mask.tobytes(), np.where(mask == 255, 0, p).astype(np.uint8)),
             ("darken", p.tobytes(), (p - bright(p)).astype(np.uint8))]
    for r in (1, 2, 3):
        t = rng.integers(0, 256, (16 + 2 * r, 32 + 2 * r), np.uint8)
        want = np.full((16, 32), 255, np.uint8)
        for j in range(2 * r + 1):
            for i in range(2 * r + 1):
                want = np.minimum(want, t[j:j + 16, i:i + 32])
        cases.append((f"erode{r}", t.tobytes(), want))
    for name, data, want in cases:
        for flags in LEVELS:
            got, _ = vppcli([cli, "keymat", name, f"{w}x{h}", "IN", "OUT", "--flags", str(flags)], data,
                            want.nbytes)
            if not np.array_equal(got, want.reshape(-1).view(np.uint8)):
                failures.append(f"kernel {name} flags {flags:#x}")


# ---- the helper

def solve(s, n):
    r = F(1) / F(n)
    my, mu, mv, ma = (F(s[i]) * r for i in range(4))
    a = F(s[4]) * r - my * my + F(25)
    d = F(s[5]) * r - mu * mu + F(25)
    f = F(s[6]) * r - mv * mv + F(25)
    b = F(s[7]) * r - my * mu
    c = F(s[8]) * r - my * mv
    e = F(s[9]) * r - mu * mv
    gy, gu, gv = (F(s[10 + i]) * r - ma * m for i, m in enumerate((my, mu, mv)))
    a00, a01, a02 = d * f - e * e, c * e - b * f, b * e - c * d
    a11, a12, a22 = a * f - c * c, b * c - a * e, a * d - b * b
    inv = F(1) / (a * a00 + b * a01 + c * a02)
    cy = (a00 * gy + a01 * gu + a02 * gv) * inv
    cu = (a01 * gy + a11 * gu + a12 * gv) * inv
    cv = (a02 * gy + a12 * gu + a22 * gv) * inv
    return [cy, cu, cv, ma - cy * my - cu * mu - cv * mv]


def model_values(m, y, u, v):
    with np.errstate(invalid="ignore", over="ignore"):
        return ((y.astype(F) * F(m[0]) + u.astype(F) * F(m[1])) + v.astype(F) * F(m[2])) + F(m[3])


def apply_model(m, y, u, v):
    a = model_values(m, y, u, v)
    with np.errstate(invalid="ignore"):
        out = np.where(~(a >= 8), 0, np.where(a >= 256, 255, np.trunc(np.nan_to_num(a, nan=0.0, posinf=0.0))))
    return out.astype(np.int64)


class Block:
    pass


def matte(yuv, w, h, grid, s0, key):
    """The matte and the boosted luma of one helper run."""
    y_in = yuv[:w * h].reshape(h, w).astype(np.int64)
    u_in = yuv[w * h:w * h * 5 // 4].reshape(h // 2, w // 2).astype(np.int64)
    v_in = yuv[w * h * 5 // 4:].reshape(h // 2, w // 2).astype(np.int64)
    half = w >= 640
    W, H, S = (w // 2, h // 2, s0 // 2) if half else (w, h, s0)
    if half:
        Y = (y_in[0:2 * H:2, 0:2 * W:2] + y_in[0:2 * H:2, 1:2 * W:2] + y_in[1:2 * H:2, 0:2 * W:2] +
             y_in[1:2 * H:2, 1:2 * W:2] + 2) >> 2
        U, V = u_in[:H, :W], v_in[:H, :W]
    else:
        Y = y_in
        U, V = double_block(u_in)[:H, :W], double_block(v_in)[:H, :W]
    planes = (Y, U, V)
    dev = [np.zeros((H, W), np.int64) for _ in range(3)]
    M1 = np.zeros((H, W), np.int64)
    rows, cols = grid.shape
    k = 32 * S * S
    ky, ku, kv = key
    key_stats = [ky * k, ku * k, kv * k, -16 * k, ky * ky * k, ku * ku * k, kv * kv * k, ky * ku * k, ky * kv * k,
                 ku * kv * k, -16 * ky * k, -16 * ku * k, -16 * kv * k]

    blocks = [[Block() for _ in range(cols)] for _ in range(rows)]
    order = [blocks[r][c] for r in range(rows) for c in range(cols)]
    for r in range(rows):
        for c in range(cols):
            b = blocks[r][c]
            b.x, b.y = c * S, r * S
            b.w, b.h = min(S, W - b.x), min(S, H - b.y)
            if b.h % 2 and b.y > 0:
                b.y, b.h = b.y - 1, b.h + 1
            if b.w % 2 and b.x > 0:
                b.x, b.w = b.x - 1, b.w + 1
            b.sl = (slice(b.y, b.y + b.h), slice(b.x, b.x + b.w))
            b.cls = int(grid[r, c])
            b.nb = []
            for dc, dr in ((-1, 0), (1, 0), (0, -1), (0, 1), (-1, -1), (1, 1), (-1, 1), (1, -1)):
                b.nb.append(blocks[min(max(r + dr, 0), rows - 1)][min(max(c + dc, 0), cols - 1)])
            b.fg_adj = b.crowded = b.processed = b.filled = b.valid = False
            b.d = [0, 0, 0]
            b.sums = None
            b.alpha = 0
            b.model = [F(0)] * 4
            b.donors = []
    for b in order:
        near1 = any(n.cls == 1 for n in b.nb)
        if b.cls == 1:
            b.fg_adj = any(n.cls == 2 for n in b.nb)
            b.crowded = sum(n.cls == 0 for n in b.nb) > 1
        elif b.cls != 2 or not near1:
            continue
        n = b.w * b.h
        for p in range(3):
            dev[p][b.sl] = np.abs(planes[p][b.sl] - key[p])
            b.d[p] = (int(dev[p][b.sl].sum()) + n // 2) // n

    def fill(b):
        if not b.filled:
            M1[b.sl] = 255
            b.filled = True

    def threshold(b, x, yv, z):
        c = x + 2 * yv + 2 * z - 12
        c = -1 if c == 0 else c
        dy, du, dv = (d[b.sl] for d in dev)
        num = (dy + 2 * dv + 2 * du - 12) * 255
        q = np.sign(num) * np.sign(c) * (np.abs(num) // abs(c))
        hh = np.where((dy < 5) & (du < 3) & (dv < 3), 0, q)
        M1[b.sl] = np.where((dy > x) | (du > 16) | (dv > 16) | (hh >= 255), 255, np.maximum(hh, 0))

    def neighbour_thresholds(b):
        most = [max([0] + [n.d[p] for n in b.nb]) for p in range(3)]
        threshold(b, min(max(most[0], 8), 96), min(max(most[1], 0), 16), min(max(most[2], 0), 16))

    def sums(b):
        y, u, v, a = Y[b.sl], U[b.sl], V[b.sl], M1[b.sl]
        b.sums = [int(t.sum()) for t in (y, u, v, a, y * y, u * u, v * v, y * u, y * v, u * v, a * y, a * u, a * v)]

    def fit(b):
        cls2 = [n for n in b.nb if n.cls == 2]
        m = [(sum(n.d[p] for n in cls2) + len(cls2) // 2) // len(cls2) for p in range(3)]
        sc = [int(F(v) * F(0.625)) for v in m]
        threshold(b, min(max(sc[0], 8), 96), min(max(sc[1], 0), 16), min(max(sc[2], 0), 16))
        sums(b)
        s = list(b.sums)
        n = b.w * b.h
        for nb in b.nb:
            if nb is b or nb.cls != 2:
                continue
            fill(nb)
            if nb.sums is None:
                sums(nb)
            n += nb.w * nb.h
            for i in range(13):
                s[i] += (2 if i in (3, 10, 11, 12) else 1) * nb.sums[i]
        s = [a + b_ for a, b_ in zip(s, key_stats)]
        n += k
        model = solve(s, n)
        lowest = 255
        for nb in b.nb:
            if nb is b or nb.cls != 2:
                continue
            a = model_values(model, Y[nb.sl], U[nb.sl], V[nb.sl])
            with np.errstate(invalid="ignore"):
                vals = np.where(~(a > 0), 0, np.where(a >= 255, 255, np.trunc(np.nan_to_num(a, nan=0.0))))
            lowest = min(lowest, int(vals.astype(np.int64).sum()) // (nb.w * nb.h))
        if 2 <= lowest <= 254:
            scale = F(255) / F(lowest)
            model = [F(c * scale) for c in model]
        b.model = model
        M1[b.sl] = apply_model(model, Y[b.sl], U[b.sl], V[b.sl])
        b.alpha = int(M1[b.sl].sum())
        b.valid = True

    processed = 0
    for b in order:
        if b.cls in (1, 2):
            fill(b)
    boundary = sum(b.cls == 1 for b in order)
    queue = []

    def donate(b):
        for t in b.nb[:4]:
            if t is b or t.cls != 1 or t.processed or t.fg_adj:
                continue
            t.donors.append(b)
            if len(t.donors) == 1:
                queue.append(t)

    for b in order:
        if b.cls != 1 or not b.fg_adj:
            continue
        fit(b)
        b.processed = True
        processed += 1
        donate(b)
    qi = 0
    while qi < len(queue):
        b = queue[qi]
        qi += 1
        b.processed = True
        processed += 1
        best, best_alpha, by, bu, bv = None, -1, 4, 2, 2
        for d in b.donors:
            if d.alpha < best_alpha:
                continue
            best, best_alpha = d, d.alpha
            by, bu, bv = min(by, d.d[0]), min(bu, d.d[1]), min(bv, d.d[2])
        if best.valid:
            b.model, b.valid = list(best.model), True
        if b.crowded and best_alpha > (S * S * 765) >> 2 and (by <= 7 or bu <= 3 or bv <= 3):
            neighbour_thresholds(b)
        elif abs(b.d[0] - by) <= 8 and abs(b.d[1] - bu) <= 4 and abs(b.d[2] - bv) <= 4 and b.valid:
            m = apply_model(b.model, Y[b.sl], U[b.sl], V[b.sl])
            b.alpha = int(m.sum())
            dy, du, dv = (d[b.sl] for d in dev)
            M1[b.sl] = np.where((dy > 96) | (du > 16) | (dv > 16), 255, m)
        else:
            neighbour_thresholds(b)
        donate(b)
    if processed < boundary:
        for b in order:
            if b.cls == 1 and not b.processed:
                neighbour_thresholds(b)
                b.processed = True
                processed += 1

    def window(p, op):
        q = np.pad(p, 1, mode="edge")
        parts = [q[j:j + H, i:i + W] for j in range(3) for i in range(3)]
        return op(parts)

    M2 = window(M1, lambda ps: np.minimum.reduce(ps))
    d = window(M2, sum)
    M3 = (28 * d + (d >> 1)) >> 8
    if half:
        out = np.zeros((h, w), np.int64)
        out[:2 * H, :2 * W] = double_block(M3)
        if w > 2 * W:
            out[:2 * H, w - 1] = out[:2 * H, w - 2]
        if h > 2 * H:
            out[h - 1] = out[h - 2]
    else:
        out = M3
    boosted = np.minimum(y_in + bright(y_in), 255)
    return out.astype(np.uint8), boosted.astype(np.uint8), boundary, processed, len(queue)


def scene(w, h, s0, seed, ramp):
    """A green backdrop, a textured foreground disc with an edge `ramp` samples soft (wide
    edges leave boundary blocks without foreground neighbours, for propagation), and the
    block map a mask of it gives: 2 inside, 1 on the edge, 0 outside."""
    rng = np.random.default_rng(seed)
    key = (60, 90, 70)
    yy, xx = np.mgrid[0:h, 0:w]
    cx, cy, rad = w * 0.45, h * 0.5, min(w, h) * 0.32
    dist = np.hypot(xx - cx, yy - cy)
    alpha = np.clip((rad + ramp / 2 - dist) / ramp, 0, 1)
    fg_y = rng.integers(90, 230, (h, w))
    y = np.round(key[0] * (1 - alpha) + fg_y * alpha + rng.integers(-3, 4, (h, w)))
    ch = alpha[0::2, 0::2]
    u = np.round(key[1] * (1 - ch) + (110 + 40 * np.sin(xx[0::2, 0::2] / 7.0)) * ch + rng.integers(-1, 2, ch.shape))
    v = np.round(key[2] * (1 - ch) + (170 + 30 * np.cos(yy[0::2, 0::2] / 5.0)) * ch + rng.integers(-1, 2, ch.shape))
    yuv = np.concatenate([np.clip(p, 0, 255).astype(np.uint8).reshape(-1) for p in (y, u, v)])
    cols, rows = -(-w // s0), -(-h // s0)
    grid = np.zeros((rows, cols), np.uint8)
    for r in range(rows):
        for c in range(cols):
            a = alpha[r * s0:(r + 1) * s0, c * s0:(c + 1) * s0]
            grid[r, c] = 2 if a.min() == 1 else 1 if a.max() > 0 else 0
    # A boundary block far from the foreground, reached by neither seed nor propagation.
    grid[0, 0] = 1
    return yuv, grid, key


def main():
    cli = sys.argv[1]
    rng = np.random.default_rng(80)
    failures = []
    check_kernels(cli, rng, failures)
    for w, h, s0, seed, ramp in ((160, 96, 16, 1, 6), (256, 192, 16, 2, 40), (640, 192, 32, 3, 8), (770, 386, 32, 4, 90)):
        yuv, grid, key = scene(w, h, s0, seed, ramp)
        want, boosted, boundary, processed, queued = matte(yuv, w, h, grid, s0, key)
        for flags in LEVELS:
            with tempfile.TemporaryDirectory() as tmp:
                mp = os.path.join(tmp, "map")
                grid.tofile(mp)
                got, text = vppcli([cli, "matte", "IN", f"{w}x{h}", mp, f"{grid.shape[1]}x{grid.shape[0]}", str(s0),
                                    ",".join(map(str, key)), "OUT", "--flags", str(flags)], yuv.tobytes(), 2 * w * h)
            tag = f"matte {w}x{h} flags {flags:#x}"
            if f"boundary {boundary} processed {processed}" not in text or "code 0x00000000" not in text:
                failures.append(f"{tag}: {text.strip()} (model boundary {boundary} processed {processed})")
            got_m, got_y = got[:w * h].reshape(h, w), got[w * h:].reshape(h, w)
            if not np.array_equal(got_m, want):
                bad = np.argwhere(got_m != want)
                failures.append(f"{tag}: {len(bad)} matte samples differ, first {bad[0]} "
                                f"{got_m[tuple(bad[0])]} != {want[tuple(bad[0])]}")
            if not np.array_equal(got_y, boosted):
                failures.append(f"{tag}: boosted luma differs")
        print(f"{w}x{h} blocks of {s0}: boundary {boundary}, propagated {queued}, "
              f"matte mean {want.mean():.1f}")
    for f in failures:
        print("FAIL", f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
