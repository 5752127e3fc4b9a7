"""A CABAC encoder written from the H.264 standard (clause 9.3.4: the arithmetic encoding
engine, and the binarisations of clause 9.3.2 for the elements the checks need), sharing no
code with the codec. Contexts are plain ctxIdx numbers into a list of (pStateIdx, valMPS).
"""

# rangeTabLPS[pStateIdx][qCodIRangeIdx] (Table 9-44)
RANGE_TAB_LPS = [
    [128, 176, 208, 240], [128, 167, 197, 227], [128, 158, 187, 216], [123, 150, 178, 205],
    [116, 142, 169, 195], [111, 135, 160, 185], [105, 128, 152, 175], [100, 122, 144, 166],
    [95, 116, 137, 158], [90, 110, 130, 150], [85, 104, 123, 142], [81, 99, 117, 135],
    [77, 94, 111, 128], [73, 89, 105, 122], [69, 85, 100, 116], [66, 80, 95, 110],
    [62, 76, 90, 104], [59, 72, 86, 99], [56, 69, 81, 94], [53, 65, 77, 89],
    [51, 62, 73, 85], [48, 59, 69, 80], [46, 56, 66, 76], [43, 53, 63, 72],
    [41, 50, 59, 69], [39, 48, 56, 65], [37, 45, 54, 62], [35, 43, 51, 59],
    [33, 41, 48, 56], [32, 39, 46, 53], [30, 37, 43, 50], [29, 35, 41, 48],
    [27, 33, 39, 45], [26, 31, 37, 43], [24, 30, 35, 41], [23, 28, 33, 39],
    [22, 27, 32, 37], [21, 26, 30, 35], [20, 24, 29, 33], [19, 23, 27, 31],
    [18, 22, 26, 30], [17, 21, 25, 28], [16, 20, 23, 27], [15, 19, 22, 25],
    [14, 18, 21, 24], [14, 17, 20, 23], [13, 16, 19, 22], [12, 15, 18, 21],
    [12, 14, 17, 20], [11, 14, 16, 19], [11, 13, 15, 18], [10, 12, 15, 17],
    [10, 12, 14, 16], [9, 11, 13, 15], [9, 11, 12, 14], [8, 10, 12, 14],
    [8, 9, 11, 13], [7, 9, 11, 12], [7, 9, 10, 12], [7, 8, 10, 11],
    [6, 8, 9, 11], [6, 7, 9, 10], [6, 7, 8, 9], [2, 2, 2, 2],
]

# transIdxLPS (Table 9-45); transIdxMPS is pStateIdx + 1 up to 62.
TRANS_IDX_LPS = [
    0, 0, 1, 2, 2, 4, 4, 5, 6, 7, 8, 9, 9, 11, 11, 12,
    13, 13, 15, 15, 16, 16, 18, 18, 19, 19, 21, 21, 22, 22, 23, 24,
    24, 25, 26, 26, 27, 27, 28, 29, 29, 30, 30, 30, 31, 32, 32, 33,
    33, 33, 34, 34, 35, 35, 35, 36, 36, 36, 37, 37, 37, 38, 38, 63,
]


def trans_idx_mps(p):
    return p + 1 if p < 62 else p


def init_state(m, n, qp):
    """(pStateIdx, valMPS) of a context with values (m, n) at SliceQPY (clause 9.3.1.1)."""
    pre = min(126, max(1, ((m * qp) >> 4) + n))
    return (63 - pre, 0) if pre <= 63 else (pre - 64, 1)


def state_byte(state):
    return 2 * state[0] + state[1]


def from_state_byte(b):
    return (b >> 1, b & 1)


