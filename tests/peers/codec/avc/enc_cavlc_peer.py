#!/usr/bin/env python3
"""The encoder's residual_block_cavlc against the writer typed in from the standard's code
tables (cavlc_writer_peer.py): the same seeded random blocks of every nC class, TotalCoeff
0-16 and levels up to 3000, handed to the tool as level and run lists; the bits must agree."""
import os
import random
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cavlc_writer_peer as ref  # noqa: E402

BLOCKS = 20000


def lists(coeffs, max_coeff):
    """Levels highest scan position first, the zeros below each, and total_zeros."""
    n = max_coeff
    start = 1 if max_coeff == 15 else 0
    scan = [coeffs[i] for i in range(4)] if n == 4 else [coeffs[ref.ZIGZAG[p + start]] for p in range(n)]
    positions = [p for p in range(n) if scan[p]]
    positions.reverse()
    levels = [scan[p] for p in positions]
    runs = [positions[i] - (positions[i + 1] if i + 1 < len(positions) else -1) - 1 for i in range(len(positions))]
    total_zeros = positions[0] + 1 - len(positions) if positions else 0
    return levels, runs, total_zeros


def main():
    tool = sys.argv[1]
    rng = random.Random(20261218)
    lines, expected = [], []
    for _ in range(BLOCKS):
        nc = rng.choice([0, 1, 2, 3, 4, 7, 8, 16, -1])
        max_coeff = 4 if nc == -1 else rng.choice([15, 16])
        bits, coeffs, _, count = ref.encode_block(rng, nc, max_coeff)
        levels, runs, total_zeros = lists(coeffs, max_coeff)
        assert len(levels) == count
        lines.append(" ".join(map(str, [17 if nc == -1 else nc, max_coeff, total_zeros, count] + levels + runs)))
        expected.append(bits or "-")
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
