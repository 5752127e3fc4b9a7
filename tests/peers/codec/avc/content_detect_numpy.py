#!/usr/bin/env python3
"""Content (text) detection written with numpy from its definition: the gradient statistics
of 16x16 luma and 8x8 chroma blocks, the distinct values, the one-block classifier of mode 1
(the strong average gradient, the two-peak test, the chroma rules under the flat state) and
the 32x32 areas of mode 2 (area and quadrant measures, the limit, multiplier and sum-weight
tables of the block score, the chroma re-score, the flat-gradient kind and the neighbour
promotion), against the tool's plain kernels and the vector kernels this processor has, on
seeded pictures of text strokes, anti-aliased glyphs, chroma-only text, camera noise, smooth
ramps and flat blocks, of sizes that end in half areas; and the block score alone over 200,000
statistics of every kind, which reaches each cell of its tables."""
import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
from setup_skip import not_installed  # noqa: E402

try:
    import numpy as np
except ImportError:
    not_installed("python3-numpy")

RNG = np.random.default_rng(19131)

LIMIT = [
    [[20, 22, 23, 35], [20, 24, 29, 39], [24, 32, 42, 56], [32, 44, 56, 72]],  # luma
    [[20, 22, 23, 33], [20, 24, 26, 35], [24, 32, 38, 51], [32, 44, 49, 64]],  # chroma
]
MULT = [[9, 10, 11, 11], [9, 10, 11, 11], [8, 9, 10, 11], [6, 8, 10, 11]]
SUMW = [  # [near-flat][w][whole area]
    [[15, 17], [13, 15], [11, 13], [9, 11]],
    [[19, 25], [18, 24], [17, 23], [16, 22]],
]


# ---- block measures: (sum, count, max) per direction

def diffs(block):
    b = block.astype(np.int64)
    return np.abs(np.diff(b, axis=1)), np.abs(np.diff(b, axis=0))


def all_gradients(block):
    out = []
    for d in diffs(block):
        out.append((int(d.sum()), int((d > 0).sum()) & 0xff, int(d.max())))
    return out


def strong_gradients(block):
    out = []
    for d in diffs(block):
        strong = d[d > 1]
        out.append((int(strong.sum()) & 0xffff, int(strong.size) & 0xff, int(d.max())))
    return out


def near_flat(block):
    h, v = diffs(block)
    return bool((h <= 1).all(axis=1).any() or (v <= 1).all(axis=0).any())


def flat_line(block):
    h, v = diffs(block)
    return bool((h == 0).all(axis=1).any() or (v == 0).all(axis=0).any())


def distinct(block):
    return int(np.unique(block).size)


# ---- mode 1: one macroblock at a time

def classify_block(block, plane, state):
    """The block classifier; state carries the flat state and the distinct counts."""
    n = block.shape[0]
    (gh, ch, mh), (gv, cv, mv) = all_gradients(block)
    gradient = min(mh, mv)
    e = 3 * (n.bit_length() - 1) - 6
    content = None
    if ch < e or cv < e or (n == 16 and ch > 200 and cv > 200):
        content = False
    elif gh > 4 * ch and gv > 4 * cv:
        o = distinct(block)
        state["distinct"][plane] = o
        hist = np.bincount(block.ravel(), minlength=256)
        m = max(mh, mv)
        u = min(m, 100)
        if n == 16:
            content = m >= 2 * o and min(mh, mv) * 5 >= 6 * o and gh + gv >= o * u
            if not content and 11 <= m <= 34 and m >= o:
                p1 = p2 = 0
                for value in range(1, 256):
                    if hist[value] >= hist[p1]:
                        p1, p2 = value, p1
                    elif hist[value] > hist[p2]:
                        p2 = value
                content = (abs(abs(p1 - p2) - m) <= 1 or (p1 - m >= 0 and hist[p1 - m] >= 8)
                           or (p1 + m <= 255 and hist[p1 + m] >= 8))
        elif state["flat"]:
            v = state["distinct"][0]
            a = o // 2 if (2 * v) // 3 < o else o
            a = min(a, v)
            w = min(o, v)
            if m < 11 or m > 34:
                content = m >= 2 * w and min(mh, mv) * 5 >= 6 * w and gh + gv >= u * a
            else:
                content = m >= w and gh + gv >= u * a
        else:
            content = m >= 2 * o and min(mh, mv) * 5 >= 6 * o and gh + gv >= o * u
    else:
        content = False
    if plane == 0:
        state["flat"] = flat_line(block)
        if state["distinct"][0] == 255:
            state["distinct"][0] = distinct(block)
    return content, gradient


