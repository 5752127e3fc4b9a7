#!/usr/bin/env python3
"""The screen-content decode core (krvdec --kind 1) and its parse-only twin (--kind 21) on
streams of sc_stream_builder: seeded random pictures of I_PCM, text, intra-copy, P_Skip and
P_L0_16x16 macroblocks at screen tool levels 0, 1 and 2, CAVLC and CABAC, one and two
slices, and a stream that starts at a non-IDR I picture. Every picture must have the
builder's samples (MD5), static count and screen flag; parsing alone must give the same
counts and flags, and the builder's macroblock types and filter QPs.
"""
import hashlib
import os
import random
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "support"))
import cabac_model as cm  # noqa: E402
import sc_stream_builder as scb  # noqa: E402
from setup_skip import not_installed  # noqa: E402

KRVDEC = sys.argv[1]
W, H = 8, 5  # 40 macroblocks: two static ones flag a picture


def picture_kinds(rng, intra, level, cabac, weights):
    kinds = []
    for _ in range(W * H):
        if intra:
            options = ["pcm"] + (["text"] if level or not cabac else []) + (["copy"] if level == 2 else [])
        else:
            options = ["skip", "p16", "pcm"] + (["text"] if level or not cabac else [])
        kinds.append(rng.choices(options, [weights.get(k, 1) for k in options])[0])
    return kinds


P16_VECTORS = [(0, 0), (64, 0), (68, 0), (-64, 0), (0, -64), (0, 64), (8, -4), (-36, 20), (128, 64), (0, -4)]


def make_mbs(rng, kinds):
    mbs = []
    for m, k in enumerate(kinds):
        if k == "copy":
            mbs.append(scb.Mb("copy", mvd="any"))
        elif k == "p16":
            mbs.append(scb.Mb("p16", mv=rng.choice(P16_VECTORS)))
        else:
            mbs.append(scb.Mb(k))
    return mbs


def build(seed, level, cabac, models, pictures):
    rng = random.Random(seed)
    b = scb.Builder(W, H, level, cabac, rng, models)
    for intra, slices, idr, weights in pictures:
        kinds = picture_kinds(rng, intra, level, cabac, weights)
        mbs = make_mbs(rng, kinds)
        b.add(mbs, intra, slices, idr)
    return b


def parse_stats(text):
    pics = []
    for line in text.splitlines():
        m = re.match(r"picture \d+: .*static (\d+), screen flag (\d+)", line)
        if m:
            pics.append({"static": int(m.group(1)), "flag": int(m.group(2))})
        elif line.startswith("  types:"):
            pics[-1]["types"] = [int(v) for v in line.split()[1:]]
        elif line.startswith("  qps:"):
            pics[-1]["qps"] = [int(v) for v in line.split()[1:]]
    return pics


def run(path, kind, extra):
    out = subprocess.run([KRVDEC, path, "--kind", kind, "--stats"] + extra, capture_output=True, text=True)
    return out.returncode, out.stdout, out.stderr


def check(name, b, folder):
    path = os.path.join(folder, name.replace(" ", "_") + ".264")
    with open(path, "wb") as f:
        f.write(b.stream())
    problems = []
    rc, out, err = run(path, "1", ["--framemd5"])
    if rc != 0:
        return ["decoding failed: " + err.strip()[-300:]]
    md5s = [line.split()[-1] for line in out.splitlines() if line.strip() and not line.startswith("#")]
    stats = parse_stats(err)
    want_md5 = [hashlib.md5(p.i420()).hexdigest() for p in b.pictures]
    if len(md5s) != len(want_md5) or len(stats) != len(want_md5):
        return ["%d pictures and %d statistics, want %d" % (len(md5s), len(stats), len(want_md5))]
    for i, p in enumerate(b.pictures):
        if md5s[i] != want_md5[i]:
            problems.append("picture %d: samples differ" % i)
        if (stats[i]["static"], stats[i]["flag"]) != (p.static_count, p.screen_flag):
            problems.append("picture %d: static %d flag %d, want %d and %d" %
                            (i, stats[i]["static"], stats[i]["flag"], p.static_count, p.screen_flag))
    rc, _, err = run(path, "21", [])
    parsed = parse_stats(err)
    if rc != 0 or len(parsed) != len(b.pictures):
        return problems + ["parsing only failed: " + err.strip()[-300:]]
    for i, p in enumerate(b.pictures):
        want = {"static": p.static_count, "flag": p.screen_flag,
                "types": [scb.TYPE_CODE[mb.kind] for mb in p.mbs], "qps": [mb.qp for mb in p.mbs]}
        for key, value in want.items():
            if parsed[i].get(key) != value:
                problems.append("parsing only, picture %d: %s %s, want %s" % (i, key, parsed[i].get(key), value))
    return problems


def main():
    models = cm.libavcodec_init_values(not_installed)
    # Pictures: (intra, slices, IDR or None for the first only, kind weights).
    ordinary = [(True, 1, None, {"pcm": 2}), (False, 1, None, {"skip": 3}), (False, 1, None, {"p16": 3}),
                (False, 2, None, {"pcm": 1, "skip": 2}), (True, 2, False, {"copy": 3}), (False, 2, None, {})]
    sparse = [(True, 1, None, {"pcm": 12}), (False, 1, None, {"pcm": 6, "text": 0.3}),
              (False, 1, None, {"skip": 4, "pcm": 1})]
    scenarios = []
    for cabac in (False, True):
        for level in (0, 1, 2):
            scenarios.append(("%s level %d" % ("cabac" if cabac else "cavlc", level), level, cabac, ordinary))
            scenarios.append(("%s level %d sparse" % ("cabac" if cabac else "cavlc", level), level, cabac, sparse))
        starting = [(True, 1, False, {})] + ordinary[1:3]
        scenarios.append(("%s level 2 from a non-IDR picture" % ("cabac" if cabac else "cavlc"), 2, cabac, starting))
    failed = 0
    flags = set()
    with tempfile.TemporaryDirectory() as folder:
        for k, (name, level, cabac, pictures) in enumerate(scenarios):
            b = build(1000 + k, level, cabac, models, pictures)
            flags.update(p.screen_flag for p in b.pictures)
            problems = check(name, b, folder)
            if problems:
                failed += 1
                print("FAIL %s:" % name)
                for p in problems[:8]:
                    print("   ", p)
    print("%d streams, %d failed; screen flags seen %s" % (len(scenarios), failed, sorted(flags)))
    return 1 if failed or flags != {0, 1} else 0


if __name__ == "__main__":
    sys.exit(main())
