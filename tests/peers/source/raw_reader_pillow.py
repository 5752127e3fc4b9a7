#!/usr/bin/env python3
"""The raw picture reader against Pillow: Pillow writes raw picture files (big-endian width
and height, then BGRA rows) of random pictures, and the rows the reader turns them into
equal Pillow's own RGB -> BGR rows padded to 4 bytes, for widths whose 24-bit rows need no
padding and for widths that do."""
import os
import random
import struct
import subprocess
import sys
import tempfile

try:
    from PIL import Image
except ImportError:
    print("python3-pil is not installed (run scripts/setup): skipped")
    sys.exit(77)


def main(tool):
    rng = random.Random(121)
    failures = 0
    with tempfile.TemporaryDirectory() as folder:
        for width, height in ((1280, 3), (1279, 3), (7, 5), (1, 1)):
            picture = Image.frombytes("RGBA", (width, height), rng.randbytes(width * height * 4))
            path = os.path.join(folder, "p.rgba.raw")
            with open(path, "wb") as out:
                out.write(struct.pack(">II", width, height) + picture.tobytes("raw", "BGRA") + b"tail")
            got = subprocess.run([tool, "read24", path], capture_output=True, check=True).stdout
            stride = ((width * 24 + 31) >> 5) * 4
            want = picture.convert("RGB").tobytes("raw", "BGR", stride)
            if got != want:
                failures += 1
                print("%d x %d: %d bytes differ from Pillow's rows (stride %d)" %
                      (width, height, sum(a != b for a, b in zip(got, want)) + abs(len(got) - len(want)), stride))
            else:
                print("%d x %d: the rows equal Pillow's (stride %d)" % (width, height, stride))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
