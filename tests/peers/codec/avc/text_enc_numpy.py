#!/usr/bin/env python3
"""The encoder's text macroblocks against a model of their own.

text_enc_tool quantises and writes seeded random macroblocks (a previous text macroblock on
the left at random, a text row above at random). Here the quantisation is typed again with
numpy from its rules (line ranges, row-or-column choice, the palette's clustering and
assignment with the nearest colour for values out of reach, the collapse of one-colour
lines, flat lines and ramps, the mapping with neighbours), and the planes are written again
by the syntax rules through the bit and CABAC writer of text_peer.py (CABAC through
cabac_model.py). Both reconstructions and both streams must be equal.
"""
import json
import os
import subprocess
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import text_peer as tp  # noqa: E402

CASES = 400
W = np.array(tp.RAMP_WEIGHTS)
NONE = 255


def block(hexstr, n):
    return np.frombuffer(bytes.fromhex(hexstr), dtype=np.uint8).reshape(n, n).astype(np.int64)


class Record:
    """One plane's text record as the model fills it."""

    def __init__(self):
        self.mode, self.mask, self.count, self.first = 0, 0, 0, 0
        self.palette_size = 0
        self.colour = [0, 0]
        self.values = {}  # line -> value
        self.slopes = {}  # line -> ramp delta
        self.diffs = {}
        self.line_colours = []
        self.no_ramp = self.all_zero = self.one_value = 0
        self.written = []  # the palette as written: two colours or the general list


