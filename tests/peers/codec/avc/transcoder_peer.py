#!/usr/bin/env python3
"""The screen-content transcoder (krvdec --transcode) on streams of sc_stream_builder:
seeded random pictures of I_PCM, text, intra-copy, P_Skip and P_L0_16x16 macroblocks at
screen tool levels 0, 1 and 2, CAVLC and CABAC, one and two slices, written onto a canvas of
their own size, a larger one and a smaller one (which the output grows past).

No standard decoder reads these streams; the transcoder's output is plain H.264. For every
output stream:
- FFmpeg decodes every picture without complaint, to the reconstructions krvdec copied out
  (frame MD5s), and the decoded picture sits in the output close to the builder's samples;
- a scan written here from the standard's byte-stream rules: every NAL unit follows a
  four-byte start code, and after its header byte no 00 00 00, 00 00 01 or 00 00 02 occurs;
  every 00 00 03 is an escape, followed by a byte of 3 or less; removing the escapes and
  escaping again (a 03 before any byte of 3 or less after two zero bytes) gives the same
  bytes, so a 00 00 01 of the unit came out as 00 00 03 01. Over all outputs the scan must
  have met escapes before 00 and 01 (a 720p canvas of black filler around the picture
  gives them).

usage: transcoder_peer.py KRVDEC"""
import math
import os
import random
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "support"))
import cabac_model as cm  # noqa: E402
import sc_stream_builder as scb  # noqa: E402
from setup_skip import not_installed  # noqa: E402

W, H = 8, 5


def build(seed, level, cabac, models, slices):
    rng = random.Random(seed)
    b = scb.Builder(W, H, level, cabac, rng, models)
    text = ["text"] if level or not cabac else []
    plan = [(True, ["pcm"] * 3 + text * 2 + (["copy"] if level == 2 else [])),
            (False, ["skip", "skip", "p16", "pcm"] + text),
            (False, ["skip", "skip", "skip", "p16"] + text),
            (True, ["pcm"] + text + (["copy", "copy"] if level == 2 else [])),
            (False, ["skip", "p16", "p16"] + text)]
    vectors = [(0, 0), (64, 0), (-64, 0), (0, -64), (0, 64), (-36, 20), (8, -4)]
    for k, (intra, options) in enumerate(plan):
        mbs = []
        for _ in range(W * H):
            kind = rng.choice(options)
            if kind == "copy":
                mbs.append(scb.Mb("copy", mvd="any"))
            elif kind == "p16":
                mbs.append(scb.Mb("p16", mv=rng.choice(vectors)))
            else:
                mbs.append(scb.Mb(kind))
        b.add(mbs, intra, slices, True if k == 0 else (False if intra else None))
    return b


def units(data):
    """The NAL units after four-byte start codes; None when something else sits between."""
    out = []
    at = 0
    while at < len(data):
        if data[at:at + 4] != b"\x00\x00\x00\x01":
            return None
        end = data.find(b"\x00\x00\x00\x01", at + 4)
        end = len(data) if end < 0 else end
        out.append(data[at + 4:end])
        at = end
    return out


def scan(data, seen):
    """Problems of an output stream; the bytes that followed its escapes go into seen."""
    found = units(data)
    if found is None:
        return ["not a stream of four-byte start codes"]
    problems = []
    for n, unit in enumerate(found):
        if len(unit) < 2 or unit[0] & 0x80:
            problems.append("unit %d: no header" % n)
            continue
        rbsp = bytearray(unit[:1])
        i = 1
        while i < len(unit):
            if i + 2 < len(unit) and unit[i] == 0 and unit[i + 1] == 0:
                third = unit[i + 2]
                if third <= 2:
                    problems.append("unit %d: 00 00 %02x at byte %d" % (n, third, i))
                    break
                if third == 3:
                    after = unit[i + 3] if i + 3 < len(unit) else -1
                    if after > 3:
                        problems.append("unit %d: an escape before %02x at byte %d" % (n, after, i))
                        break
                    seen.add(after)
                    rbsp += b"\x00\x00"
                    i += 3
                    continue
            rbsp.append(unit[i])
            i += 1
        if not problems and unit[:1] + scb.escape(bytes(rbsp[1:])) != unit:
            problems.append("unit %d: escaped again, its bytes differ" % n)
    return problems