class Encoder:
    """The arithmetic encoder of clause 9.3.4.2 to 9.3.4.6, writing into a bit list."""

    def __init__(self, states):
        self.states = list(states)  # (pStateIdx, valMPS) by ctxIdx
        self.bits = []
        self.start()

    def start(self):
        self.low = 0
        self.range = 510
        self.first_bit = True
        self.outstanding = 0

    def put_bit(self, b):
        if self.first_bit:
            self.first_bit = False
        else:
            self.bits.append(b)
        while self.outstanding > 0:
            self.bits.append(1 - b)
            self.outstanding -= 1

    def renorm(self):
        while self.range < 256:
            if self.low < 256:
                self.put_bit(0)
            elif self.low >= 512:
                self.low -= 512
                self.put_bit(1)
            else:
                self.low -= 256
                self.outstanding += 1
            self.range <<= 1
            self.low <<= 1

    def decision(self, ctx, b):
        p, mps = self.states[ctx]
        lps = RANGE_TAB_LPS[p][(self.range >> 6) & 3]
        self.range -= lps
        if b != mps:
            self.low += self.range
            self.range = lps
            if p == 0:
                mps = 1 - mps
            p = TRANS_IDX_LPS[p]
        else:
            p = trans_idx_mps(p)
        self.states[ctx] = (p, mps)
        self.renorm()

    def bypass(self, b):
        self.low <<= 1
        if b:
            self.low += self.range
        if self.low >= 1024:
            self.put_bit(1)
            self.low -= 1024
        elif self.low < 512:
            self.put_bit(0)
        else:
            self.low -= 512
            self.outstanding += 1

    def terminate(self, b):
        self.range -= 2
        if b:
            self.low += self.range
            self.flush()
        else:
            self.renorm()

    def flush(self):
        self.range = 2
        self.renorm()
        self.put_bit((self.low >> 9) & 1)
        v = ((self.low >> 7) & 3) | 1
        self.bits += [v >> 1, v & 1]

    def align_zero(self):
        while len(self.bits) % 8:
            self.bits.append(0)

    def raw_byte(self, v):
        self.bits += [(v >> (7 - i)) & 1 for i in range(8)]

    def data(self):
        bits = self.bits + [0] * (-len(self.bits) % 8)
        return bytes(int("".join(map(str, bits[i:i + 8])), 2) for i in range(0, len(bits), 8))

    # ---- binarisations (clause 9.3.2)

    def unary(self, value, first_ctx, other_ctx, limit=None):
        """Unary (or truncated unary with cMax = limit): first bin with first_ctx."""
        for i in range(value):
            self.decision(first_ctx if i == 0 else other_ctx, 1)
        if limit is None or value < limit:
            self.decision(first_ctx if value == 0 else other_ctx, 0)

    def exp_golomb_bypass(self, value, k):
        """k-th order Exp-Golomb, bypass bins (clause 9.3.2.3)."""
        while value >= (1 << k):
            self.bypass(1)
            value -= 1 << k
            k += 1
        self.bypass(0)
        while k > 0:
            k -= 1
            self.bypass((value >> k) & 1)

    def mvd(self, value, base, inc):
        """mvd_l0: UEG3 with uCoff 9, signed; prefix contexts base + inc, then 3, 4, 5, 6, 6..."""
        a = abs(value)
        prefix = min(a, 9)
        for i in range(prefix):
            self.decision(base + (inc if i == 0 else min(i + 2, 6)), 1)
        if prefix < 9:
            self.decision(base + (inc if prefix == 0 else min(prefix + 2, 6)), 0)
        else:
            self.exp_golomb_bypass(a - 9, 3)
        if a:
            self.bypass(1 if value < 0 else 0)

    def mb_qp_delta(self, value, inc):
        code = 2 * value - 1 if value > 0 else -2 * value
        for i in range(code):
            self.decision(60 + (inc if i == 0 else 2 if i == 1 else 3), 1)
        self.decision(60 + (inc if code == 0 else 2 if code == 1 else 3), 0)

    def coeff_level(self, level, base, first_inc, prefix_inc):
        """coeff_abs_level_minus1 (UEG0, uCoff 14) and the sign."""
        v = abs(level) - 1
        prefix = min(v, 14)
        for i in range(prefix):
            self.decision(base + (first_inc if i == 0 else prefix_inc), 1)
        if prefix < 14:
            self.decision(base + (first_inc if prefix == 0 else prefix_inc), 0)
        else:
            self.exp_golomb_bypass(v - 14, 0)
        self.bypass(1 if level < 0 else 0)


# residual_block_cabac (clause 7.3.5.3.3 with 9.3.3.1.3): bases of significant_coeff_flag,
# last_significant_coeff_flag and coeff_abs_level_minus1 for frame-coded blocks, by
# ctxBlockCat 0..5, and maxNumCoeff.
SIG_BASE = [105, 120, 134, 149, 152, 402]
LAST_BASE = [166, 181, 195, 210, 213, 417]
ABS_BASE = [227, 237, 247, 257, 266, 426]
MAX_COEFF = [16, 15, 16, 4, 15, 64]

# Table 9-43, frame-coded 8x8 blocks: ctxIdxInc of significant_coeff_flag and of
# last_significant_coeff_flag by levelListIdx.
SIG_8X8 = [
    0, 1, 2, 3, 4, 5, 5, 4, 4, 3, 3, 4, 4, 4, 5, 5,
    4, 4, 4, 4, 3, 3, 6, 7, 7, 7, 8, 9, 10, 9, 8, 7,
    7, 6, 11, 12, 13, 11, 6, 7, 8, 9, 14, 10, 9, 8, 6, 11,
    12, 13, 11, 6, 9, 14, 10, 9, 11, 12, 13, 11, 14, 10, 12,
]
LAST_8X8 = [0] + [1] * 15 + [2] * 16 + [3] * 8 + [4] * 8 + [5] * 4 + [6] * 4 + [7] * 4 + [8] * 3


