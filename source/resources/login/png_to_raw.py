#!/usr/bin/env python3
"""Turns PNG pictures into the raw files the login screens read: big-endian 32-bit width and
height, then every row from the top, 4 bytes a pixel: blue, green, red, alpha (not
premultiplied).

    png_to_raw.py OUTPUT_FOLDER PICTURE.png ...   writes OUTPUT_FOLDER/PICTURE.rgba.raw"""
import os
import struct
import sys

from PIL import Image


def main(argv):
    if len(argv) < 3 or argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0 if len(argv) > 1 and argv[1] in ("-h", "--help") else 2
    folder = argv[1]
    os.makedirs(folder, exist_ok=True)
    for path in argv[2:]:
        with Image.open(path) as picture:
            rgba = picture.convert("RGBA")
        name = os.path.splitext(os.path.basename(path))[0] + ".rgba.raw"
        with open(os.path.join(folder, name), "wb") as out:
            out.write(struct.pack(">II", rgba.width, rgba.height))
            out.write(rgba.tobytes("raw", "BGRA"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