def ffmpeg_frames(path, w, h):
    """FFmpeg's MD5s, its complaints, and its pictures' luma planes."""
    md5 = subprocess.run(["ffmpeg", "-v", "error", "-err_detect", "explode", "-xerror", "-i", path, "-f", "framemd5",
                          "-pix_fmt", "yuv420p", "-"], capture_output=True, text=True)
    md5s = [line.split(",")[-1].strip() for line in md5.stdout.splitlines() if line and not line.startswith("#")]
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"],
                         capture_output=True).stdout
    size = w * h * 3 // 2
    lumas = [raw[k:k + w * h] for k in range(0, len(raw) - size + 1, size)]
    return md5s, md5.stderr.strip(), lumas


def placed_psnr(luma, w, h, picture):
    """Luma PSNR of the builder's picture against the output, centred as krvdec places it."""
    pw, ph = 16 * W, 16 * H
    left, top = 16 * ((w // 16 - W) // 2), 16 * ((h // 16 - H) // 2)
    err = 0
    for y in range(ph):
        row = luma[(y + top) * w + left:(y + top) * w + left + pw]
        want = picture.planes[0][y * pw:(y + 1) * pw]
        err += sum((a - b) * (a - b) for a, b in zip(row, want))
    return 99.0 if err == 0 else 10 * math.log10(255 * 255 * pw * ph / err)


def check(krvdec, folder, name, b, canvas):
    path = os.path.join(folder, name + ".264")
    out = os.path.join(folder, name + ".out.264")
    with open(path, "wb") as f:
        f.write(b.stream())
    w, h = canvas
    got = subprocess.run([krvdec, path, "--transcode", "%dx%d,3" % (w, h), "--out", out, "--framemd5"],
                         capture_output=True, text=True)
    if got.returncode != 0:
        return ["krvdec failed: " + got.stderr.strip()[-300:]], set()
    ours = got.stdout.split()
    # The output grows to hold the decoded picture.
    w, h = max(w, 16 * W), max(h, 16 * H)
    md5s, complaints, lumas = ffmpeg_frames(out, w, h)
    problems = []
    if complaints:
        problems.append("FFmpeg: " + complaints[-300:])
    if md5s != ours or len(ours) != len(b.pictures):
        problems.append("%d pictures, FFmpeg %d, krvdec %d; equal: %s" %
                        (len(b.pictures), len(md5s), len(ours), md5s == ours))
    for k, (luma, picture) in enumerate(zip(lumas, b.pictures)):
        psnr = placed_psnr(luma, w, h, picture)
        if psnr < 30:
            problems.append("picture %d: %.1f dB from the builder's" % (k, psnr))
    seen = set()
    with open(out, "rb") as f:
        problems += scan(f.read(), seen)
    return problems, seen


def self_check():
    """The scan finds what it is there to find."""
    seen = set()
    good = b"\x00\x00\x00\x01\x65" + scb.escape(b"\x88\x00\x00\x01\x00\x00\x00\x00\x03\x04")
    bad = [b"\x00\x00\x00\x01\x65\x88\x00\x00\x01", b"\x00\x00\x00\x01\x65\x88\x10\x00\x00\x03\x04",
           b"\x00\x00\x01\x65\x88"]
    return (not scan(good, seen) and seen == {0, 1, 3} and all(scan(x, set()) for x in bad))


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    krvdec = sys.argv[1]
    if not shutil.which("ffmpeg"):
        not_installed("ffmpeg")
    if not self_check():
        print("FAIL: the scan misses what it looks for")
        return 1
    models = cm.libavcodec_init_values(not_installed)
    canvases = [(16 * W, 16 * H), (16 * W + 64, 16 * H + 34), (16 * W - 32, 16 * H - 16)]
    failed = 0
    runs = 0
    seen = set()
    with tempfile.TemporaryDirectory() as folder:
        for cabac in (False, True):
            for level in (0, 1, 2):
                for slices in (1, 2):
                    b = build(7000 + 10 * level + slices + (100 if cabac else 0), level, cabac, models, slices)
                    for canvas in canvases + ([(1280, 720)] if cabac and level == 2 else []):
                        name = "%s_level%d_slices%d_%dx%d" % ("cabac" if cabac else "cavlc", level, slices, *canvas)
                        problems, escapes = check(krvdec, folder, name, b, canvas)
                        seen |= escapes
                        runs += 1
                        if problems:
                            failed += 1
                            print("FAIL %s:" % name)
                            for p in problems[:8]:
                                print("   ", p)
    print("%d transcodes, %d failed; escapes met before %s" % (runs, failed, sorted(seen)))
    if failed:
        return 1
    if not {0, 1} <= seen:
        print("FAIL: the outputs never needed an escape before 00 and 01")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