def encode_block(enc, cat, levels, coded_flag_ctx=None, sig_base=None, last_base=None, abs_base=None):
    """levels: the block's coefficients by levelListIdx. coded_flag_ctx: the ctxIdx of its
    coded_block_flag, or None where the block has none."""
    n = len(levels)
    nonzero = [i for i, v in enumerate(levels) if v]
    if coded_flag_ctx is not None:
        enc.decision(coded_flag_ctx, 1 if nonzero else 0)
        if not nonzero:
            return
    sig_base = SIG_BASE[cat] if sig_base is None else sig_base
    last_base = LAST_BASE[cat] if last_base is None else last_base
    abs_base = ABS_BASE[cat] if abs_base is None else abs_base
    last = nonzero[-1]
    for i in range(n - 1):
        sig_inc = SIG_8X8[i] if cat == 5 else min(i, 2) if cat == 3 else i
        last_inc = LAST_8X8[i] if cat == 5 else min(i, 2) if cat == 3 else i
        enc.decision(sig_base + sig_inc, 1 if levels[i] else 0)
        if levels[i]:
            enc.decision(last_base + last_inc, 1 if i == last else 0)
            if i == last:
                break
    eq1 = gt1 = 0
    for i in reversed(nonzero):
        first_inc = 0 if gt1 else min(4, 1 + eq1)
        prefix_inc = 5 + min(4 - (1 if cat == 3 else 0), gt1)
        enc.coeff_level(levels[i], abs_base, first_inc, prefix_inc)
        if abs(levels[i]) == 1:
            eq1 += 1
        else:
            gt1 += 1


# Scan orders: storage index (column x size + row) of each scan position.
ZIGZAG_4X4 = [(x * 4 + y) for (x, y) in [
    (0, 0), (1, 0), (0, 1), (0, 2), (1, 1), (2, 0), (3, 0), (2, 1),
    (1, 2), (0, 3), (1, 3), (2, 2), (3, 1), (3, 2), (2, 3), (3, 3)]]


def zigzag_8x8():
    """Frame zig-zag of an 8x8 block: anti-diagonals, alternating direction."""
    order = []
    for d in range(15):
        cells = [(x, d - x) for x in range(8) if 0 <= d - x < 8]
        # even diagonals run up-right (x rising), odd ones down-left
        if d % 2 == 1:
            cells = cells[::-1]
        else:
            cells = sorted(cells, key=lambda c: c[0])
        order += cells
    return [x * 8 + y for (x, y) in order]


ZIGZAG_8X8 = zigzag_8x8()


# ---- the standard's (m, n) initialisation values, read from another implementation

LIBAVCODEC = "/usr/lib/x86_64-linux-gnu/libavcodec.so.59"
# The first pairs of every table: ctxIdx 0..10 are alike in all four.
SIGNATURE = [(20, -15), (2, 54), (3, 74), (20, -15), (2, 54), (3, 74), (-28, 127), (-23, 104),
             (-6, 53), (-1, 54), (7, 51)]


def libavcodec_init_values(not_installed):
    """Models 0..2 (cabac_init_idc 0..2) and 3 (I slices), 460 (m, n) pairs each.
    libavcodec carries them as plain data, four tables of 1024 int8 pairs told apart by
    content. not_installed(what) is called when the library is missing."""
    import os
    import sys
    if not os.path.exists(LIBAVCODEC):
        not_installed(LIBAVCODEC + " (libavcodec59)")
    data = open(LIBAVCODEC, "rb").read()
    sig = bytes(v & 0xff for pair in SIGNATURE for v in pair)
    at = data.find(sig)
    if at < 0:
        print("the initialisation values are not found in", LIBAVCODEC)
        sys.exit(1)
    tables = []
    for t in range(4):
        base = at + 2048 * t
        if data[base:base + len(sig)] != sig:
            print("the four tables are not back to back in", LIBAVCODEC)
            sys.exit(1)
        pairs = [(int.from_bytes(data[base + 2 * i:base + 2 * i + 1], "little", signed=True),
                  int.from_bytes(data[base + 2 * i + 1:base + 2 * i + 2], "little", signed=True))
                 for i in range(460)]
        tables.append(pairs)
    # The I-slice table is the one without values for the P-slice contexts 11..59; the three
    # others are cabac_init_idc 0..2 in their order.
    i_tables = [t for t in tables if all(pair == (0, 0) for pair in t[11:60])]
    if len(i_tables) != 1:
        print("no single I-slice table among the four in", LIBAVCODEC)
        sys.exit(1)
    return [t for t in tables if t is not i_tables[0]] + i_tables
