#!/usr/bin/python3
"""Checks the base library's CRC-32, CRC-16 and UTF-8 conversions against Python's zlib,
crcmod's predefined "crc-16" and Python's own UTF-8 codec, on random inputs."""
import os
import random
import sys
import zlib

from tool_cases import run_cases

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "support"))
from setup_skip import not_installed  # noqa: E402

try:
    import crcmod.predefined
except ImportError:
    not_installed("python3-crcmod")

tool = sys.argv[1]
rng = random.Random(20240101)
crc16 = crcmod.predefined.mkCrcFun("crc-16")

cases = []  # (request line, expected answer)
for n in [0, 1, 7, 8, 9, 15, 16, 63, 64, 65, 1000, 4099] + [rng.randrange(1, 3000) for _ in range(40)]:
    data = bytes(rng.randrange(256) for _ in range(n))
    cases.append((f"crc {data.hex()}", f"{zlib.crc32(data):08x} {crc16(data):04x}"))

# Random bytes (no terminator inside), biased towards the UTF-8 lead and continuation ranges.
pool = list(range(1, 0x80)) + list(range(0x80, 0xC0)) * 2 + list(range(0xC0, 0x100)) * 2
for _ in range(300):
    data = bytes(rng.choice(pool) for _ in range(rng.randrange(1, 24)))
    expected = ",".join(f"{ord(ch):x}" for ch in data.decode("utf-8", errors="replace"))
    cases.append((f"dec {data.hex()}", expected))

for _ in range(200):
    cps = []
    for _ in range(rng.randrange(1, 12)):
        cp = rng.choice([rng.randrange(1, 0x80), rng.randrange(0x80, 0x800),
                         rng.randrange(0x800, 0xD800), rng.randrange(0xE000, 0x10000),
                         rng.randrange(0x10000, 0x110000)])
        cps.append(cp)
    text = "".join(chr(c) for c in cps)
    cases.append((f"enc {','.join(f'{c:x}' for c in cps)}", text.encode("utf-8").hex()))

run_cases(tool, cases)
