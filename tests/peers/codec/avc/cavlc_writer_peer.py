#!/usr/bin/env python3
"""residual_block_cavlc written by an encoder typed in from the standard's code tables
(Tables 9-5 and 9-7 to 9-10, as code words): seeded random blocks of every nC class,
TotalCoeff 0-16, TrailingOnes 0-3, maxNumCoeff 4 (chroma DC), 15 and 16. The decoder under
test must give the same coefficients (storage order), last, count and bits consumed."""
import random
import subprocess
import sys

BLOCKS = 6000

# coeff_token code words by (TrailingOnes, TotalCoeff), one string per nC column:
# 0 <= nC < 2, 2 <= nC < 4, 4 <= nC < 8, nC == -1.
COEFF_TOKEN = {
    (0, 0): ("1", "11", "1111", "01"),
    (0, 1): ("000101", "001011", "001111", "000111"),
    (1, 1): ("01", "10", "1110", "1"),
    (0, 2): ("00000111", "000111", "001011", "000100"),
    (1, 2): ("000100", "00111", "01111", "000110"),
    (2, 2): ("001", "011", "1101", "001"),
    (0, 3): ("000000111", "0000111", "001000", "000011"),
    (1, 3): ("00000110", "001010", "01100", "0000011"),
    (2, 3): ("0000101", "001001", "01110", "0000010"),
    (3, 3): ("00011", "0101", "1100", "000101"),
    (0, 4): ("0000000111", "00000111", "0001111", "000010"),
    (1, 4): ("000000110", "000110", "01010", "00000011"),
    (2, 4): ("00000101", "000101", "01011", "00000010"),
    (3, 4): ("000011", "0100", "1011", "0000000"),
    (0, 5): ("00000000111", "00000100", "0001011", None),
    (1, 5): ("0000000110", "0000110", "01000", None),
    (2, 5): ("000000101", "0000101", "01001", None),
    (3, 5): ("0000100", "00110", "1010", None),
    (0, 6): ("0000000001111", "000000111", "0001001", None),
    (1, 6): ("00000000110", "00000110", "001110", None),
    (2, 6): ("0000000101", "00000101", "001101", None),
    (3, 6): ("00000100", "001000", "1001", None),
    (0, 7): ("0000000001011", "00000001111", "0001000", None),
    (1, 7): ("0000000001110", "000000110", "001010", None),
    (2, 7): ("00000000101", "000000101", "001001", None),
    (3, 7): ("000000100", "000100", "1000", None),
    (0, 8): ("0000000001000", "00000001011", "00001111", None),
    (1, 8): ("0000000001010", "00000001110", "0001110", None),
    (2, 8): ("0000000001101", "00000001101", "0001101", None),
    (3, 8): ("0000000100", "0000100", "01101", None),
    (0, 9): ("00000000001111", "000000001111", "00001011", None),
    (1, 9): ("00000000001110", "00000001010", "00001110", None),
    (2, 9): ("0000000001001", "00000001001", "0001010", None),
    (3, 9): ("00000000100", "000000100", "001100", None),
    (0, 10): ("00000000001011", "000000001011", "000001111", None),
    (1, 10): ("00000000001010", "000000001110", "00001010", None),
    (2, 10): ("00000000001101", "000000001101", "00001101", None),
    (3, 10): ("0000000001100", "00000001100", "0001100", None),
    (0, 11): ("000000000001111", "000000001000", "000001011", None),
    (1, 11): ("000000000001110", "000000001010", "000001110", None),
    (2, 11): ("00000000001001", "000000001001", "00001001", None),
    (3, 11): ("00000000001100", "00000001000", "00001100", None),
    (0, 12): ("000000000001011", "0000000001111", "000001000", None),
    (1, 12): ("000000000001010", "0000000001110", "000001010", None),
    (2, 12): ("000000000001101", "0000000001101", "000001101", None),
    (3, 12): ("00000000001000", "000000001100", "00001000", None),
    (0, 13): ("0000000000001111", "0000000001011", "0000001101", None),
    (1, 13): ("000000000000001", "0000000001010", "000000111", None),
    (2, 13): ("000000000001001", "0000000001001", "000001001", None),
    (3, 13): ("000000000001100", "0000000001100", "000001100", None),
    (0, 14): ("0000000000001011", "0000000000111", "0000001001", None),
    (1, 14): ("0000000000001110", "00000000001011", "0000001100", None),
    (2, 14): ("0000000000001101", "0000000000110", "0000001011", None),
    (3, 14): ("000000000001000", "0000000001000", "0000001010", None),
    (0, 15): ("0000000000000111", "00000000001001", "0000000101", None),
    (1, 15): ("0000000000001010", "00000000001000", "0000001000", None),
    (2, 15): ("0000000000001001", "00000000001010", "0000000111", None),
    (3, 15): ("0000000000001100", "0000000000001", "0000000110", None),
    (0, 16): ("0000000000000100", "00000000000111", "0000000001", None),
    (1, 16): ("0000000000000110", "00000000000110", "0000000100", None),
    (2, 16): ("0000000000000101", "00000000000101", "0000000011", None),
    (3, 16): ("0000000000001000", "00000000000100", "0000000010", None),
}

