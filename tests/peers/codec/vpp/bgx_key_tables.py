#!/usr/bin/env python3
"""The background extraction's key tables through vppcli against Python's math module: the
integer cosine and sine (4096 x cos and sin of whole degrees, rounded to the nearest, the
sine's entries 0 and 180 set to 1), the arc-cosine table (whole degrees of acos(i / 4096),
rounded to the nearest: 90 at 0, 60 at 2048, 56 at 2320, 0 at 4096; entries within 0.001
degree of a rounding edge are not judged) and the direction table (per hue h, 128 x the unit
vector of the chroma plane at h - 60 degrees from red, bytes B, G, R, 0).
Usage: bgx_key_tables.py VPPCLI"""
import math
import os
import struct
import subprocess
import sys
import tempfile


def run(vppcli):
    with tempfile.TemporaryDirectory() as tmp:
        src, dst = os.path.join(tmp, "in"), os.path.join(tmp, "out")
        open(src, "wb").close()
        subprocess.run([vppcli, "bgx", "key_tables", src, dst], check=True, capture_output=True)
        with open(dst, "rb") as f:
            return f.read()


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    data = run(sys.argv[1])
    if len(data) != 720 + 720 + 4097 + 1440:
        sys.exit(f"FAIL: {len(data)} bytes")
    cos = struct.unpack("<360h", data[:720])
    sin = struct.unpack("<360h", data[720:1440])
    acos = data[1440:1440 + 4097]
    direction = struct.unpack("<1440b", data[1440 + 4097:])
    bad = []
    for i in range(360):
        want_cos = round(4096 * math.cos(math.radians(i)))
        want_sin = 1 if i in (0, 180) else round(4096 * math.sin(math.radians(i)))
        if cos[i] != want_cos:
            bad.append(f"cos {i}: {cos[i]} != {want_cos}")
        if sin[i] != want_sin:
            bad.append(f"sin {i}: {sin[i]} != {want_sin}")
    for i in range(4097):
        exact = math.degrees(math.acos(i / 4096))
        if abs(exact - math.floor(exact) - 0.5) < 0.001:
            continue
        if acos[i] != math.floor(exact + 0.5):
            bad.append(f"acos {i}: {acos[i]} != {exact:.3f}")
    for i, want in ((0, 90), (2048, 60), (2320, 56), (4096, 0)):
        if acos[i] != want:
            bad.append(f"acos {i}: {acos[i]} != {want}")
    e1 = (2 / math.sqrt(6), -1 / math.sqrt(6), -1 / math.sqrt(6))
    e2 = (0, 1 / math.sqrt(2), -1 / math.sqrt(2))
    for h in range(360):
        phi = math.radians(h - 60)
        rgb = [128 * (math.cos(phi) * e1[c] + math.sin(phi) * e2[c]) for c in range(3)]
        want = [round(rgb[2]), round(rgb[1]), round(rgb[0]), 0]
        got = list(direction[4 * h:4 * h + 4])
        near_edge = any(abs(v - math.floor(v) - 0.5) < 1e-9 for v in rgb)
        if got != want and not near_edge:
            bad.append(f"direction {h}: {got} != {want}")
    for line in bad[:8]:
        print("FAIL " + line)
    print(("ok" if not bad else "FAIL") + f" key tables: {len(bad)} entries differ")
    sys.exit(0 if not bad else 1)


if __name__ == "__main__":
    main()
