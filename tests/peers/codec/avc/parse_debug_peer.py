#!/usr/bin/env python3
"""The parse-only decode core (krvdec --kind 20 --stats) against FFmpeg's macroblock debug
output (-debug qp+mb_type): for every picture of a few libx264 corpus streams, the same QP
and the same kind of macroblock (intra 4x4 or 8x8, intra 16x16, I_PCM, skipped, and the
partition shape of inter macroblocks) at every position.
"""
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "support"))
from setup_skip import not_installed  # noqa: E402

KRVDEC, CORPUS = sys.argv[1], sys.argv[2]
STREAMS = ["baseline", "high", "cavlc_partitions", "partitions_umh_ref4", "slices4", "qp1"]

# FFmpeg's type letter and partition mark, and the record's type codes they stand for.
KIND = {"i": {8, 11}, "I": {9}, "P": {10}, "S": {5}}
SHAPE = {" ": {0}, "-": {1}, "|": {2}, "+": {3, 4}}


def ffmpeg_frames(path):
    out = subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "debug", "-threads", "1", "-debug", "qp+mb_type",
                          "-i", path, "-f", "null", "-"], capture_output=True, text=True, check=True).stderr
    # FFmpeg decodes the first pictures once while it probes the stream, through another
    # decoder: only the last decoder's pictures count.
    frames = []
    for line in out.splitlines():
        m = re.match(r"\[h264 @ (0x[0-9a-f]+)\] (.*)$", line)
        if not m:
            continue
        if "New frame, type:" in line:
            frames.append((m.group(1), []))
            continue
        if not frames:
            continue
        body = m.group(2)
        cells = [body[i:i + 5] for i in range(0, len(body) - len(body) % 5, 5)]
        if not cells or not all(re.match(r"^[ \d]\d..[ =]$", c) for c in cells):
            continue
        frames[-1][1].extend((int(c[:2]), c[2], c[3]) for c in cells)
    last = frames[-1][0] if frames else None
    return [cells for decoder, cells in frames if decoder == last]


def krvdec_frames(path):
    got = subprocess.run([KRVDEC, path, "--kind", "20", "--stats"], capture_output=True, text=True)
    if got.returncode != 0:
        raise RuntimeError("krvdec failed: " + got.stderr[-400:])
    frames = []
    for line in got.stderr.splitlines():
        if line.startswith("  types:"):
            frames.append({"types": [int(v) for v in line.split()[1:]]})
        elif line.startswith("  qps:"):
            frames[-1]["qps"] = [int(v) for v in line.split()[1:]]
    return frames


def main():
    if shutil.which("ffmpeg") is None:
        not_installed("ffmpeg")
    failures = 0
    for name in STREAMS:
        path = os.path.join(CORPUS, name + ".264")
        if not os.path.exists(path):
            print("missing corpus stream", path)
            return 1
        want, got = ffmpeg_frames(path), krvdec_frames(path)
        if len(want) != len(got) or not want:
            print("FAIL %s: %d pictures from FFmpeg, %d parsed" % (name, len(want), len(got)))
            failures += 1
            continue
        for p, (w, g) in enumerate(zip(want, got)):
            if len(w) != len(g["types"]):
                print("FAIL %s picture %d: %d macroblocks from FFmpeg, %d parsed" % (name, p, len(w), len(g["types"])))
                failures += 1
                break
            for m, ((qp, kind, shape), t, q) in enumerate(zip(w, g["types"], g["qps"])):
                codes = KIND.get(kind, SHAPE.get(shape, set()) if kind == ">" else set())
                if qp != q or t not in codes:
                    print("FAIL %s picture %d macroblock %d: FFmpeg %d%s%s, parsed type %d QP %d" %
                          (name, p, m, qp, kind, shape, t, q))
                    failures += 1
                    break
        print("%s: %d pictures" % (name, len(want)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