# total_zeros for 4x4 blocks by TotalCoeff (index = total_zeros).
TOTAL_ZEROS = {
    1: "1 011 010 0011 0010 00011 00010 000011 000010 0000011 0000010 00000011 00000010 000000011 000000010 000000001",
    2: "111 110 101 100 011 0101 0100 0011 0010 00011 00010 000011 000010 000001 000000",
    3: "0101 111 110 101 0100 0011 100 011 0010 00011 00010 000001 00001 000000",
    4: "00011 111 0101 0100 110 101 100 0011 011 0010 00010 00001 00000",
    5: "0101 0100 0011 111 110 101 100 011 0010 00001 0001 00000",
    6: "000001 00001 111 110 101 100 011 010 0001 001 000000",
    7: "000001 00001 101 100 011 11 010 0001 001 000000",
    8: "000001 0001 00001 011 11 10 010 001 000000",
    9: "000001 000000 0001 11 10 001 01 00001",
    10: "00001 00000 001 11 10 01 0001",
    11: "0000 0001 001 010 1 011",
    12: "0000 0001 01 1 001",
    13: "000 001 1 01",
    14: "00 01 1",
    15: "0 1",
}
TOTAL_ZEROS_DC = {1: "1 01 001 000", 2: "1 01 00", 3: "1 0"}
RUN_BEFORE = {
    1: "1 0",
    2: "1 01 00",
    3: "11 10 01 00",
    4: "11 10 01 001 000",
    5: "11 10 011 010 001 000",
    6: "11 000 001 011 010 101 100",
    7: "111 110 101 100 011 010 001 0001 00001 000001 0000001 00000001 000000001 0000000001 00000000001",
}
ZIGZAG = [0, 4, 1, 2, 5, 8, 12, 9, 6, 3, 7, 10, 13, 14, 11, 15]


def token(nc, t1, tc):
    if nc >= 8:
        return "000011" if tc == 0 else format(((tc - 1) << 2) | t1, "06b")
    col = 3 if nc == -1 else 0 if nc < 2 else 1 if nc < 4 else 2
    return COEFF_TOKEN[(t1, tc)][col]


def level_bits(level, suffix_length, first_after_t1_lt3):
    """level_prefix and level_suffix of one level: clause 9.2.2.1 run backwards."""
    code = 2 * level - 2 if level > 0 else -2 * level - 1
    if first_after_t1_lt3:
        code -= 2
    if suffix_length == 0 and code < 14:
        return "0" * code + "1"
    if suffix_length == 0 and code < 30:
        return "0" * 14 + "1" + format(code - 14, "04b")
    if suffix_length > 0 and code < (15 << suffix_length):
        return "0" * (code >> suffix_length) + "1" + format(code & ((1 << suffix_length) - 1), f"0{suffix_length}b")
    rest = code - (30 if suffix_length == 0 else 15 << suffix_length)
    prefix = 15
    while True:
        offset = 0 if prefix == 15 else (1 << (prefix - 3)) - 4096
        if rest - offset < (1 << (prefix - 3)):
            return "0" * prefix + "1" + format(rest - offset, f"0{prefix - 3}b")
        prefix += 1