def mode1(y, u, v):
    mbh, mbw = y.shape[0] // 16, y.shape[1] // 16
    cls = np.zeros((mbh, mbw), np.uint8)
    grad = np.zeros_like(cls)
    dist = np.zeros_like(cls)
    for my in range(mbh):
        for mx in range(mbw):
            state = {"flat": False, "distinct": [255, 255, 255]}
            blocks = [y[16 * my:16 * my + 16, 16 * mx:16 * mx + 16], u[8 * my:8 * my + 8, 8 * mx:8 * mx + 8],
                      v[8 * my:8 * my + 8, 8 * mx:8 * mx + 8]]
            found = 0
            for plane, block in enumerate(blocks):
                content, g = classify_block(block, plane, state)
                if plane == 0:
                    grad[my, mx] = g
                if content:
                    found = plane + 1
                    break
            cls[my, mx] = found
            dist[my, mx] = state["distinct"][0]
    return cls, grad, dist


# ---- mode 2: 32x32 areas

class Area:
    def __init__(self, planes, x, y, present):
        self.planes = planes  # luma 32x32 view and chroma 16x16 views, quadrants may be missing
        self.x, self.y = x, y
        self.present = present
        self.score = [0] * 4
        self.gradient = [0] * 4
        self.cls = [0] * 4
        self.near_flat = [False] * 5
        self.h = [[(0, 0, 0)] * 5 for _ in range(3)]
        self.v = [[(0, 0, 0)] * 5 for _ in range(3)]
        self.distinct = [[0] * 5 for _ in range(3)]

    def quadrant(self, level, q):
        size = 16 if level == 0 else 8
        oy, ox = (q >> 1) * size, (q & 1) * size
        return self.planes[level][oy:oy + size, ox:ox + size]


