#!/usr/bin/env python3
"""The codec's decoder on streams OpenH264's encoder makes and libx264 does not: long-term
references, loop-filter idc 2, temporal layers with non-reference pictures, fixed slice
counts. krvdec's frame hashes (through the core serially, on 4 threads, pipelined, and
through krvCreateDecoder) must equal FFmpeg's `-f framemd5 -pix_fmt yuv420p` hash column.

usage: openh264_peer.py OPENH264_MAKER KRVDEC"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
from setup_skip import not_installed  # noqa: E402

# (name, width, height, frames, maker options)
STREAMS = [
    ("long_term", 320, 240, 24, ["--ltr"]),
    ("long_term_cabac", 320, 240, 24, ["--ltr", "--cabac"]),
    ("idc2_slices3", 320, 240, 12, ["--idc", "2", "--slices", "3"]),
    ("temporal3", 320, 240, 16, ["--temporal", "3"]),
    ("slices4", 640, 480, 8, ["--slices", "4"]),
    ("everything", 352, 288, 24, ["--ltr", "--idc", "2", "--temporal", "2", "--slices", "3"]),
    ("hd720", 1280, 720, 4, ["--cabac"]),
]
DECODES = [[], ["--threads", "4"], ["--threads", "4", "--row-parallel"], ["--wrapper", "0,1"]]


def ffmpeg_md5s(path):
    out = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "framemd5", "-pix_fmt", "yuv420p", "-"],
                         capture_output=True, text=True, check=True).stdout
    return [line.split(",")[-1].strip() for line in out.splitlines() if line and not line.startswith("#")]


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    maker, krvdec = sys.argv[1], sys.argv[2]
    if not shutil.which("ffmpeg"):
        not_installed("ffmpeg")
    if not os.path.exists(maker):
        not_installed("libopenh264-dev")
    failed = 0
    with tempfile.TemporaryDirectory() as tmp:
        for name, width, height, frames, options in STREAMS:
            path = os.path.join(tmp, name + ".264")
            subprocess.run([maker, path, str(width), str(height), str(frames)] + options, check=True,
                           capture_output=True)
            expected = ffmpeg_md5s(path)
            if len(expected) != frames:
                print(f"{name}: FFmpeg decoded {len(expected)} of {frames} frames")
                failed += 1
                continue
            for decode in DECODES:
                got = subprocess.run([krvdec, path, "--framemd5"] + decode, capture_output=True, text=True)
                hashes = got.stdout.split()
                if got.returncode != 0 or hashes != expected:
                    first = next((i for i, (a, b) in enumerate(zip(hashes, expected)) if a != b), len(hashes))
                    print(f"{name} {' '.join(decode)}: {len(hashes)} frames, first difference at frame {first}; "
                          f"{got.stderr.strip()}")
                    failed += 1
            print(f"{name}: {frames} frames equal FFmpeg's")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
