"""The FEC code against zfec (python3-zfec), an independent implementation of the same
Vandermonde Reed-Solomon code over GF(2^8): for each (k, m), zfec.Encoder(k, k + m) over a
group's two block sets (the 2-byte lengths of the media packets, and the packets zero-extended
to the longest) gives the FEC blocks that FecEncode gives; zfec.Decoder and FecDecodeBlocks
rebuild the same source blocks from a table of lost sets.
"""
import os
import random
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from setup_skip import not_installed  # noqa: E402

try:
    import zfec
except ImportError:
    not_installed("python3-zfec")

TOOL = sys.argv[1]
rng = random.Random(132)
failures = passes = 0


def tool(args, blocks):
    run = subprocess.run([TOOL] + args, input="".join(b.hex() + "\n" for b in blocks), capture_output=True,
                         text=True, check=True)
    return [bytes.fromhex(line) for line in run.stdout.split()]


def check(what, ours, theirs):
    global failures, passes
    if ours != theirs:
        failures += 1
        print("FAIL", what)
    else:
        passes += 1


for k, m in [(4, 2), (8, 2), (10, 4), (3, 5), (64, 128)]:
    packets = [bytes(rng.randrange(256) for _ in range(rng.randrange(20, 200))) for _ in range(k)]
    longest = max(len(p) for p in packets)
    sets = {"lengths": [struct.pack(">H", len(p)) for p in packets],
            "packets": [p + bytes(longest - len(p)) for p in packets]}
    encoder = zfec.Encoder(k, k + m)
    for name, blocks in sets.items():
        theirs = [bytes(b) for b in encoder.encode(blocks, tuple(range(k, k + m)))]
        ours = tool(["encode", str(k), str(m)], packets if name == "packets" else blocks)
        check("encode (%d, %d) %s" % (k, m, name), ours, theirs)

    # Lost sets: the first ones, the last ones, as many as m at random, and a single one.
    all_blocks = sets["packets"] + [bytes(b) for b in encoder.encode(sets["packets"], tuple(range(k, k + m)))]
    lost_sets = [list(range(min(m, k))), list(range(k - min(m, k), k)), sorted(rng.sample(range(k), min(m, k))),
                 [rng.randrange(k)]]
    decoder = zfec.Decoder(k, k + m)
    for lost in lost_sets:
        received = [i for i in range(k + m) if i not in lost][:k]
        blocks = [all_blocks[i] for i in received]
        theirs = [bytes(b) for b in decoder.decode(tuple(blocks), tuple(received))]  # it may reorder lists
        ours = tool(["decode", str(k), str(m), ",".join(map(str, received)), ",".join(map(str, lost))], blocks)
        check("decode (%d, %d) lost %s" % (k, m, lost), ours, [theirs[i] for i in lost])
        check("rebuilt (%d, %d) lost %s are the packets" % (k, m, lost), ours, [all_blocks[i] for i in lost])

print("%d passed, %d failed" % (passes, failures))
sys.exit(1 if failures else 0)