def score(sh, nh, mh, sv, nv, mv, n, near_flat, chroma, whole, k):
    """The block score 0..3 of arrays of block statistics (a whole luma area's at a quarter)."""
    sh, nh, mh, sv, nv, mv, n, near_flat, chroma, whole, k = (
        np.asarray(x, np.int64) for x in (sh, nh, mh, sv, nv, mv, n, near_flat, chroma, whole, k))
    whole_luma = (whole == 1) & (chroma == 0)
    nh, nv = np.where(whole_luma, nh * 4, nh), np.where(whole_luma, nv * 4, nv)
    sh, sv = np.where(whole_luma, sh * 16, sh * 4), np.where(whole_luma, sv * 16, sv * 4)
    m, x = np.minimum(mh, mv), np.maximum(mh, mv)
    t = np.select([m <= 24, m <= 40, m <= 70], [0, 1, 2], 3)
    w = np.minimum(3, (np.maximum(nv, nh) + (1 << (2 * k - 3))) >> (2 * k - 2))
    h = np.where((m < 10) & (whole == 1), m + m // 2, np.array(LIMIT)[chroma, t, w])
    mult = np.array(MULT)[t, w]
    bb = t + np.minimum(m, 10)
    d = (bb + 2 * t) * 4
    p = np.array(SUMW)[near_flat, w, whole] * (((sh + sv) * 4) >> k)
    q = (p >> 6) + (p >> 5)
    r = p >> 4
    kx = np.where(x > 9, x * 5 // 4, 2 * x)
    lim = np.minimum(kx, 105) * n
    x20, m20 = np.maximum(x, 20), np.maximum(m, 20)
    result = ((nh * h < sh) & (nv * h < sv)).astype(np.int64) + (
        (x20 * mult >= 8 * n) & (m20 * mult * 5 >= 24 * n) & (r >= lim))
    result += (nh * d < sh) & (nv * d < sv) & (whole == 0) & (x20 >= 2 * n) & (5 * m20 >= 6 * n) & (q >= lim)
    return np.where((sh < nh * bb) | (sv < nv * bb), 0, result)


def score_block(a, level, b, k):
    (sh, nh, mh), (sv, nv, mv) = a.h[level][b], a.v[level][b]
    n = min(a.distinct[level][b], a.distinct[0][b])
    return int(score(sh, nh, mh, sv, nv, mv, n, int(a.near_flat[b]), int(level != 0), int(b == 4), k))


def score_inputs(count):
    """Block statistics of every kind the detector scores: luma and chroma, quadrant and whole
    area, maxima across the strength classes, counts across the densities, sums around the
    limits."""
    kinds = np.array([(0, 1, 5), (0, 0, 4), (1, 1, 4), (1, 0, 3)])  # chroma, whole, size_log2
    kind = kinds[RNG.integers(0, 4, count)]
    chroma, whole, k = kind[:, 0], kind[:, 1], kind[:, 2]
    cells = np.where(chroma == 1, np.where(whole == 1, 4 * 56, 56), np.where(whole == 1, 240, 240))
    stats = []
    for _ in range(2):
        mx = RNG.integers(0, 256, count)
        nn = (RNG.random(count) * RNG.random(count) * (cells + 1)).astype(np.int64)
        avg = RNG.random(count) * np.maximum(mx, 2) * RNG.choice([0.25, 0.5, 1.0], count)
        sm = np.minimum((nn * avg).astype(np.int64), 0xffff)
        stats.append((sm, nn, mx))
    n = RNG.integers(1, 257, count)
    near_flat = RNG.integers(0, 2, count)
    return np.stack([stats[0][0], stats[0][1], stats[0][2], stats[1][0], stats[1][1], stats[1][2], n, near_flat,
                     chroma, whole, k], axis=1)


def measure_area(a, level, k):
    present = [q for q in range(4) if a.present[q]]
    for q in present:
        a.h[level][q], a.v[level][q] = strong_gradients(a.quadrant(level, q))
    shift = 2 if level == 0 else 0
    for store in (a.h, a.v):
        s = sum(store[level][q][0] for q in present) >> shift
        c = sum(store[level][q][1] for q in present) >> shift
        mx = max(store[level][q][2] for q in present)
        store[level][4] = (s, c, mx)
    nh, nv = a.h[level][4][1], a.v[level][4][1]
    if nh >= 231 and nv > 230:
        return 0
    if nh == 0:
        return 0 if level == 1 or nv != 0 else 1
    if nv == 0:
        return 0
    union = set()
    for q in present:
        block = a.quadrant(level, q)
        a.distinct[level][q] = distinct(block)
        union |= set(np.unique(block).tolist())
    a.distinct[level][4] = len(union)
    return score_block(a, level, 4, k)


def score_quadrant(a, level, q, k):
    nh, nv = a.h[level][q][1], a.v[level][q][1]
    limit = 57 if k == 3 else 230
    if nh > limit and nv > limit:
        return 0
    if level == 0 and nh == 0 and nv == 0:
        return 1
    if level == 2 and nh == 0:
        if nv == 0 and a.h[1][q][1] == 0 and a.v[1][q][1] == 0 and a.h[0][q][2] >= 51 and a.v[0][q][2] >= 51:
            a.cls[q] = 1
            return 2
        return 0
    if nh == 0 or nv == 0:
        return 0
    return score_block(a, level, q, k)


def rescore_chroma(a, level):
    if measure_area(a, level, 4) == 0:
        return True
    result = False
    for q in range(4):
        if a.present[q] and 1 <= a.score[q] <= 3:
            b = score_quadrant(a, level, q, 3) + a.score[q] - 1
            if b > 3:
                a.score[q] = b
            else:
                result = True
    return result


def classify_area(a):
    flags = [near_flat(a.quadrant(0, q)) for q in range(4) if a.present[q]]
    for q in range(4):
        if a.present[q]:
            a.near_flat[q] = near_flat(a.quadrant(0, q))
    a.near_flat[4] = all(flags)
    f = measure_area(a, 0, 5)
    chroma = False
    if f:
        for q in range(4):
            if not a.present[q]:
                continue
            g = score_quadrant(a, 0, q, 4)
            if g:
                a.cls[q] = 1
                a.gradient[q] = min(a.h[0][q][2], a.v[0][q][2])
                a.score[q] += f + g
                if a.score[q] < 4:
                    chroma = True
                    if a.gradient[q] < 105:
                        a.cls[q] = 2 if g == 1 else 1
    if chroma and rescore_chroma(a, 1):
        rescore_chroma(a, 2)
    if any(a.score[q] > 3 and a.gradient[q] <= 20 for q in range(4)):
        a.cls = [2] * 4


def mode2(y, u, v):
    hgt, wid = y.shape
    mbh, mbw = hgt // 16, wid // 16
    cls = np.zeros((mbh, mbw), np.uint8)
    grad = np.zeros_like(cls)
    dist = np.zeros_like(cls)
    walk = []
    for ay in range(0, hgt, 32):
        for ax in range(0, wid, 32):
            present = [ax + 16 * (q & 1) < wid and ay + 16 * (q >> 1) < hgt for q in range(4)]
            a = Area([y[ay:ay + 32, ax:ax + 32], u[ay // 2:ay // 2 + 16, ax // 2:ax // 2 + 16],
                      v[ay // 2:ay // 2 + 16, ax // 2:ax // 2 + 16]], ax, ay, present)
            classify_area(a)
            for q in range(4):
                if not present[q]:
                    continue
                my, mx = ay // 16 + (q >> 1), ax // 16 + (q & 1)
                cls[my, mx] = a.cls[q] if a.score[q] > 3 else 0
                grad[my, mx] = a.gradient[q]
                dist[my, mx] = a.distinct[0][q]
                if q != 3:
                    walk.append((my, mx))
    # A class-1 macroblock (not the bottom-right of its area) takes kind 2 from a neighbour to
    # its left, above or above-left of kind 2 or more and a gradient of at most 20, in walk order.
    for my, mx in walk:
        if cls[my, mx] != 1:
            continue
        for ny, nx in ((my, mx - 1), (my - 1, mx), (my - 1, mx - 1)):
            if ny >= 0 and nx >= 0 and cls[ny, nx] > 1 and grad[ny, nx] <= 20:
                cls[my, mx] = 2
                break
    return cls, grad, dist


# ---- pictures

CONTRASTS = [2, 5, 9, 11, 12, 20, 24, 25, 26, 34, 35, 40, 41, 45, 51, 70, 71, 100, 105, 106, 150, 200]


def strokes(size, background, ink, rng, count, levels=0, jitter=0):
    """Horizontal and vertical strokes of `ink` on `background`; `levels` grey steps between
    them beside the strokes (anti-aliasing), `jitter` +-1 noise on top."""
    block = np.full((size, size), background, np.int64)
    for _ in range(count):
        x, yy = int(rng.integers(0, size - 1)), int(rng.integers(0, size - 1))
        if rng.integers(0, 2):
            block[yy, x:x + int(rng.integers(2, size - x + 1))] = ink
        else:
            block[yy:yy + int(rng.integers(2, size - yy + 1)), x] = ink
        for step in range(1, levels + 1):
            block[min(size - 1, yy + step), x] = background + (ink - background) * step // (levels + 1)
    if jitter:
        block += rng.integers(-jitter, jitter + 1, (size, size))
    return np.clip(block, 0, 255)


def ink_for(bg, rng):
    contrast = int(rng.choice(CONTRASTS))
    return bg - contrast if bg >= contrast else bg + contrast


def picture(wid, hgt, rng):
    y = np.zeros((hgt, wid), np.int64)
    u = np.full((hgt // 2, wid // 2), 128, np.int64)
    v = np.full((hgt // 2, wid // 2), 128, np.int64)
    for my in range(hgt // 16):
        for mx in range(wid // 16):
            kind = int(rng.integers(0, 9))
            ys, xs = slice(16 * my, 16 * my + 16), slice(16 * mx, 16 * mx + 16)
            cs, cx = slice(8 * my, 8 * my + 8), slice(8 * mx, 8 * mx + 8)
            bg = int(rng.integers(0, 256))
            count = int(rng.integers(1, 24))
            if kind == 0:  # flat
                y[ys, xs] = bg
            elif kind in (1, 2):  # strokes, maybe anti-aliased, maybe with +-1 noise
                y[ys, xs] = strokes(16, bg, ink_for(bg, rng), rng, count, int(rng.integers(0, 4)),
                                    int(rng.integers(0, 2)) if kind == 2 else 0)
            elif kind == 3:  # chroma-only text on flat luma
                y[ys, xs] = bg
                cb = int(rng.integers(0, 256))
                u[cs, cx] = strokes(8, cb, ink_for(cb, rng), rng, count // 2 + 1)
                v[cs, cx] = strokes(8, cb, ink_for(cb, rng), rng, int(rng.integers(0, 2)) * count // 2)
            elif kind == 4:  # camera-like noise
                y[ys, xs] = np.clip(bg + rng.integers(-20, 21, (16, 16)), 0, 255)
                u[cs, cx] = np.clip(128 + rng.integers(-6, 7, (8, 8)), 0, 255)
            elif kind == 5:  # smooth ramp
                y[ys, xs] = np.clip(bg + np.add.outer(np.arange(16), np.arange(16)) * int(rng.integers(0, 4)), 0, 255)
            elif kind == 6:  # a few grey levels in blocks (a diagram)
                levels = rng.integers(0, 256, int(rng.integers(2, 5)))
                cell = int(rng.choice([2, 4, 8]))
                y[ys, xs] = np.kron(levels[rng.integers(0, levels.size, (16 // cell, 16 // cell))],
                                    np.ones((cell, cell), np.int64))
            elif kind == 7:  # strokes in V only beside luma strokes
                y[ys, xs] = strokes(16, bg, ink_for(bg, rng), rng, count)
                cv = int(rng.integers(0, 256))
                v[cs, cx] = strokes(8, cv, ink_for(cv, rng), rng, count // 2 + 1)
            else:  # a two-colour luma edge with anti-aliased chroma
                y[ys, xs] = bg
                y[16 * my + int(rng.integers(1, 15)):16 * my + 16, xs] = ink_for(bg, rng)
                cb = int(rng.integers(0, 256))
                u[cs, cx] = strokes(8, cb, ink_for(cb, rng), rng, count, 1)
    return y.astype(np.uint8), u.astype(np.uint8), v.astype(np.uint8)


def cases():
    sizes = [(96, 64), (80, 48), (48, 48), (16, 16), (112, 80), (64, 96), (160, 96)]
    out = []
    for i in range(240):
        wid, hgt = sizes[i % len(sizes)]
        y, u, v = picture(wid, hgt, RNG)
        out.append((1 + i % 2, y, u, v))
    return out


def main():
    pictures = cases()
    records, want = [], []
    for mode, y, u, v in pictures:
        hgt, wid = y.shape
        records.append(struct.pack("<HHB", wid, hgt, mode) + y.tobytes() + u.tobytes() + v.tobytes())
        cls, grad, dist = (mode1 if mode == 1 else mode2)(y, u, v)
        flag = int(cls.size * 5 < int((cls != 0).sum()) * 100)
        want.append((cls, grad, dist, flag))
    out = subprocess.run([sys.argv[1]], input=b"".join(records), stdout=subprocess.PIPE, check=True).stdout
    (forms,) = struct.unpack_from("<I", out)
    at, bad = 4, 0
    kinds = np.zeros(4, np.int64)
    for f in range(forms):
        for i, (cls, grad, dist, flag) in enumerate(want):
            mbs = cls.size
            got = [np.frombuffer(out, np.uint8, mbs, at + j * mbs).reshape(cls.shape) for j in range(3)]
            got_flag = out[at + 3 * mbs]
            at += 3 * mbs + 1
            if f == 0:
                kinds += np.bincount(cls.ravel(), minlength=4)[:4]
            for name, mine, theirs in (("class", cls, got[0]), ("gradient", grad, got[1]), ("distinct", dist, got[2])):
                if not np.array_equal(mine, theirs):
                    bad += 1
                    diff = np.argwhere(mine != theirs)
                    print("form %d picture %d (mode %d, %dx%d): %s map differs at macroblocks %s: numpy %s, got %s"
                          % (f, i, pictures[i][0], cls.shape[1] * 16, cls.shape[0] * 16, name, diff[:4].tolist(),
                             [int(mine[tuple(p)]) for p in diff[:4]], [int(theirs[tuple(p)]) for p in diff[:4]]))
            if got_flag != flag:
                bad += 1
                print("form %d picture %d: flag %d, numpy %d" % (f, i, got_flag, flag))
    # The score alone, over many more statistics than pictures reach.
    inputs = score_inputs(200000)
    out = subprocess.run([sys.argv[1], "--scores"], input=inputs.astype("<i4").tobytes(), stdout=subprocess.PIPE,
                         check=True).stdout
    got = np.frombuffer(out, "<i4")
    mine = score(*inputs.T)
    wrong = np.flatnonzero(got != mine)
    if wrong.size:
        bad += 1
        print("%d of %d scores differ, e.g. statistics %s: numpy %d, got %d"
              % (wrong.size, len(inputs), inputs[wrong[0]].tolist(), mine[wrong[0]], got[wrong[0]]))
    print("%d forms, %d pictures, macroblocks of class 0/1/2/3: %s; %d scores of 0/1/2/3: %s; %d mismatches"
          % (forms, len(pictures), kinds.tolist(), len(inputs), np.bincount(mine, minlength=4).tolist(), bad))
    # Every class must occur, else the pictures do not reach the rules they are meant to check.
    return 1 if bad or (kinds == 0).any() else 0


sys.exit(main())
