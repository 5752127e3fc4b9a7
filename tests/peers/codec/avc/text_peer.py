#!/usr/bin/env python3
"""Text macroblocks of screen-content streams against a writer of their own.

No standard tool reads this syntax. The writer here makes seeded random planes of every kind
(line modes 0, 1 and 2; all lines or some coded; flat, ramped, neighbour-copied and
shared-colour lines; two-colour and palette remainders; text neighbours on the left and
above or not), writes them from the syntax's rules (CAVLC as raw bits; CABAC through
cabac_model.py with the 34 text contexts) and keeps the samples those rules give. The
decoder (text_tool) must give the same samples, read exactly the written bits, and leave
the same palette, line colours and largest colour step.
"""
import os
import random
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import cabac_model as cm  # noqa: E402

CASES = 600

# The text contexts' initial states, as the syntax lists them (2 * pStateIdx + valMPS).
TEXT_STATES = [0x1D, 0x59, 0x71, 0x10, 0x59, 0x08, 0x31, 0x29, 0x61, 0x30, 0x39, 0x30, 0x40, 0x20, 0x21,
               0x08, 0x08, 0x20, 0x0E, 0x00, 0x0F, 0x0F, 0x0F, 0x0F, 0x11, 0x0F, 0x0F, 0x09, 0x0F, 0x09,
               0x08, 0x7C, 0x07, 0x39]
RAMP_WEIGHTS = [0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16]


class Writer:
    """Raw bits (CAVLC) or bins of a CABAC encoder whose text contexts start at ctx_base. A
    stream writer hands in its own bit list or encoder; alone, a plane gets fresh ones."""

    def __init__(self, cabac, enc=None, ctx_base=0, bits=None):
        self.cabac = cabac
        self.bits = [] if bits is None else bits
        self.enc = enc if enc is not None or not cabac else cm.Encoder([cm.from_state_byte(b) for b in TEXT_STATES])
        self.ctx_base = ctx_base

    def bit(self, b):
        if self.cabac:
            self.enc.bypass(b)
        else:
            self.bits.append(b)

    def flag(self, ctx, b):
        if self.cabac:
            self.enc.decision(self.ctx_base + ctx, b)
        else:
            self.bits.append(b)

    def raw(self, n, value):
        for i in reversed(range(n)):
            self.bit((value >> i) & 1)

    def signed(self, v):
        code = 2 * v - 1 if v > 0 else -2 * v
        if self.cabac:  # zero-order Exp-Golomb in bypass bins: ones, a zero, the suffix
            ones = (code + 1).bit_length() - 1
            for _ in range(ones):
                self.bit(1)
            self.bit(0)
            self.raw(ones, code + 1 - (1 << ones))
        else:  # se(v)
            zeros = (code + 1).bit_length() - 1
            self.raw(zeros, 0)
            self.raw(zeros + 1, code + 1)

    def finish(self):
        if self.cabac:
            self.enc.terminate(1)
            bits = list(self.enc.bits)
        else:
            bits = self.bits + [1]
        written = len(self.bits)
        while len(bits) % 8:
            bits.append(0)
        data = bytes(int("".join(map(str, bits[i:i + 8])), 2) for i in range(0, len(bits), 8))
        return data, written


class Record:
    def __init__(self):
        self.line_mode = 0
        self.mask = 0
        self.flat = self.copy = self.shared = 0
        self.colours = []  # the palette, or the two colours
        self.line_colours = []

    def text(self):
        def hx(values):
            return bytes(values).hex() if values else "-"
        return "%d,%d,%d,%d,%d,%d,%s,%d,%s" % (self.line_mode, self.mask, self.flat, self.copy, self.shared,
                                              len(self.colours), hx(self.colours), len(self.line_colours),
                                              hx(self.line_colours))


def index_bits(n):
    return (n - 1).bit_length() if n > 1 else 0


def ramp(start, slope, i, log2n):
    return (start + (((1 << (log2n - 1)) + slope * RAMP_WEIGHTS[i]) >> log2n)) % 256


