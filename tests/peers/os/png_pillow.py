#!/usr/bin/python3
"""Checks our PNG decoding against Pillow's: the program's own pictures and variants that
ImageMagick writes in every colour type and bit depth (palette with transparency, grey,
grey with alpha, 16-bit, 1-bit, interlaced) must decode to the same premultiplied BGRA
bytes, each colour rounded as round(c * a / 255). Broken files must be refused."""
import glob
import os
import random
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from setup_skip import not_installed  # noqa: E402

try:
    from PIL import Image
except ImportError:
    not_installed("python3-pil")

tool = sys.argv[1]
images = sys.argv[2]
convert = shutil.which("convert")


def reference(path):
    """Pillow's decode as premultiplied BGRA bytes."""
    im = Image.open(path)
    im.load()
    if im.mode in ("I", "I;16", "I;16B"):
        # 16-bit grey: keep the high byte, as 8-bit output does.
        im = im.point(lambda v: v / 256).convert("L")
    im = im.convert("RGBA")
    out = bytearray()
    for r, g, b, a in im.getdata():
        out += bytes(((b * a + 127) // 255, (g * a + 127) // 255, (r * a + 127) // 255, a))
    return im.size, bytes(out)


def ours(paths):
    result = subprocess.run([tool] + paths, capture_output=True, check=True).stdout
    out, pos = [], 0
    for _ in paths:
        end = result.index(b"\n", pos)
        head = result[pos:end].decode()
        pos = end + 1
        if head == "error":
            out.append(None)
            continue
        w, h = map(int, head.split())
        out.append(((w, h), result[pos:pos + w * h * 4]))
        pos += w * h * 4
    return out


failures = []
with tempfile.TemporaryDirectory() as tmp:
    files = sorted(glob.glob(os.path.join(images, "*.png")))
    # A picture with every alpha level and odd size, then its variants.
    rng = random.Random(7)
    src = os.path.join(tmp, "noise.png")
    im = Image.new("RGBA", (37, 23))
    im.putdata([(rng.randrange(256), rng.randrange(256), rng.randrange(256), rng.choice([0, 1, 128, 254, 255, rng.randrange(256)]))
                for _ in range(37 * 23)])
    im.save(src)
    files.append(src)
    if convert:
        variants = {
            "rgb.png": ["-alpha", "off", "PNG24:"],
            "palette_trns.png": ["-colors", "200", "PNG8:"],
            "grey.png": ["-alpha", "off", "-colorspace", "Gray", "-depth", "8", "PNG:"],
            "grey_alpha.png": ["-colorspace", "Gray", "-type", "GrayscaleAlpha", "PNG:"],
            "rgba16.png": ["-depth", "16", "PNG64:"],
            "grey16.png": ["-alpha", "off", "-colorspace", "Gray", "-depth", "16", "PNG:"],
            "mono.png": ["-alpha", "off", "-monochrome", "PNG:"],
            "interlaced.png": ["-interlace", "PNG", "PNG32:"],
        }
        for name, args in variants.items():
            dst = os.path.join(tmp, name)
            fmt = args[-1]
            subprocess.run([convert, src] + args[:-1] + [fmt + dst], check=True)
            files.append(dst)
    else:
        print("note: ImageMagick's convert is missing; checking the plain pictures only")

    decoded = ours(files)
    for path, got in zip(files, decoded):
        name = os.path.basename(path)
        want = reference(path)
        if got is None:
            failures.append(f"{name}: we refused it")
        elif got[0] != want[0]:
            failures.append(f"{name}: size {got[0]} != {want[0]}")
        elif got[1] != want[1]:
            diff = next(i for i in range(len(got[1])) if got[1][i] != want[1][i])
            failures.append(f"{name}: byte {diff} (pixel {diff // 4}) {got[1][diff]} != {want[1][diff]}")
        else:
            print(f"ok {name} {got[0][0]}x{got[0][1]}")

    # Broken files are refused, never half-read.
    good = open(files[0], "rb").read()
    broken = {"truncated.png": good[: len(good) // 2], "bad_crc.png": good[:40] + bytes([good[40] ^ 0xFF]) + good[41:],
              "not_png.png": b"GIF89a" + good[6:], "empty.png": b""}
    paths = []
    for name, data in broken.items():
        p = os.path.join(tmp, name)
        with open(p, "wb") as f:
            f.write(data)
        paths.append(p)
    for p, got in zip(paths, ours(paths)):
        if got is not None:
            failures.append(f"{os.path.basename(p)}: decoded although broken")
        else:
            print(f"ok refused {os.path.basename(p)}")

for f in failures:
    print("DIFFER:", f)
sys.exit(1 if failures else 0)
