#!/usr/bin/env python3
"""The screen-content block hashes against crcmod's CRC-32C (the iSCSI CRC of RFC 3720):
256 zero bytes and 2,000 random 16x16 blocks fed row by row, through the table form and the
SSE4.2 form where this processor has it."""
import os
import random
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
from setup_skip import not_installed  # noqa: E402

try:
    import crcmod.predefined
except ImportError:
    not_installed("python3-crcmod")

crc32c = crcmod.predefined.mkCrcFun("crc-32c")
assert crc32c(b"123456789") == 0xE3069283

rng = random.Random(3720)
blocks = [bytes(256)] + [bytes(rng.getrandbits(8) for _ in range(256)) for _ in range(2000)]
# Screen content repeats: some blocks of few values.
blocks += [bytes(rng.choice((0, 255)) for _ in range(256)) for _ in range(200)]

out = subprocess.run([sys.argv[1]], input=b"".join(blocks), stdout=subprocess.PIPE, check=True).stdout
(forms,) = struct.unpack_from("<I", out)
hashes = struct.unpack_from("<%dI" % (forms * len(blocks)), out, 4)
want = [crc32c(b) for b in blocks]
bad = 0
for f in range(forms):
    got = hashes[f * len(blocks):(f + 1) * len(blocks)]
    for i, (g, w) in enumerate(zip(got, want)):
        if g != w:
            bad += 1
            if bad < 10:
                print("form %d block %d: hash %08x, crcmod %08x" % (f, i, g, w))
print("%d forms, %d blocks, %d mismatches" % (forms, len(blocks), bad))
sys.exit(1 if bad else 0)
