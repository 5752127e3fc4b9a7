#!/usr/bin/env python3
"""The bit reader and writer against python3-bitstring. Reading: random sequences of u(n),
ue(v), se(v), te(v) and k-th order Exp-Golomb elements are written by bitstring (a k-th
order code as ue of v >> k followed by the k low bits) and must come back from the reader,
element by element, with the bits each k-th order code took and the total consumed.
Writing: random sequences of u(1..32), ue, long ue, se and te written by the codec's writer
must read back, by bitstring from the RBSP, as the values given, and so through the
codec's reader."""
import os
import random
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
from setup_skip import not_installed  # noqa: E402

try:
    import bitstring
except ImportError:
    not_installed("python3-bitstring")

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
    return check_writer(sys.argv[1], rng)


def check_writer(tool, rng):
    lines, expected = [], []
    for _ in range(SEQUENCES):
        ops, values = [], []
        for _ in range(rng.randint(1, 12)):
            kind = rng.choice(["u", "ue", "uel", "se", "te"])
            if kind == "u":
                n = rng.randint(1, 32)
                v = rng.getrandbits(n)
                ops.append(f"u:{n}:{v}")
            elif kind == "ue":
                v = value_up_to(65534, rng)
                ops.append(f"ue:{v}")
            elif kind == "uel":
                v = value_up_to(2**32 - 2, rng)
                ops.append(f"uel:{v}")
            elif kind == "se":
                v = value_up_to(32767, rng) * rng.choice([1, -1])
                ops.append(f"se:{v}")
            else:
                r = rng.randint(1, 40)
                v = rng.randint(0, min(r, 1) if r < 2 else r)
                ops.append(f"te:{r}:{v}")
            values.append((kind, ops[-1], v))
        lines.append(" ".join(ops))
        expected.append(values)
    out = subprocess.run([tool, "--write"], input="\n".join(lines) + "\n", capture_output=True, text=True,
                         check=True).stdout.splitlines()
    reads = []
    for i, (hexed, values) in enumerate(zip(out, expected)):
        stream = bitstring.ConstBitStream(hex=hexed)
        for kind, op, v in values:
            if kind == "u":
                got = stream.read(f"uint:{op.split(':')[1]}")
            elif kind in ("ue", "uel"):
                got = stream.read("ue")
            elif kind == "se":
                got = stream.read("se")
            else:
                r = int(op.split(":")[1])
                got = 1 - stream.read("uint:1") if r < 2 else stream.read("ue")
            if got != v:
                print(f"written sequence {i}: {lines[i]}\n  bitstring reads {got} for {op}")
                return 1
        if stream.read("uint:1") != 1 or stream.pos % 8 and stream.read(f"uint:{8 - stream.pos % 8}") != 0:
            print(f"written sequence {i}: no stop bit and alignment after the elements")
            return 1
        # The codec's reader takes the same bits back (long ue only within its reach).
        ops = [op.replace("uel", "ue").split(":")[0] if not op.startswith(("u:", "te:")) else
               (":".join(op.split(":")[:2])) for _, op, _ in values]
        reads.append((hexed + " " + " ".join(o if o != "ue" else "ue" for o in ops), values))
    reads = [(line, values) for line, values in reads if all(k != "uel" or v <= 2**31 - 2 for k, _, v in values)]
    back = subprocess.run([tool], input="\n".join(r[0] for r in reads) + "\n", capture_output=True, text=True,
                          check=True).stdout.splitlines()
    for (line, values), got in zip(reads, back):
        if [int(x) for x in got.split()[:-1]] != [v for _, _, v in values]:
            print(f"the reader takes back {got} from {line}")
            return 1
    print(f"{SEQUENCES} read sequences and {SEQUENCES} written sequences agree with bitstring "
          f"({len(reads)} also read back by the codec)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
