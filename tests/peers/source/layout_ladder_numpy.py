#!/usr/bin/env python3
"""The encode level table against a reading of its rules in Python, with numpy float32 where
the rules compute in single precision: for one and for several layouts, with and without
intermediate layouts, the builder's settings (every word), their count and the per-layout
indices equal this model's; and the bitrate for a quality, bit for bit, over a table of
sizes, frame rates and qualities. The model is written from the rules alone: the bitrate for a
quality, the step of a ladder, the layouts inserted between two far-apart top streams, the
ladders' bounds and frame rates and the index each input layout keeps."""
import math
import struct
import subprocess
import sys

try:
    import numpy as np
except ImportError:
    print("python3-numpy is not installed (run scripts/setup): skipped")
    sys.exit(77)

f32 = np.float32
CAP = 200


def bits(x):
    return struct.unpack("<I", struct.pack("<f", float(f32(x))))[0]


def bitrate_for_quality(w, h, fps, q):
    if w == 0 or h == 0:
        return 0
    base = f32(w * h) / f32(921600)
    exponent = f32(0.8) + f32(0.025) * np.log2(base)
    with np.errstate(invalid="ignore"):
        v = np.sqrt(f32(fps) / f32(30)) * (f32(q) * f32(1800000)) * np.power(base, exponent)
    if not v > 0:
        return 0
    return 0xFFFFFFFF if v >= f32(4294967296.0) else int(v)


def round5000(v):
    return (v + 2500) // 5000 * 5000


def layer_range(w, h, fps, q, lo, hi, lowest, highest, fixed):
    base = bitrate_for_quality(w, h, fps, q)
    low = int(math.sqrt(float(f32(lowest)) / float(f32(fps))) * base * float(f32(lo)))
    high = int(math.sqrt(float(f32(highest)) / float(f32(fps))) * base * float(f32(hi)))
    if w <= 320 and h <= 240 and f32(q) < f32(0.801):
        return base, low, high, 5000
    l, m = 1.0 ** 0.8, 64.0 ** 0.8
    t = 20000 if fixed else int((math.pow(w * h / 14400.0, 0.8) - l) * (20000.0 / (m - l)) + 20000.0)
    t = round5000(t)
    cap = 60000 if w > 1920 or h > 1080 else 40000
    return base, low, high, 20000 if t <= 20000 else min(t, cap)


class Layout:
    """A layout of streams: lists of width, height, fps, quality, low, high, lowest, highest."""

    def __init__(self, streams):
        self.s = [dict(s) for s in streams]

    def top(self):
        return self.s[-1]

    def copy(self):
        return Layout(self.s)

    def words(self):
        keys = ["w", "h", "fps", "q", "lo", "hi", "lowest", "highest"]
        out = [len(self.s)]
        for k in keys:
            col = [s[k] for s in self.s] + [0] * (5 - len(self.s))
            out += [c if k in ("w", "h") else bits(c) for c in col]
        return out