class Quantiser:
    def __init__(self):
        self.tight = 0

    def quantise(self, rec, D, y0, x0, S, plane, tol, an, left, top):
        """D the plane (numpy, modified), (y0, x0) the block; left/top: text neighbours."""
        n = S.shape[0]
        log2 = 4 if n == 16 else 3
        t, thr = tol, (2 * tol) & 0xFF
        if plane == 0:
            a, cls, a2 = an["a"], an["class"], an["a2"]
            if thr >= a:
                thr = (a - 1) % 256
                t = thr // 2
            self.tight = 1 if cls > 1 or (a2 <= 8 and a <= (80 if a2 <= 4 else 64)) else 0
            if self.tight:
                t, thr = 1, 2
        elif self.tight:
            thr, t = 16, 8
        lim = min(thr, 24)
        rr = S.max(axis=1) - S.min(axis=1)
        cr = S.max(axis=0) - S.min(axis=0)
        rows_ok, cols_ok = rr <= lim, cr <= lim
        if not rows_ok.any() and not cols_ok.any():
            rec.mode, rec.mask, rec.count, rec.first = 2, 0, 0, 0
        else:
            zr, zc = int((rr == 0).sum()), int((cr == 0).sum())
            if zr == n or zr > zc:
                by_rows = True
            elif zr < zc:
                by_rows = False
            else:
                by_rows = np.minimum(rr, lim + 1).sum() <= np.minimum(cr, lim + 1).sum()
            ok = rows_ok if by_rows else cols_ok
            rec.mode = 0 if by_rows else 1
            rec.mask = sum(1 << i for i in range(n) if ok[i])
            rec.count = bin(rec.mask).count("1")
            rec.first = (rec.mask & -rec.mask).bit_length() - 1

        colour_of = None
        rec.palette_size = 0
        if rec.count < n:
            L = S.T if rec.mode == 1 else S
            hist = np.zeros(256, dtype=np.int64)
            seen = []
            for i in range(n):
                if (rec.mask >> i) & 1:
                    continue
                for v in L[i]:
                    if hist[v] == 0:
                        seen.append(int(v))
                    hist[v] += 1
            if len(seen) <= 2:
                palette = [seen[0], seen[-1]]
                mapping = {seen[-1]: 1, seen[0]: 0}
            else:
                pairs = sorted(([v, int(hist[v])] for v in seen), key=lambda p: (-p[1], p[0]))
                palette = cluster(pairs, t)
                mapping, counts = assign(hist, palette, t)
                if thr > 24:
                    self.collapse(rec, L, n, mapping, counts)
                    keep = [k for k in range(len(palette)) if counts[k] > 0]
                    renum = {k: j for j, k in enumerate(keep)}
                    palette = [palette[k] for k in keep]
                    mapping = {v: renum[k] for v, k in mapping.items() if k in renum}
            rec.palette_size = len(palette)
            colour_of = {v: palette[k] for v, k in mapping.items()}
            rec.colour = [palette[0] if palette else 0, palette[1] if len(palette) > 1 else 0]
        self.reconstruct(rec, D, y0, x0, S, n, log2, colour_of, left, top)

    @staticmethod
    def collapse(rec, L, n, mapping, counts):
        first = 16 if rec.mode == 2 else rec.first
        for i in range(n):
            if (rec.mask >> i) & 1:
                continue
            ks = {mapping[int(v)] for v in L[i]}
            if len(ks) != 1:
                continue
            rec.mask |= 1 << i
            rec.count += 1
            first = min(first, i)
            counts[ks.pop()] -= n
            if rec.mode == 2:
                rec.mode = 0
        if rec.mode != 2:
            rec.first = first

    def reconstruct(self, rec, D, y0, x0, S, n, log2, colour_of, left, top):
        rec.values, rec.slopes, rec.diffs, rec.line_colours = {}, {}, {}, []
        rec.no_ramp = rec.all_zero = rec.one_value = 0
        cols = rec.mode == 1

        def line_of(A, i):  # a view of line i of block A
            return A[:, i] if cols else A[i]

        B = D[y0:y0 + n, x0:x0 + n]  # a view
        if rec.mask:
            beside = None
            if cols and top:
                beside = D[y0 - 1, x0:x0 + n]
            if not cols and left:
                beside = D[y0:y0 + n, x0 - 1]
            no_ramp = all_zero = rec.count > 1
            previous = 0
            for i in range(n):
                if not (rec.mask >> i) & 1:
                    continue
                s = line_of(S, i)
                mean = (int(s.sum()) + n // 2) >> log2
                delta = int(s[-1] - s[0])
                value, slope = mean, 0
                if delta:
                    ramp = s[0] + ((delta * W[:n] + n // 2) >> log2)
                    d = np.diff(s)
                    d = d[d != 0]
                    monotonic = len(d) == 0 or bool(np.all(np.sign(d) == np.sign(d[0])))
                    ramp_cost = int(np.abs(ramp - s).sum()) if monotonic else 1 << 30
                    if ramp_cost < int(np.abs(mean - s).sum()):
                        value, slope, no_ramp = int(s[0]), delta, False
                out = value + ((slope * W[:n] + n // 2) >> log2)
                if cols:
                    B[:, i] = out
                else:
                    B[i] = out
                rec.values[i], rec.slopes[i] = value, slope
                nb = int(beside[i]) if beside is not None else previous
                rec.diffs[i] = value - nb
                all_zero = all_zero and value == nb
                if value not in rec.line_colours:
                    rec.line_colours.append(value)
                previous = value
            rec.no_ramp = int(no_ramp)
            rec.all_zero = int(no_ramp and all_zero)
            rec.one_value = int(len(rec.line_colours) == 1 and no_ramp and not all_zero)
        if rec.count >= n:
            return
        with_neighbours = left and top
        for i in range(n):
            if (rec.mask >> i) & 1:
                continue
            s = line_of(S, i)
            if not with_neighbours:
                out = [colour_of[int(v)] for v in s]
                if cols:
                    B[:, i] = out
                else:
                    B[i] = out
                continue
            # The line in the plane, the sample before it and the line before it.
            if cols:
                l = int(D[y0 - 1, x0 + i])
                prev_line = D[y0:y0 + n, x0 + i - 1]
            else:
                l = int(D[y0 + i, x0 - 1])
                prev_line = D[y0 + i - 1, x0:x0 + n]
            for k in range(n):
                v = int(s[k])
                m = colour_of[v]
                out = m
                if rec.palette_size > 2:
                    a = int(prev_line[k])
                    pref = a if abs(v - a) < abs(v - m) else m
                    out = l if abs(v - l) < abs(v - pref) else pref
                if cols:
                    B[k, i] = out
                else:
                    B[i, k] = out
                l = out


def cluster(pairs, t):
    palette = []
    for p in range(len(pairs)):
        count = pairs[p][1]
        if count == 0:
            continue
        r = pairs[p][0]
        pending = None
        passing = False
        for q in range(p + 1, len(pairs)):
            c, g = pairs[q]
            if g == 0:
                continue
            if g == count:
                if passing:
                    continue
                d = (c - r) & 0xFFFF
                if d <= 2 * t and d * g < 192:
                    pairs[q][1] = 0
                    pending = c
                else:
                    if pending is not None:
                        r, pending = (pending + r) // 2, None
                    passing = True
                continue
            if pending is not None:
                r, pending = (pending + r) // 2, None
            d = abs(c - r)
            if d <= t and d * g < 192:
                pairs[q][1] = 0
        if pending is not None:
            r = (pending + r) // 2
        palette.append(r)
    return palette


def assign(hist, palette, t):
    mapping, counts = {}, [0] * len(palette)
    for k, g in enumerate(palette):
        for v in range(max(g - t, 0), min(g + t, 255) + 1):
            if hist[v] == 0:
                continue
            if v in mapping:
                if abs(v - g) >= abs(v - palette[mapping[v]]):
                    continue
                counts[mapping[v]] -= int(hist[v])
            mapping[v] = k
            counts[k] += int(hist[v])
    for v in range(256):
        if hist[v] and v not in mapping:
            k = min(range(len(palette)), key=lambda j: (abs(v - palette[j]), j))
            mapping[v] = k
            counts[k] += int(hist[v])
    return mapping, counts


class PlaneWriter:
    """Writes one plane from a model record and the plane's samples by the syntax rules."""

    def __init__(self, w):
        self.w = w
        self.run = 0

    def write(self, rec, prev, D, y0, x0, n, left, top):
        w, full = self.w, (1 << n) - 1
        self.rec, self.n = rec, n
        cols = rec.mode == 1
        self.get = (lambda i, k: int(D[y0 + k, x0 + i])) if cols else (lambda i, k: int(D[y0 + i, x0 + k]))
        w.flag(1 if left and prev.mode == 0 else 0, int(rec.mode == 0))
        if rec.mode != 0:
            w.flag(2, int(rec.mode == 1))
        if rec.mode != 2:
            self.lines(prev, D, y0, x0, n, left, top, full)
        if rec.mask == full:
            rec.written = []
            return
        two = rec.palette_size == 2
        w.flag(13 + (1 if left and len(prev.written) == 2 else 0), int(two))
        if left:
            self.source = list(prev.written) if prev.written else list(prev.line_colours)
        else:
            self.source = list(rec.line_colours) if rec.count else []
        if two:
            self.bitmap()
        else:
            self.palette()

    def lines(self, prev, D, y0, x0, n, left, top, full):
        w, rec = self.w, self.rec
        counts = rec.mode == 0 and left and prev.mode == 0
        pmask = prev.mask if counts else 0
        w.flag(3 + (1 if pmask & full == full else 0), int(rec.mask == full))
        if rec.mask != full:
            if w.cabac:
                for i in range(n):
                    w.flag(5 + ((pmask >> i) & 1), (rec.mask >> i) & 1)
            else:
                w.raw(n, rec.mask)
        if rec.count > 1:
            w.flag(7 + (prev.no_ramp if left else 0), rec.no_ramp)
            if rec.no_ramp:
                w.flag(9 + (prev.all_zero if left else 0), rec.all_zero)
                if not rec.all_zero:
                    w.flag(11 + (prev.one_value if left else 0), rec.one_value)
        beside = top if rec.mode == 1 else left
        coded = [i for i in range(n) if (rec.mask >> i) & 1]
        if rec.all_zero:
            if not beside:
                w.raw(8, rec.values[coded[0]])
            return
        if rec.one_value:
            if beside:
                w.signed(rec.diffs[coded[0]])
            else:
                w.raw(8, rec.values[coded[0]])
            return
        for j, i in enumerate(coded):
            if j == 0 and not beside:
                w.raw(8, rec.values[i])
            else:
                w.signed(rec.diffs[i])
            if not rec.no_ramp:
                w.signed(rec.slopes[i])

    def colour(self, c):
        w, src = self.w, self.source
        if src:
            found = c in src
            w.flag(16, int(found))
            if found:
                w.raw(tp.index_bits(len(src)), src.index(c))
                return
        w.raw(8, c)

    def bitmap(self):
        w, rec, n = self.w, self.rec, self.n
        c = list(rec.colour)
        taken = False
        if len(self.source) == 2:
            taken = c[0] in self.source and c[1] in self.source
            w.flag(15, int(taken))
            if taken:
                c = list(self.source)
        if not taken:
            self.colour(c[0])
            self.colour(c[1])
        rec.colour = c
        rec.written = c
        for i in range(n):
            if (rec.mask >> i) & 1:
                continue
            line = [self.get(i, k) for k in range(n)]
            if not w.cabac:
                w.raw(n, sum((1 if line[k] != c[0] else 0) << k for k in range(n)))
                continue
            w.bit(int(line[0] != c[0]))
            run = 0
            for k in range(1, n):
                like_above = i > 0 and self.get(i - 1, k) == line[k - 1]
                w.flag(33 if like_above else 17 + run, int(line[k] == line[k - 1]))
                run = run + 1 if line[k] == line[k - 1] else 0

    def index(self, v, present):
        """Writes v's index among the palette without the present neighbours' entries; a new
        colour is the index past the palette, then its colour."""
        pal = self.rec.written
        at = [pal.index(p) for p in present if p in pal]
        alternatives = len(pal) + 1 - len(at)
        k = pal.index(v) if v in pal else len(pal)
        k -= sum(1 for a in at if a < k)
        if alternatives > 1:
            self.w.raw(tp.index_bits(alternatives), k)
        if v not in pal:
            self.colour(v)
            pal.append(v)

    def pixel(self, v, a, ctx):
        self.w.flag(ctx, int(v == a))
        if v != a:
            self.index(v, [a])

    def line(self, i, r):
        n = self.n
        self.pixel(self.get(i, 0), self.get(r, 0), 32)
        self.run = 0
        for k in range(1, n):
            v, left, above = self.get(i, k), self.get(i, k - 1), self.get(r, k)
            if left == above:
                self.pixel(v, left, 33)
            else:
                self.w.flag(17 + self.run, int(v == left))
                if v != left:
                    self.w.flag(32, int(v == above))
                    if v != above:
                        self.index(v, [left, above])
            self.run = self.run + 1 if v == left else 0

    def palette(self):
        rec, n = self.rec, self.n
        rec.written = []
        if rec.mode == 2:
            first = self.get(0, 0)
            self.colour(first)
            rec.written.append(first)
            self.run = 0
            for k in range(1, n):
                v, left = self.get(0, k), self.get(0, k - 1)
                self.pixel(v, left, 17 + self.run)
                self.run = self.run + 1 if v == left else 0
            for i in range(1, n):
                self.line(i, i - 1)
            return
        for i in range(rec.first - 1, -1, -1):
            self.line(i, i + 1)
        for i in range(rec.first + 1, n):
            if not (rec.mask >> i) & 1:
                self.line(i, i - 1)


def main():
    out = subprocess.run([sys.argv[1], str(CASES), "20261218"], capture_output=True, text=True, check=True)
    failures = 0
    kinds = {}
    for k, line in enumerate(out.stdout.splitlines()):
        case = json.loads(line)
        cabac, left, top = case["cabac"], case["left"], case["top"]
        w = tp.Writer(cabac)
        q = Quantiser()
        planes = [np.zeros((32, 48), dtype=np.int64), np.zeros((16, 24), dtype=np.int64),
                  np.zeros((16, 24), dtype=np.int64)]
        prev = [Record() for _ in range(3)]
        cur = [Record() for _ in range(3)]
        problems = []
        for p in range(3):
            n = 8 if p else 16
            planes[p][n - 1, n:2 * n] = np.frombuffer(bytes.fromhex(case["above"][p]), dtype=np.uint8)
        if left:
            for p in range(3):
                n = 8 if p else 16
                an = case["prev"]
                tol = an["tolerance"] // 2 if p else an["tolerance"]
                q.quantise(prev[p], planes[p], n, 0, block(case["prev_source"][p], n), p, tol, an, False, False)
            for p in range(3):
                n = 8 if p else 16
                PlaneWriter(w).write(prev[p], Record(), planes[p], n, 0, n, False, False)
                if not np.array_equal(planes[p][n:2 * n, 0:n], block(case["prev_recon"][p], n)):
                    problems.append("previous reconstruction, plane %d" % p)
        for p in range(3):
            n = 8 if p else 16
            an = case["cur"]
            tol = an["tolerance"] // 2 if p else an["tolerance"]
            q.quantise(cur[p], planes[p], n, n, block(case["cur_source"][p], n), p, tol, an, left, top)
            mode, mask, _ = case["record"][p]
            if (cur[p].mode, cur[p].mask) != (mode, mask):
                problems.append("plane %d line mode/mask: model %d/%04x, encoder %d/%04x" %
                                (p, cur[p].mode, cur[p].mask, mode, mask))
            if not np.array_equal(planes[p][n:2 * n, n:2 * n], block(case["cur_recon"][p], n)):
                problems.append("reconstruction, plane %d" % p)
            kind = "mode %d, %s%s" % (cur[p].mode, "all flat" if cur[p].count == n else
                                      "two colours" if cur[p].palette_size == 2 else "palette",
                                      ", neighbours" if left and top else "")
            kinds[kind] = kinds.get(kind, 0) + 1
        for p in range(3):
            n = 8 if p else 16
            PlaneWriter(w).write(cur[p], prev[p] if left else Record(), planes[p], n, n, n, left, top)
        written = len(w.bits)
        data, _ = w.finish()
        if data.hex() != case["stream"]:
            problems.append("stream differs (%d bytes model, %d encoder)" % (len(data), len(case["stream"]) // 2))
        if not cabac and written != case["bits"]:
            problems.append("bits: model %d, encoder %d" % (written, case["bits"]))
        if problems:
            failures += 1
            if failures <= 10:
                print("FAIL case %d (%s, left %s, top %s): %s" % (k, "CABAC" if cabac else "CAVLC", left, top,
                                                                   "; ".join(problems)))
    print("%d macroblocks, %d failed; planes by kind %s" % (CASES, failures, sorted(kinds.items())))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