class Plane:
    """One plane written and decoded by the rules at once."""

    def __init__(self, rng, cabac, n, prev, left_samples, top_samples, writer=None):
        self.rng, self.n, self.prev = rng, n, prev
        self.log2n = 4 if n == 16 else 3
        self.w = writer if writer is not None else Writer(cabac)
        self.left, self.top = left_samples, top_samples  # None when not text
        self.s = [[None] * n for _ in range(n)]
        self.cur = Record()
        self.step = 0
        self.run = 0

    # Lines: rows in line modes 0 and 2, columns in 1.
    def get(self, i, j):
        return self.s[i][j] if self.cur.line_mode != 1 else self.s[j][i]

    def put(self, i, j, v):
        if self.cur.line_mode != 1:
            self.s[i][j] = v
        else:
            self.s[j][i] = v

    def left_text(self):
        return self.left is not None

    def write(self):
        self.write_syntax()
        return self.w.finish()

    def write_syntax(self):
        rng, w, cur, prev, n = self.rng, self.w, self.cur, self.prev, self.n
        full = (1 << n) - 1
        mode = rng.choice([0, 1, 2])
        cur.line_mode = mode
        a_ctx = 1 if self.left_text() and prev.line_mode == 0 else 0
        if mode == 0:
            w.flag(a_ctx, 1)
        else:
            w.flag(a_ctx, 0)
            w.flag(2, 1 if mode == 1 else 0)
        if mode != 2:
            self.write_lines(full)
        if cur.mask != full:
            two = rng.random() < 0.4
            w.flag(13 + (1 if self.left_text() and len(prev.colours) == 2 else 0), int(two))
            if self.left_text():
                self.source = list(prev.colours) if prev.colours else list(prev.line_colours)
            else:
                self.source = list(cur.line_colours)
            self.kind = "two colours" if two else "palette"
            if two:
                self.write_bitmap()
            else:
                self.write_palette()
        else:
            self.kind = "all lines"

    def write_lines(self, full):
        rng, w, cur, prev, n = self.rng, self.w, self.cur, self.prev, self.n
        counts = cur.line_mode == 0 and self.left_text() and prev.line_mode == 0
        prev_mask = prev.mask if counts else 0
        all_lines = rng.random() < 0.3
        w.flag(3 + (1 if prev_mask & full == full else 0), int(all_lines))
        if all_lines:
            mask = full
        else:
            mask = 0
            while mask == 0:
                density = rng.choice([0.1, 0.4, 0.8])
                mask = sum(1 << i for i in range(n) if rng.random() < density)
            if w.cabac:
                for i in range(n):
                    w.flag(5 + ((prev_mask >> i) & 1), (mask >> i) & 1)
            else:
                w.raw(n, mask)
        cur.mask = mask
        coded = [i for i in range(n) if (mask >> i) & 1]
        if len(coded) > 1:
            cur.flat = int(rng.random() < 0.5)
            w.flag(7 + (prev.flat if self.left_text() else 0), cur.flat)
            if cur.flat:
                cur.copy = int(rng.random() < 0.4)
                w.flag(9 + (prev.copy if self.left_text() else 0), cur.copy)
                if not cur.copy:
                    cur.shared = int(rng.random() < 0.5)
                    w.flag(11 + (prev.shared if self.left_text() else 0), cur.shared)
        beside = self.top if cur.line_mode == 1 else self.left

        def colour_line(i, c):
            if c not in cur.line_colours:
                cur.line_colours.append(c)

        if cur.copy or cur.shared:
            colour = None
            if cur.shared and beside is not None:
                delta = rng.randint(-30, 30)
                w.signed(delta)
                colour = (beside[coded[0]] + delta) % 256
            elif beside is None:
                colour = rng.randrange(256)
                w.raw(8, colour)
            for i in coded:
                c = beside[i] if cur.copy and beside is not None else colour
                for j in range(self.n):
                    self.put(i, j, c)
                colour_line(i, c)
            return
        previous = None
        for i in coded:
            if beside is not None:
                delta = rng.randint(-40, 40)
                w.signed(delta)
                colour = (beside[i] + delta) % 256
            elif previous is None:
                colour = rng.randrange(256)
                w.raw(8, colour)
            else:
                delta = rng.randint(-40, 40)
                w.signed(delta)
                colour = (previous + delta) % 256
            previous = colour
            if cur.flat:
                for j in range(self.n):
                    self.put(i, j, colour)
            else:
                slope = rng.randint(-255, 255)
                w.signed(slope)
                for j in range(self.n):
                    self.put(i, j, ramp(colour, slope, j, self.log2n))
            colour_line(i, colour)

    def write_colour(self):
        """A colour from the source by the list-colour flag, or a byte."""
        rng, w, src = self.rng, self.w, self.source
        if src and rng.random() < 0.6:
            w.flag(16, 1)
            k = rng.randrange(len(src))
            if len(src) > 1:
                w.raw(index_bits(len(src)), k)
            return src[k]
        if src:
            w.flag(16, 0)
        c = rng.randrange(256)
        w.raw(8, c)
        return c

    def write_bitmap(self):
        rng, w, cur, n = self.rng, self.w, self.cur, self.n
        if len(self.source) == 2 and rng.random() < 0.6:
            w.flag(15, 1)
            c = list(self.source)
        else:
            if len(self.source) == 2:
                w.flag(15, 0)
            c = [self.write_colour(), self.write_colour()]
        cur.colours = c
        self.step = max(self.step, abs(c[0] - c[1]))
        for i in range(n):
            if (cur.mask >> i) & 1:
                continue
            bits = [int(rng.random() < 0.3) for _ in range(n)]
            for j in range(n):
                self.put(i, j, c[bits[j]])
            if not w.cabac:
                w.raw(n, sum(b << j for j, b in enumerate(bits)))
                continue
            w.bit(bits[0])
            run = 0
            for j in range(1, n):
                before = self.get(i, j - 1)
                like_above = i > 0 and self.get(i - 1, j) == before
                w.flag(33 if like_above else 17 + run, int(bits[j] == bits[j - 1]))
                run = run + 1 if self.get(i, j) == before else 0

    # Palette: the writer picks each sample and writes the shortest syntax for it.
    def pick(self, avoid):
        """A palette index not in avoid, or len(palette) for a new colour."""
        pal = self.cur.colours
        choices = [k for k in range(len(pal)) if k not in avoid]
        if choices and self.rng.random() < 0.6:
            return self.rng.choice(choices)
        return len(pal)

    def take_index(self, alternatives, present, target):
        coded = target - sum(1 for p in present if p is not None and p < target)
        assert 0 <= coded < alternatives
        if alternatives > 1:
            self.w.raw(index_bits(alternatives), coded)
        pal = self.cur.colours
        if target < len(pal):
            return pal[target]
        c = self.write_colour()
        self.map[c] = len(pal)
        pal.append(c)
        return c

    def ctx_of(self, kind):
        return 17 + self.run if kind == -2 else 32 if kind == -1 else 33

    def one_neighbour(self, a, kind):
        if self.rng.random() < 0.5:
            self.w.flag(self.ctx_of(kind), 1)
            return a
        self.w.flag(self.ctx_of(kind), 0)
        at = self.map.get(a)
        alternatives = len(self.cur.colours) + 1 - (1 if at is not None else 0)
        v = self.take_index(alternatives, [at], self.pick([at]))
        self.step = max(self.step, abs(v - a))
        return v

    def two_neighbours(self, left, above):
        r = self.rng.random()
        if r < 0.35:
            self.w.flag(17 + self.run, 1)
            return left
        self.w.flag(17 + self.run, 0)
        if r < 0.6:
            self.w.flag(32, 1)
            self.step = max(self.step, abs(above - left))
            return above
        self.w.flag(32, 0)
        at_l, at_u = self.map.get(left), self.map.get(above)
        alternatives = len(self.cur.colours) + 1 - (at_l is not None) - (at_u is not None)
        v = self.take_index(alternatives, sorted(p for p in (at_l, at_u) if p is not None), self.pick([at_l, at_u]))
        self.step = max(self.step, abs(v - left))
        return v

    def index_line(self, i, r):
        n = self.n
        self.put(i, 0, self.one_neighbour(self.get(r, 0), -1))
        self.run = 0
        for j in range(1, n):
            left, above = self.get(i, j - 1), self.get(r, j)
            v = self.one_neighbour(left, above) if left == above else self.two_neighbours(left, above)
            self.put(i, j, v)
            self.run = self.run + 1 if v == left else 0

    def write_palette(self):
        cur, n = self.cur, self.n
        cur.colours = []
        self.map = {}
        if cur.line_mode == 2:
            first = self.write_colour()
            cur.colours.append(first)
            self.map[first] = 0
            self.put(0, 0, first)
            self.run = 0
            for j in range(1, n):
                left = self.get(0, j - 1)
                v = self.one_neighbour(left, -2)
                self.put(0, j, v)
                self.run = self.run + 1 if v == left else 0
            for i in range(1, n):
                self.index_line(i, i - 1)
            return
        first = (cur.mask & -cur.mask).bit_length() - 1
        for i in range(first - 1, -1, -1):
            self.index_line(i, i + 1)
        for i in range(first + 1, n):
            if not (cur.mask >> i) & 1:
                self.index_line(i, i - 1)


