#!/usr/bin/env python3
"""The bit reader against python3-bitstring: random sequences of u(n), ue(v), se(v), te(v)
and k-th order Exp-Golomb elements are written by bitstring (a k-th order code as ue of
v >> k followed by the k low bits) and must come back from the reader, element by element,
with the bits each k-th order code took and the total consumed."""
import random
import subprocess
import sys

try:
    import bitstring
except ImportError:
    print("python3-bitstring is not installed (run scripts/setup): skipped")
    sys.exit(77)

SEQUENCES = 10000
MAX_UE = 2**31 - 2


def value_up_to(limit, rng):
    # Mostly small values, as streams carry them, but every code length is reached.
    bits = rng.randint(0, limit.bit_length())
    return min(rng.getrandbits(bits) if bits else 0, limit)


def element(rng):
    kind = rng.choice(["u", "ue", "se", "te", "k"])
    if kind == "u":
        n = rng.randint(1, 32)
        v = rng.getrandbits(n)
        return f"u:{n}", bitstring.Bits(uint=v, length=n), [v]
    if kind == "ue":
        v = value_up_to(MAX_UE, rng)
        return "ue", bitstring.Bits(ue=v), [v]
    if kind == "se":
        v = value_up_to(2**30 - 1, rng) * rng.choice([1, -1])
        return "se", bitstring.Bits(se=v), [v]
    if kind == "te":
        r = rng.randint(1, 40)
        v = rng.randint(0, r)
        code = bitstring.Bits(uint=1 - v, length=1) if r < 2 else bitstring.Bits(ue=v)
        return f"te:{r}", code, [v]
    k = rng.randint(0, 16)
    v = value_up_to(2**31 - 2**k - 1 if k < 31 else 0, rng)
    code = bitstring.Bits(ue=v >> k) + (bitstring.Bits(uint=v & ((1 << k) - 1), length=k) if k else bitstring.Bits())
    return f"k:{k}", code, [v, len(code)]


def main():
    rng = random.Random(20240611)
    lines, expected = [], []
    for _ in range(SEQUENCES):
        stream = bitstring.BitArray()
        ops, values = [], []
        for _ in range(rng.randint(1, 12)):
            op, code, vals = element(rng)
            ops.append(op)
            stream.append(code)
            values.extend(vals)
        consumed = len(stream)
        stream.append("0b1")  # the stop bit, then byte alignment
        while len(stream) % 8:
            stream.append("0b0")
        lines.append(stream.hex + " " + " ".join(ops))
        expected.append(values + [consumed])
    out = subprocess.run([sys.argv[1]], input="\n".join(lines) + "\n", capture_output=True, text=True, check=True)
    got = out.stdout.splitlines()
    if len(got) != len(expected):
        print(f"{len(got)} lines back for {len(expected)} sequences")
        return 1
    for i, (line, want) in enumerate(zip(got, expected)):
        values = [int(x) for x in line.split()]
        if values != want:
            print(f"sequence {i}: {lines[i]}\n  bitstring: {want}\n  reader:    {values}")
            return 1
    print(f"{SEQUENCES} sequences agree")
    return 0


if __name__ == "__main__":
    sys.exit(main())