def expand(layouts, variant, fixed):
    out = []
    for i, cur in enumerate(layouts):
        if i > 0 and not fixed:
            prev = layouts[i - 1]
            w1, h1 = prev.top()["w"], prev.top()["h"]
            w, h = cur.top()["w"], cur.top()["h"]
            p = w * h
            if p != w1 * h1:
                if len(cur.s) == 1:
                    w0, h0 = w1, h1
                else:
                    w0, h0 = max(w1, cur.s[-2]["w"]), max(h1, cur.s[-2]["h"])
                lower_ok = p >= 129600 if variant else p > 129600
                sizes, highest_from = [], None
                if (lower_ok and p <= 518400) or (p > 518400 and w0 * h0 > 518400):
                    sizes = [((w0 + w) // 2 & ~1, (h0 + h) // 2 & ~1)]
                    highest_from = prev.top()["highest"]
                elif p > 518400:
                    sizes = [((k * w + (4 - k) * w1) // 4 & ~1, (k * h + (4 - k) * h1) // 4 & ~1) for k in (1, 2, 3)]
                    highest_from = cur.top()["highest"]
                for sw, sh in sizes:
                    extra = cur.copy()
                    t = extra.top()
                    t["w"], t["h"] = sw, sh
                    t["fps"] = max(f32(cur.top()["fps"]) * f32(2) / f32(3), f32(cur.top()["lowest"]))
                    t["highest"] = max(f32(cur.top()["lowest"]), f32(highest_from) * f32(4) / f32(5))
                    out.append((extra, i))
        out.append((cur, i))
    return out


def empty_setting():
    return {"n": 0, "w": [0] * 5, "h": [0] * 5, "fps": [f32(0)] * 5, "br": [0] * 5, "tl": [0] * 5}


def setting_words(s):
    words = [s["n"]] + s["w"] + s["h"] + [bits(x) for x in s["fps"]] + s["br"] * 3
    tl = s["tl"] + [0, 0, 0]
    words += [tl[0] | tl[1] << 8 | tl[2] << 16 | tl[3] << 24, tl[4]]
    return words


def build(layouts, variant, fixed):
    expanded = expand(layouts, variant, fixed)
    table, indices = [], [0xFFFFFFFF] * len(layouts)
    total = 0
    for j, (e, origin) in enumerate(expanded):
        n, top = len(e.s), e.top()
        base, low, high, step = layer_range(top["w"], top["h"], top["fps"], top["q"], top["lo"], top["hi"],
                                            top["lowest"], top["highest"], fixed)
        nxt = expanded[j + 1] if j + 1 < len(expanded) else None
        drop = False
        start = empty_setting()
        if n > 1:
            lower = 0
            for k, s in enumerate(e.s[:-1]):
                br = round5000(bitrate_for_quality(s["w"], s["h"], s["fps"], s["q"]))
                start["w"][k], start["h"][k], start["fps"][k], start["br"][k] = s["w"], s["h"], f32(s["fps"]), br
                start["tl"][k] = 3 if f32(s["fps"]) >= 18 else 2
                lower += br
            if nxt is not None and nxt[1] == origin:
                nt = nxt[0].top()
                b = bitrate_for_quality(nt["w"], nt["h"], nt["lowest"], nt["q"])
                high = (b + 3 * base) // 4
            if j > 0:
                x = total - lower
                low = x if expanded[j - 1][1] == origin else max(low, x)
        else:
            if nxt is not None:
                ns = nxt[0].s
                if len(ns) == 1:
                    b = bitrate_for_quality(ns[0]["w"], ns[0]["h"], ns[0]["fps"], ns[0]["q"])
                    high = (b + 4 * base) // 5 if top["w"] < 640 and top["h"] < 360 else (b + 3 * base) // 4
                else:
                    high = bitrate_for_quality(top["w"], top["h"], top["fps"], top["hi"])
            if j > 0:
                low = total
                pt = expanded[j - 1][0].top()
                drop = pt["w"] == top["w"] and pt["h"] == top["h"]
        low &= 0xFFFFFFFF

        def quotient(a, b):  # signed 32-bit, truncating
            a = (a + 2 ** 31) % 2 ** 32 - 2 ** 31
            return int(a / b) if a >= 0 else -int(-a / b)

        below = quotient(base + (step >> 1) - low, step)
        above = quotient(high + (step >> 1) - base, step)
        below = 1 if below <= 1 else below & 0xFF
        above = 1 if above <= 1 else above & 0xFF
        first = round5000(low) & 0xFFFFFFFF
        reference = first + below * step
        if drop:
            first += step
            below -= 1
        for k in range((below + above + 1) & 0xFF):
            s = {key: (list(v) if isinstance(v, list) else v) for key, v in
                 (table[-1] if (k > 0 and n > 1) else start).items()}
            if k > 0 and n == 1:
                s = empty_setting()
            br = first + k * step
            t = n - 1
            s["n"], s["w"][t], s["h"][t], s["br"][t] = n, top["w"], top["h"], br
            ratio = f32(br) / f32(reference)
            fps = ratio * ratio * f32(top["fps"])
            if k > 0 and table[-1]["w"][t] == top["w"] and table[-1]["h"][t] == top["h"]:
                fps = max(fps, table[-1]["fps"][t])
            fps = max(fps, f32(top["lowest"]))
            if fps >= f32(top["highest"]):
                fps = f32(top["highest"])
            s["fps"][t] = f32(fps)
            s["tl"][t] = 3 if f32(top["fps"]) >= 18 else 2
            if origin == len(layouts) - 1 or top["w"] >= 640 or top["h"] >= 360 or br == reference:
                indices[origin] = len(table)
            table.append(s)
            if len(table) == CAP:
                return table, indices
        total = sum(table[-1]["br"][:table[-1]["n"]])
    return table, indices


def stream(w, h, fps, q, lo, hi, lowest, highest):
    return {"w": w, "h": h, "fps": fps, "q": q, "lo": lo, "hi": hi, "lowest": lowest, "highest": highest}


def camera_360p():
    rows = [(6, 0.5, 0.2, 0.9, 6, 12), (12, 0.6, 0.65, 1.2, 12, 15), (24, 0.6, 0.8, 1.2, 21, 24)]
    return [Layout([stream(640, 360, *r)]) for r in rows] + [Layout([stream(1280, 720, 30, 0.8, 1.1, 1.5, 21, 30)])]


CASES = [
    ("one stream 640 x 360", [Layout([stream(640, 360, 24, 0.6, 0.8, 1.2, 12, 24)])], 0, 0),
    ("three streams", [Layout([stream(320, 180, 15, 0.7, 0.5, 1.2, 8, 15), stream(640, 360, 24, 0.7, 0.6, 1.2, 12, 24),
                               stream(1280, 720, 30, 0.8, 0.6, 1.3, 15, 30)])], 0, 0),
    ("the camera's four templates, fixed step", camera_360p(), 0, 1),
    ("720p template, fixed step", [Layout([stream(1280, 720, *r)]) for r in
                                   [(6, 0.3, 0.2, 0.4, 6, 12), (12, 0.4, 0.65, 0.6, 12, 15),
                                    (24, 0.6, 0.75, 0.8, 15, 24), (30, 0.8, 0.75, 1.35, 24, 30)]], 0, 1),
    ("two layouts with layouts between", [Layout([stream(640, 360, 24, 0.6, 0.5, 1.2, 12, 24)]),
                                          Layout([stream(1280, 720, 30, 0.8, 0.6, 1.5, 15, 30)])], 0, 0),
    ("a small layout then a middle one, variant", [Layout([stream(320, 180, 15, 0.7, 0.5, 1.2, 8, 15)]),
                                                   Layout([stream(480, 270, 24, 0.7, 0.6, 1.2, 12, 24)])], 1, 0),
    ("two-stream layouts, one far apart", [
        Layout([stream(320, 180, 15, 0.7, 0.5, 1.2, 8, 15), stream(640, 360, 24, 0.7, 0.6, 1.2, 12, 24)]),
        Layout([stream(320, 180, 15, 0.7, 0.5, 1.2, 8, 15), stream(1920, 1080, 30, 0.8, 0.6, 1.3, 15, 30)])], 0, 0),
    ("small and large by turns, eleven layouts once expanded", [
        Layout([stream(w, h, fps, 0.7, 0.5, 1.3, 10, fps)]) for w, h, fps in
        [(640, 360, 24), (1280, 720, 30), (640, 360, 24), (1280, 720, 30)]], 0, 0),
    ("four layouts with gaps", [Layout([stream(160, 90, 12, 0.8, 0.5, 1.2, 6, 12)]),
                                Layout([stream(640, 360, 24, 0.6, 0.5, 1.2, 12, 24)]),
                                Layout([stream(1280, 720, 30, 0.8, 0.6, 1.5, 15, 30)]),
                                Layout([stream(2560, 1440, 30, 0.9, 0.6, 1.5, 15, 30)])], 0, 0),
]


def run(tool, layouts, variant, fixed):
    text = "\n".join(" ".join("%x" % w for w in layout.words()) for layout in layouts) + "\n"
    out = subprocess.run([tool, str(variant), str(fixed), str(len(layouts))], input=text, capture_output=True,
                         text=True, check=True).stdout.split("\n")
    count = int(out[0])
    indices = [int(x) for x in out[1].split()]
    rows = [[int(w, 16) for w in line.split()] for line in out[2:2 + count]]
    return count, indices, rows


# Sizes from tiny to beyond 32 bits of bitrate, the usual frame rates and some odd ones, and
# the qualities the layouts and controllers use.
BITRATE_SIZES = [(16, 16), (160, 90), (176, 144), (320, 180), (320, 240), (352, 288), (480, 270), (640, 360),
                 (640, 480), (960, 540), (1280, 720), (1280, 768), (1920, 1080), (1920, 1088), (2560, 1440),
                 (3840, 2160), (7, 3), (0, 720), (65535, 65535)]
BITRATE_RATES = [0.0, 0.1, 1.0, 5.0, 7.5, 12.0, 15.0, 24.0, 25.0, 29.97, 30.0, 60.0, -1.0]
BITRATE_QUALITIES = [0.2, 0.5, 0.8, 1.0, 1.1, 1.5, 2.0, 0.0]


def check_bitrates(tool):
    cases = [(w, h, r, q) for (w, h) in BITRATE_SIZES for r in BITRATE_RATES for q in BITRATE_QUALITIES]
    text = "\n".join("%x %x %x %x" % (w, h, bits(r), bits(q)) for w, h, r, q in cases) + "\n"
    out = subprocess.run([tool, "bitrate", str(len(cases))], input=text, capture_output=True, text=True,
                         check=True).stdout.split()
    got = [int(x) for x in out]
    bad = [(c, g, bitrate_for_quality(*c)) for c, g in zip(cases, got) if g != bitrate_for_quality(*c)]
    if len(got) != len(cases) or bad:
        print("bitrate for quality: %d of %d differ, first %s" % (len(bad), len(cases), bad[:3]))
        return 1
    print("bitrate for quality: %d cases equal float32's" % len(cases))
    return 0


def main(tool):
    failures = check_bitrates(tool)
    for name, layouts, variant, fixed in CASES:
        table, indices = build(layouts, variant, fixed)
        count, got_indices, rows = run(tool, layouts, variant, fixed)
        want = [setting_words(s) for s in table]
        totals = [sum(s["br"][:s["n"]]) for s in table]
        problems = []
        if count != len(table):
            problems.append("%d settings, the model has %d" % (count, len(table)))
        if got_indices != indices:
            problems.append("indices %s, the model's %s" % (got_indices, indices))
        for i, (g, w) in enumerate(zip(rows, want)):
            if g != w:
                problems.append("setting %d differs in words %s" % (i, [k for k in range(33) if g[k] != w[k]]))
                break
        if totals != sorted(totals):
            problems.append("totals not ascending: %s" % totals)
        if problems:
            failures += 1
            print("%s: %s" % (name, "; ".join(problems)))
        else:
            print("%s: %d settings equal the model's, totals %d..%d" % (name, count, totals[0], totals[-1]))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