def encode_block(rng, nc, max_coeff):
    """One random block: its bits, its coefficients in storage order, last and count."""
    n = max_coeff
    total = rng.choice([0, rng.randint(0, n), n, rng.randint(1, min(n, 4))])
    positions = sorted(rng.sample(range(n), total), reverse=True)
    big = rng.random() < 0.15
    levels = []
    for _ in positions:
        mag = rng.choice([1, 1, 1, 2, 3, rng.randint(1, 40)])
        if big:
            mag = rng.randint(1, 3000)
        levels.append(mag * rng.choice([1, -1]))
    # Trailing ones: the run of ±1 at the highest positions, at most 3.
    t1 = 0
    for lv in levels:
        if abs(lv) == 1 and t1 < 3:
            t1 += 1
        else:
            break
    bits = token(nc, t1, total)
    if total:
        bits += "".join("1" if lv < 0 else "0" for lv in levels[:t1])
        suffix_length = 1 if total > 10 and t1 < 3 else 0
        for i in range(t1, total):
            lv = levels[i]
            bits += level_bits(lv, suffix_length, i == t1 and t1 < 3)
            if suffix_length == 0:
                suffix_length = 1
            if abs(lv) > (3 << (suffix_length - 1)) and suffix_length < 6:
                suffix_length += 1
        total_zeros = (positions[0] + 1) - total
        if total < n:
            table = TOTAL_ZEROS_DC if n == 4 else TOTAL_ZEROS
            bits += table[total].split()[total_zeros] if n == 4 else TOTAL_ZEROS[total].split()[total_zeros]
        zeros_left = total_zeros
        for i in range(total - 1):
            if zeros_left <= 0:
                break
            run = positions[i] - positions[i + 1] - 1
            bits += RUN_BEFORE[min(zeros_left, 7)].split()[run]
            zeros_left -= run
    start = 1 if max_coeff == 15 else 0
    coeffs = [0] * (4 if n == 4 else 16)
    for p, lv in zip(positions, levels):
        index = p if n == 4 else ZIGZAG[p + start]
        coeffs[index] = lv
    last = 0 if not total else (positions[0] if n == 4 else ZIGZAG[positions[0] + start])
    return bits, coeffs, last, total


def main():
    tool = sys.argv[1]
    rng = random.Random(20240611)
    lines, expected = [], []
    for _ in range(BLOCKS):
        nc = rng.choice([0, 1, 2, 3, 4, 7, 8, 16, -1])
        max_coeff = 4 if nc == -1 else rng.choice([15, 16])
        bits, coeffs, last, count = encode_block(rng, nc, max_coeff)
        padded = bits + "1" + "0" * ((8 - (len(bits) + 1) % 8) % 8)  # a stop bit and alignment
        lines.append(f"{int(padded, 2):0{len(padded) // 4}x} {nc} {max_coeff}")
        expected.append(f"{' '.join(map(str, coeffs))} | {last if count else '-'} {count} {len(bits)}")
    out = subprocess.run([tool], input="\n".join(lines) + "\n", capture_output=True, text=True, check=True)
    got = out.stdout.splitlines()
    bad = 0
    for i, (g, e) in enumerate(zip(got, expected)):
        if g != e:
            bad += 1
            if bad <= 5:
                print(f"block {i} ({lines[i]}):\n  want {e}\n  got  {g}")
    if len(got) != len(expected) or bad:
        print(f"{bad} of {len(expected)} blocks differ")
        return 1
    print(f"{len(expected)} blocks agree")
    return 0


if __name__ == "__main__":
    sys.exit(main())
