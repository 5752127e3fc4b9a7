"""Screen-content streams written from the H.264 standard and the screen tools' own rules,
with the pictures, static counts and screen flags those rules give.

Macroblocks: I_PCM, text (three planes through text_peer's plane writer), intra copy (the
neighbours' vector, or it plus a whole-sample mvd), P_Skip and P_L0_16x16 without residual,
in CAVLC or CABAC (cabac_model's engine, the standard's context values, the text contexts
and the screen flags' fixed states), at screen tool levels 0, 1 and 2. Shares no code with
the codec. The slice QP stays below 16, so the loop filter runs but changes no sample, and
the pictures are plain copies and text planes.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import cabac_model as cm  # noqa: E402
import text_peer  # noqa: E402

SLICE_QP = 12

# Macroblock type codes of the decoder's records, by kind (intra copies take the inter form).
TYPE_CODE = {"pcm": 10, "text": 12, "copy": 0, "skip": 5, "p16": 0}

# Contexts beyond the standard's 460: the text contexts, then the text flag by the number
# of text neighbours and the text-residual, intra-copy and neighbour-vector flags.
TEXT_BASE = 460
TEXT_FLAG = TEXT_BASE + len(text_peer.TEXT_STATES)
INTRA_COPY_FLAG = TEXT_FLAG + 4
NEIGHBOUR_FLAG = TEXT_FLAG + 5
SC_STATES = [0x44, 0x09, 0x59, 0x7D, 0x7D, 0x7D]


class Bits:
    def __init__(self):
        self.bits = []

    def u(self, n, v):
        self.bits += [(v >> (n - 1 - i)) & 1 for i in range(n)]

    def ue(self, v):
        code = v + 1
        n = code.bit_length()
        self.u(n - 1, 0)
        self.u(n, code)

    def se(self, v):
        self.ue(2 * v - 1 if v > 0 else -2 * v)


def escape(rbsp):
    """The bytes of a NAL unit's RBSP as the unit carries them: a 03 before any byte of 3 or
    less that follows two zero bytes."""
    out = bytearray()
    zeros = 0
    for byte in rbsp:
        if zeros >= 2 and byte <= 3:
            out.append(3)
            zeros = 0
        out.append(byte)
        zeros = zeros + 1 if byte == 0 else 0
    return bytes(out)


def nal(ref_idc, unit_type, bits):
    """bits: the RBSP with its stop bit and alignment."""
    assert len(bits) % 8 == 0
    rbsp = bytes(int("".join(map(str, bits[i:i + 8])), 2) for i in range(0, len(bits), 8))
    return b"\x00\x00\x00\x01" + bytes([ref_idc << 5 | unit_type]) + escape(rbsp)


def trailing(bits):
    bits.append(1)
    while len(bits) % 8:
        bits.append(0)
    return bits


def sps(width, height, level):
    b = Bits()
    b.u(8, 77), b.u(5, 0), b.u(3, level), b.u(8, 40), b.ue(0)
    b.ue(4)  # log2_max_frame_num_minus4
    b.ue(2)  # pic_order_cnt_type 2: output in decoding order
    b.ue(1), b.u(1, 0)  # one reference frame
    b.ue(width - 1), b.ue(height - 1)
    b.u(1, 1), b.u(1, 1), b.u(1, 0), b.u(1, 0)  # frame_mbs_only, direct_8x8, no cropping, no VUI
    return nal(3, 7, trailing(b.bits))


def pps(cabac):
    b = Bits()
    b.ue(0), b.ue(0), b.u(1, int(cabac)), b.u(1, 0), b.ue(0)
    b.ue(0), b.ue(0), b.u(1, 0), b.u(2, 0)  # one reference, no weights
    b.se(SLICE_QP - 26), b.se(0), b.se(0)
    b.u(1, 0), b.u(1, 0), b.u(1, 0)  # filter control absent: the filter runs with offsets 0
    return nal(3, 8, trailing(b.bits))


class Mb:
    """kind: pcm, text, copy, skip or p16. copy: vector None for the neighbours' one, else
    the mvd in whole samples. p16: the vector in quarter samples (whole samples only)."""

    def __init__(self, kind, mvd=None, mv=(0, 0)):
        self.kind, self.mvd, self.want_mv = kind, mvd, mv
        # Filled while writing.
        self.slice = -1
        self.mv = (0, 0)           # block 0's vector
        self.ref = -1
        self.mvd_edge = (0, 0)     # the mvd at the blocks its right and lower neighbours read
        self.text_records = None   # per plane
        self.steps = None
        self.entry = 0
        self.static = 0
        self.qp = SLICE_QP


class Picture:
    def __init__(self, w, h):
        self.w, self.h = w, h
        self.planes = [bytearray(256 * w * h), bytearray(64 * w * h), bytearray(64 * w * h)]
        self.mbs = []
        self.static_count = 0
        self.screen_flag = 0

    def stride(self, p):
        return 16 * self.w if p == 0 else 8 * self.w

    def get(self, p, x, y):
        return self.planes[p][y * self.stride(p) + x]

    def put(self, p, x, y, v):
        self.planes[p][y * self.stride(p) + x] = v

    def i420(self):
        return bytes(self.planes[0] + self.planes[1] + self.planes[2])


class SliceWriter:
    def __init__(self, builder, pic, ref, islice, first, count, index):
        self.b, self.pic, self.ref, self.islice = builder, pic, ref, islice
        self.first, self.end, self.index = first, first + count, index
        self.cabac, self.level = builder.cabac, builder.level
        if self.cabac:
            model = 3 if islice else 0
            states = [cm.init_state(m, n, SLICE_QP) for (m, n) in builder.models[model]]
            states += [cm.from_state_byte(v) for v in text_peer.TEXT_STATES]
            states += [cm.from_state_byte(v) for v in SC_STATES]
            self.enc = cm.Encoder(states)
        else:
            self.bits = []
        self.skip_run = 0

    # ---- neighbours

    def mb_at(self, m):
        return self.pic.mbs[m]

    def available(self, m, dx, dy):
        w = self.pic.w
        x, y = m % w + dx, m // w + dy
        if x < 0 or y < 0 or x >= w:
            return None
        n = y * w + x
        if n >= m or self.pic.mbs[n].slice != self.index:
            return None
        return self.pic.mbs[n]

    # ---- syntax pieces

    def ue(self, v):
        b = Bits()
        b.ue(v)
        self.bits += b.bits

    def se(self, v):
        b = Bits()
        b.se(v)
        self.bits += b.bits

    def text_neighbours(self, m):
        return sum(1 for n in (self.available(m, -1, 0), self.available(m, 0, -1)) if n and n.kind == "text")

    def text_flag(self, m, v):
        self.enc.decision(TEXT_FLAG + self.text_neighbours(m), v)

    def mvd_inc(self, m, comp):
        total = 0
        for n in (self.available(m, -1, 0), self.available(m, 0, -1)):
            if n is not None:
                total += abs(n.mvd_edge[comp])
        return 0 if total < 3 else 1 if total <= 32 else 2

    def write_mvd(self, m, mvd):
        if self.cabac:
            self.enc.mvd(mvd[0], 40, self.mvd_inc(m, 0))
            self.enc.mvd(mvd[1], 47, self.mvd_inc(m, 1))
        else:
            self.se(mvd[0]), self.se(mvd[1])

    def write_zero_cbp(self, m):
        if not self.cabac:
            self.ue(0)  # inter mapping: code 0 is pattern 0
            return
        left, top = self.available(m, -1, 0), self.available(m, 0, -1)

        def luma_term(n):  # 1 where the neighbouring 8x8 block has no coefficients
            return 0 if n is None or n.kind == "pcm" else 1

        for b8 in range(4):
            a = luma_term(left) if b8 % 2 == 0 else 1
            b = luma_term(top) if b8 < 2 else 1
            self.enc.decision(73 + a + 2 * b, 0)

        def chroma_term(n):
            return 1 if n is not None and n.kind == "pcm" else 0

        self.enc.decision(77 + chroma_term(left) + 2 * chroma_term(top), 0)

    def write_pcm(self, m, samples, islice):
        if self.cabac:
            if self.level != 0:
                self.text_flag(m, 0)
            if islice:
                inc = sum(1 for n in (self.available(m, -1, 0), self.available(m, 0, -1)) if n is not None)
                self.enc.decision(3 + inc, 1)
            else:
                self.enc.decision(17, 1)
            self.enc.terminate(1)
            self.enc.align_zero()
            for v in samples:
                self.enc.raw_byte(v)
            self.enc.start()
        else:
            self.ue(25 if islice else 30)
            while len(self.bits) % 8:
                self.bits.append(0)
            for v in samples:
                self.bits += [(v >> (7 - i)) & 1 for i in range(8)]

    # ---- macroblocks

    def source_ok(self, m, mv):
        """A whole-sample copy source inside the picture on macroblocks decoded before m."""
        w = self.pic.w
        if mv[0] % 4 or mv[1] % 4:
            return False
        sx, sy = 16 * (m % w) + mv[0] // 4, 16 * (m // w) + mv[1] // 4
        if sx < 0 or sy < 0 or sx + 16 > 16 * w or sy + 16 > 16 * self.pic.h:
            return False
        return all(self.pic.mbs[(yy // 16) * w + xx // 16].slice >= 0 and (yy // 16) * w + xx // 16 < m
                   for yy in (sy, sy + 15) for xx in (sx, sx + 15))

    def plan_copy(self, m, mb):
        """mvd "any": the neighbours' vector where its source is decoded (half the time),
        else an mvd to a random decoded source; an I_PCM macroblock where there is none."""
        cand = self.candidate(m)
        if self.source_ok(m, cand) and self.b.rng.random() < 0.5:
            mb.mvd = None
            return
        x, y = 16 * (m % self.pic.w), 16 * (m // self.pic.w)
        for _ in range(50):
            sx = self.b.rng.randrange(16 * self.pic.w - 15)
            sy = self.b.rng.randrange(max(1, y + 1))
            mv = (4 * (sx - x), 4 * (sy - y))
            if self.source_ok(m, mv):
                mb.mvd = ((mv[0] - cand[0]) // 4, (mv[1] - cand[1]) // 4)
                return
        mb.kind, mb.mvd = "pcm", None

    def write_mb(self, m, mb):
        if mb.kind == "copy" and mb.mvd == "any":
            self.plan_copy(m, mb)
        mb.slice = self.index
        x, y = 16 * (m % self.pic.w), 16 * (m // self.pic.w)
        if not self.islice:
            if self.cabac:
                left, top = self.available(m, -1, 0), self.available(m, 0, -1)
                inc = sum(1 for n in (left, top) if n is not None and n.kind != "skip")
                self.enc.decision(11 + inc, 1 if mb.kind == "skip" else 0)
            elif mb.kind == "skip":
                self.skip_run += 1
            else:
                self.ue(self.skip_run)
                self.skip_run = 0
            if not self.cabac or mb.kind != "skip":
                if mb.kind in ("pcm", "text"):
                    if self.cabac:
                        self.enc.decision(14, 1)
        if mb.kind == "pcm":
            samples = self.b.rng_samples()
            self.write_pcm(m, samples, self.islice)
            self.place(x, y, samples)
        elif mb.kind == "text":
            self.write_text(m, mb, x, y)
        elif mb.kind == "copy":
            self.write_copy(m, mb, x, y)
        else:
            self.write_inter(m, mb, x, y)

    def place(self, x, y, samples):
        at = 0
        for p, n in ((0, 16), (1, 8), (2, 8)):
            ox, oy = (x, y) if p == 0 else (x // 2, y // 2)
            for r in range(n):
                for c in range(n):
                    self.pic.put(p, ox + c, oy + r, samples[at])
                    at += 1

    def write_text(self, m, mb, x, y):
        assert self.cabac is False or self.level != 0, "CABAC has no text macroblocks at level 0"
        if self.cabac:
            self.text_flag(m, 1)
            if self.islice and self.level == 2:
                self.enc.decision(INTRA_COPY_FLAG, 0)
        else:
            self.ue(26 if self.islice else 31)
            if self.islice and self.level == 2:
                self.ue(0)
        left, top = self.available(m, -1, 0), self.available(m, 0, -1)
        left_text = left is not None and left.kind == "text"
        top_text = top is not None and top.kind == "text"
        writer = text_peer.Writer(self.cabac, self.enc if self.cabac else None, TEXT_BASE,
                                  None if self.cabac else self.bits)
        mb.text_records, mb.steps = [], []
        for p, n in ((0, 16), (1, 8), (2, 8)):
            ox, oy = (x, y) if p == 0 else (x // 2, y // 2)
            left_s = [self.pic.get(p, ox - 1, oy + i) for i in range(n)] if left_text else None
            top_s = [self.pic.get(p, ox + i, oy - 1) for i in range(n)] if top_text else None
            prev = left.text_records[p] if left_text else text_peer.Record()
            plane = text_peer.Plane(self.b.rng, self.cabac, n, prev, left_s, top_s, writer)
            plane.write_syntax()
            for r in range(n):
                for c in range(n):
                    self.pic.put(p, ox + c, oy + r, plane.s[r][c])
            mb.text_records.append(plane.cur)
            mb.steps.append(plane.step)

    def candidate(self, m):
        """The first non-zero block-0 vector of the left, top and top-right neighbours."""
        for n in (self.available(m, -1, 0), self.available(m, 0, -1), self.available(m, 1, -1)):
            if n is not None and n.mv != (0, 0):
                return n.mv
        return (0, 0)

    def write_copy(self, m, mb, x, y):
        assert self.islice and self.level == 2
        if self.cabac:
            self.text_flag(m, 1)
            self.enc.decision(INTRA_COPY_FLAG, 1)
            self.enc.decision(NEIGHBOUR_FLAG, int(mb.mvd is None))
        else:
            self.ue(26), self.ue(1), self.ue(1 if mb.mvd is None else 0)
        cand = self.candidate(m)
        if mb.mvd is None:
            mb.mv = cand
            mb.mvd_edge = (0, 0)  # only block 0 keeps the vector as its mvd
        else:
            self.write_mvd(m, mb.mvd)
            self.write_zero_cbp(m)
            mb.mv = (cand[0] + 4 * mb.mvd[0], cand[1] + 4 * mb.mvd[1])
            mb.mvd_edge = (4 * mb.mvd[0], 4 * mb.mvd[1])
        mb.ref = 0
        assert self.source_ok(m, mb.mv), "a copy from outside the decoded part"
        self.predict(self.pic, x, y, mb.mv)

    def neighbour_motion(self, n):
        """(available, refIdx, mv) of a neighbouring partition for the vector prediction."""
        if n is None:
            return False, -1, (0, 0)
        if n.kind in ("pcm", "text"):
            return True, -1, (0, 0)
        return True, 0, n.mv

    def predictor(self, m):
        a = self.neighbour_motion(self.available(m, -1, 0))
        b = self.neighbour_motion(self.available(m, 0, -1))
        c = self.neighbour_motion(self.available(m, 1, -1))
        if not c[0]:
            c = self.neighbour_motion(self.available(m, -1, -1))
        if not b[0] and not c[0] and a[0]:
            b = c = a
        refs = [a[1], b[1], c[1]]
        if refs.count(0) == 1:
            return (a, b, c)[refs.index(0)][2]
        return tuple(sorted((a[2][k], b[2][k], c[2][k]))[1] for k in range(2))

    def write_inter(self, m, mb, x, y):
        if mb.kind == "skip":
            a = self.neighbour_motion(self.available(m, -1, 0))
            b = self.neighbour_motion(self.available(m, 0, -1))
            if not a[0] or not b[0] or (a[1] == 0 and a[2] == (0, 0)) or (b[1] == 0 and b[2] == (0, 0)):
                mb.mv = (0, 0)
            else:
                mb.mv = self.predictor(m)
            mb.mvd_edge = (0, 0)
        else:
            if self.cabac:
                self.enc.decision(14, 0), self.enc.decision(15, 0), self.enc.decision(16, 0)
            else:
                self.ue(0)
            mvp = self.predictor(m)
            mvd = (mb.want_mv[0] - mvp[0], mb.want_mv[1] - mvp[1])
            self.write_mvd(m, mvd)
            self.write_zero_cbp(m)
            mb.mv, mb.mvd_edge = mb.want_mv, mvd
        assert mb.mv[0] % 4 == 0 and mb.mv[1] % 4 == 0, "whole-sample vectors only"
        mb.ref = 0
        self.predict(self.ref, x, y, mb.mv)

    def predict(self, src, x, y, mv):
        """16x16 luma at a whole-sample vector and 8x8 chroma at eighth samples, edges
        clamped (clause 8.4.2.2)."""
        def clip(v, hi):
            return 0 if v < 0 else hi if v > hi else v

        W, H = 16 * self.pic.w, 16 * self.pic.h
        dx, dy = mv[0] >> 2, mv[1] >> 2
        if not self.copy_rows(src, 0, 16, x, y, dx, dy):
            for r in range(16):
                for c in range(16):
                    self.pic.put(0, x + c, y + r, src.get(0, clip(x + c + dx, W - 1), clip(y + r + dy, H - 1)))
        fx, fy = mv[0] & 7, mv[1] & 7
        for p in (1, 2):
            if not (fx or fy) and self.copy_rows(src, p, 8, x // 2, y // 2, mv[0] >> 3, mv[1] >> 3):
                continue
            for r in range(8):
                for c in range(8):
                    xi, yi = x // 2 + c + (mv[0] >> 3), y // 2 + r + (mv[1] >> 3)

                    def s(i, j):
                        return src.get(p, clip(i, W // 2 - 1), clip(j, H // 2 - 1))

                    v = ((8 - fx) * (8 - fy) * s(xi, yi) + fx * (8 - fy) * s(xi + 1, yi) +
                         (8 - fx) * fy * s(xi, yi + 1) + fx * fy * s(xi + 1, yi + 1) + 32) >> 6
                    self.pic.put(p, x // 2 + c, y // 2 + r, v)

    def copy_rows(self, src, p, n, ox, oy, dx, dy):
        """A whole-sample block whose columns lie inside, row by row (rows clamped); False
        where columns would need clamping."""
        stride = self.pic.stride(p)
        if ox + dx < 0 or ox + dx + n > stride:
            return False
        rows = len(src.planes[p]) // stride
        for r in range(n):
            at = min(max(oy + r + dy, 0), rows - 1) * stride + ox + dx
            to = (oy + r) * stride + ox
            self.pic.planes[p][to:to + n] = src.planes[p][at:at + n]
        return True

    # ---- the static map and flags

    def finish_mb(self, m, mb):
        pic, ref = self.pic, self.ref
        if mb.kind == "text":
            mb.entry = 1
            mb.static = int(mb.steps[0] < 64 and (mb.steps[1] > 8 or mb.steps[2] > 8))
        elif mb.kind == "copy":
            mb.entry = 1
            mb.static = 0  # an I slice's references carry no screen flag
        elif mb.kind == "pcm":
            mb.entry = mb.static = 0
            mb.qp = 0  # the filter takes I_PCM samples as lossless
        else:
            mb.static = ref.screen_flag
            wx, wy = mb.mv[0] >> 2, mb.mv[1] >> 2
            cols = range((m % pic.w) + (wx >> 4), (m % pic.w) + (wx >> 4) + (2 if wx % 16 else 1))
            rows = range((m // pic.w) + (wy >> 4), (m // pic.w) + (wy >> 4) + (2 if wy % 16 else 1))
            inside = cols[0] >= 0 and rows[0] >= 0 and cols[-1] < pic.w and rows[-1] < pic.h
            mb.entry = int(inside and all(ref.mbs[r * pic.w + c].entry for r in rows for c in cols))
        if (self.level == 2 and mb.entry) or (self.level != 2 and mb.kind == "text"):
            mb.qp = 0
        pic.static_count += mb.static

    def write(self):
        for m in range(self.first, self.end):
            mb = self.pic.mbs[m]
            self.write_mb(m, mb)
            self.finish_mb(m, mb)
            last = m == self.end - 1
            if self.cabac:
                self.enc.terminate(1 if last else 0)
        if self.cabac:
            return self.enc.data()
        if self.skip_run:
            self.ue(self.skip_run)
        return None

    def header(self, frame_num, idr):
        b = Bits()
        b.ue(self.first), b.ue(7 if self.islice else 5), b.ue(0), b.u(8, frame_num)
        if idr:
            b.ue(0)
        if not self.islice:
            b.u(1, 0), b.u(1, 0)  # no override, no list modification
        if idr:
            b.u(1, 0), b.u(1, 0)
        else:
            b.u(1, 0)  # sliding window
        if self.cabac and not self.islice:
            b.ue(0)  # cabac_init_idc
        b.se(0)  # slice_qp_delta
        return b.bits


class Builder:
    """A stream of pictures given as lists of kinds, written as one or more slices each."""

    def __init__(self, w, h, level, cabac, rng, models=None):
        self.w, self.h, self.level, self.cabac, self.rng = w, h, level, cabac, rng
        self.models = models
        self.units = [sps(w, h, level), pps(cabac)]
        self.pictures = []
        self.frame_num = 0

    def rng_samples(self):
        return [self.rng.randrange(1, 256) for _ in range(384)]

    def add(self, mbs, intra, slices=1, idr=None):
        pic = Picture(self.w, self.h)
        pic.mbs = mbs
        assert len(mbs) == self.w * self.h
        ref = self.pictures[-1] if self.pictures else None
        idr = (not self.pictures) if idr is None else idr
        self.frame_num = 0 if idr else self.frame_num + 1
        total = len(mbs)
        bounds = [total * k // slices for k in range(slices + 1)]
        for k in range(slices):
            s = SliceWriter(self, pic, ref, intra, bounds[k], bounds[k + 1] - bounds[k], k)
            head = s.header(self.frame_num, idr)
            if self.cabac:
                data = s.write()
                while len(head) % 8:
                    head.append(1)  # cabac_alignment_one_bit
                bits = head + [int(c) for byte in data for c in format(byte, "08b")]
            else:
                s.bits += head  # I_PCM samples align within the whole unit
                s.write()
                bits = trailing(s.bits)
            self.units.append(nal(3 if intra else 2, 5 if idr else 1, bits))
        pic.screen_flag = int(pic.static_count >= 100 or 100 * pic.static_count >= 5 * total)
        self.pictures.append(pic)
        return pic

    def stream(self):
        return b"".join(self.units)


def bench_stream(slices, pictures=5, seed=1088):
    """1920x1088 at level 2, CABAC: a picture of text macroblocks, then P pictures where one
    macroblock in twenty is new text and the rest is skipped."""
    import random
    sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "support"))
    from setup_skip import not_installed
    rng = random.Random(seed)
    b = Builder(120, 68, 2, True, rng, cm.libavcodec_init_values(not_installed))
    b.add([Mb("text") for _ in range(120 * 68)], True, slices)
    for _ in range(pictures - 1):
        b.add([Mb("text") if rng.random() < 0.05 else Mb("skip") for _ in range(120 * 68)], False, slices)
    return b.stream()


if __name__ == "__main__":
    # sc_stream_builder.py bench SLICES: the benchmark's stream on stdout.
    if len(sys.argv) != 3 or sys.argv[1] != "bench":
        print("usage: sc_stream_builder.py bench SLICES", file=sys.stderr)
        sys.exit(2)
    sys.stdout.buffer.write(bench_stream(int(sys.argv[2])))