def random_previous(rng, n):
    p = Record()
    p.line_mode = rng.choice([0, 1, 2])
    p.mask = rng.randrange(1 << n) if p.line_mode != 2 else 0
    p.flat, p.copy, p.shared = (rng.randint(0, 1) for _ in range(3))
    kind = rng.choice(["none", "two", "palette"])
    if kind == "two":
        p.colours = [rng.randrange(256), rng.randrange(256)]
    elif kind == "palette":
        p.colours = [rng.randrange(256) for _ in range(rng.randint(1, 12))]
    p.line_colours = [rng.randrange(256) for _ in range(rng.randint(0, 5))]
    return p


def main():
    rng = random.Random(20261217)
    cases, lines = [], []
    for k in range(CASES):
        cabac = k % 2 == 1
        n = 16 if rng.random() < 0.7 else 8
        prev = random_previous(rng, n)
        left = [rng.randrange(256) for _ in range(n)] if rng.random() < 0.5 else None
        top = [rng.randrange(256) for _ in range(n)] if rng.random() < 0.5 else None
        plane = Plane(rng, cabac, n, prev, left, top)
        data, written = plane.write()
        cases.append((plane, written, cabac))
        lines.append("%s %d %d %d %s %s %s %s" % ("cabac" if cabac else "cavlc", 0 if n == 16 else 1,
                                                   left is not None, top is not None, prev.text(), data.hex(),
                                                   bytes(left).hex() if left else "-",
                                                   bytes(top).hex() if top else "-"))
    out = subprocess.run([sys.argv[1]], input="\n".join(lines) + "\n", capture_output=True, text=True, check=True)
    results = out.stdout.split("\n")
    failures = 0
    for k, ((plane, written, cabac), result) in enumerate(zip(cases, results)):
        rc, consumed, end, samples, length, colours, line_colours, step = result.split()
        cur = plane.cur
        want_length = 0 if cur.mask == (1 << plane.n) - 1 else len(cur.colours)
        want = {
            "rc": "00000000",
            "samples": bytes(v for row in plane.s for v in row).hex(),
            "length": str(want_length),
            "colours": bytes(cur.colours[:want_length]).hex() or "-",
            "line colours": bytes(cur.line_colours).hex() or "-",
            "step": str(plane.step),
            "end" if cabac else "bits": "1" if cabac else str(written),
        }
        got = {"rc": rc, "samples": samples, "length": length, "colours": colours, "line colours": line_colours,
               "step": step, "end" if cabac else "bits": end if cabac else consumed}
        for key, value in want.items():
            if got[key] != value:
                failures += 1
                if failures <= 10:
                    print("FAIL case %d (%s, line mode %d) %s: want %s, got %s" %
                          (k, "CABAC" if cabac else "CAVLC", cur.line_mode, key, value, got[key]))
                break
    kinds = {}
    for plane, _, _ in cases:
        key = "line mode %d, %s" % (plane.cur.line_mode, plane.kind)
        kinds[key] = kinds.get(key, 0) + 1
    print("%d planes, %d failed; kinds %s" % (len(cases), failures, sorted(kinds.items())))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
