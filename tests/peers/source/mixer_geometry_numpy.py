#!/usr/bin/env python3
"""The mixers' composition geometry against numpy: over flat-coloured pictures, every pixel
of a composition equals numpy's drawing of the same boxes exactly: port boxes lowered to
even and clipped to the picture, black for a visible port without a frame, black bars
where a picture's aspect leaves them (the single-precision fit), ports in stacking order and
opaque overlays in key order on top; picture-in-picture boxes as rounded fractions of the
main picture, an inverted box skipped, and a BGRA port blended by its alpha within 2 of
numpy's blend of its limited-range BT.601 colour, over its box lowered to whole chroma
samples (an odd right or bottom edge too)."""
import subprocess
import sys

try:
    import numpy as np
except ImportError:
    print("python3-numpy is not installed (run scripts/setup): skipped")
    sys.exit(77)

f32 = np.float32
BLACK = (0, 128, 128)


def even(r):
    return tuple(v & ~1 for v in r)


def aspect_fit(cw, ch, box):
    x, y, w, h = box
    content, shape = f32(cw) / f32(ch), f32(w) / f32(h)
    if abs(float(content) - float(shape)) < 0.01:
        return box
    if content > shape:
        nh = int(f32(w) / content + f32(0.5))
        return (x, y + ((h - nh) >> 1), w, nh)
    nw = int(f32(h) * content + f32(0.5))
    return (x + ((w - nw) >> 1), y, nw, h)


class Picture:
    def __init__(self, w, h, colour):
        self.w, self.h = w, h
        self.planes = [np.full((h, w), colour[0], np.uint8), np.full((h // 2, w // 2), colour[1], np.uint8),
                       np.full((h // 2, w // 2), colour[2], np.uint8)]

    def fill(self, rect, colour):
        x, y, w, h = even(rect)
        x0, y0, x1, y1 = max(x, 0), max(y, 0), min(x + w, self.w), min(y + h, self.h)
        if x0 >= x1 or y0 >= y1:
            return
        x0, y0, x1, y1 = x0, y0, x0 + ((x1 - x0) & ~1), y0 + ((y1 - y0) & ~1)
        self.planes[0][y0:y1, x0:x1] = colour[0]
        for p in (1, 2):
            self.planes[p][y0 // 2:y1 // 2, x0 // 2:x1 // 2] = colour[p]

    def draw_port(self, box, picture, colour):
        box = even(box)
        if box[2] <= 0 or box[3] <= 0:
            return
        if picture is None:
            self.fill(box, BLACK)
            return
        fitted = even(aspect_fit(picture[0], picture[1], box))
        if fitted != box:
            self.fill(box, BLACK)
        self.fill(fitted, colour)

    def bytes(self):
        return b"".join(p.tobytes() for p in self.planes)


def compose(tool, args):
    return np.frombuffer(subprocess.run([tool] + [str(a) for a in args], capture_output=True, check=True).stdout,
                         np.uint8)


def split(data, w, h):
    return [data[:w * h].reshape(h, w), data[w * h:w * h * 5 // 4].reshape(h // 2, w // 2),
            data[w * h * 5 // 4:w * h * 3 // 2].reshape(h // 2, w // 2)]


def mixer_case(tool, w, h, background, ports, overlays):
    want = Picture(w, h, background)
    args = ["mixer", w, h, *background]
    for visible, box, picture, colour in ports:
        x0, y0, x1, y1 = box
        args += ["port", visible, *box, *(picture or (0, 0)), *colour]
        if visible == 1:
            want.draw_port((x0, y0, x1 - x0, y1 - y0), picture, colour)
    for key, (x0, y0, x1, y1), colour in overlays:
        args += ["overlay", key, x0, y0, x1, y1, 16, 16, *colour]
    for key, (x0, y0, x1, y1), colour in sorted(overlays):
        want.fill((x0, y0, x1 - x0, y1 - y0), colour)
    got = compose(tool, args)
    return got.size == w * h * 3 // 2 and np.array_equal(got, np.frombuffer(want.bytes(), np.uint8))


def pip_case(tool, w, h, main, ports):
    want = Picture(w, h, main)
    blended = []
    args = ["pip", w, h, *main]
    for visible, frac, fmt, size, colour in ports:
        args += ["port", visible, *frac, fmt, *size, *colour, *([0] if len(colour) == 3 else [])]
        x0, y0, x1, y1 = (int(f32(side) * f32(v) + f32(0.5)) for side, v in zip((w, h, w, h), frac))
        if visible != 1 or x1 <= x0 or y1 <= y0:
            continue
        if fmt == 1:
            want.draw_port((x0, y0, x1 - x0, y1 - y0), size, colour)
            continue
        b, g, r, a = colour
        yuv = (16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255, 128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255,
               128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255)
        rect = (x0 & ~1, y0 & ~1, x1 & ~1, y1 & ~1)  # whole chroma samples only
        for p, plane in enumerate(want.planes):
            s = 1 if p == 0 else 2
            area = plane[rect[1] // s:rect[3] // s, rect[0] // s:rect[2] // s]
            area[:] = np.rint((yuv[p] * a + area.astype(np.float64) * (255 - a)) / 255).astype(np.uint8)
        blended.append(rect)
    got = compose(tool, args)
    if got.size != w * h * 3 // 2:
        return False
    ok = True
    for p, (g, e) in enumerate(zip(split(got, w, h), want.planes)):
        diff = np.abs(g.astype(np.int32) - e.astype(np.int32))
        inside = np.zeros(diff.shape, bool)
        s = 1 if p == 0 else 2
        for x0, y0, x1, y1 in blended:
            inside[y0 // s:y1 // s, x0 // s:x1 // s] = True
        ok = ok and diff[~inside].max(initial=0) == 0 and diff[inside].max(initial=0) <= 2
    return ok


def main():
    tool = sys.argv[1]
    red, green, blue, grey = (82, 90, 240), (145, 54, 34), (41, 240, 110), (128, 128, 128)
    failures = []
    mixer_cases = {
        "boxes, bars, stacking, clipping and overlays": (320, 180, (200, 90, 160), [
            (1, (0, 0, 64, 36), None, BLACK),
            (0, (64, 0, 128, 36), (64, 36), red),
            (1, (160, 90, 320, 180), (80, 60), green),
            (1, (0, 100, 100, 160), (100, 60), red),
            (1, (50, 100, 150, 160), (100, 60), green),
            (1, (280, 150, 400, 240), (64, 48), blue),
            (1, (11, 41, 77, 83), (30, 50), grey),
            (1, (200, 0, 300, 90), (200, 50), blue),
        ], [(5, (20, 140, 60, 170), red), (-3, (40, 130, 90, 176), blue), (7, (300, 0, 320, 20), green)]),
        "a port over the whole picture, one beyond it": (256, 144, (16, 128, 128), [
            (1, (0, 0, 256, 144), (32, 18), green),
            (1, (250, 140, 900, 700), None, BLACK),
            (1, (100, 20, 101, 60), (8, 8), red),
        ], []),
    }
    for name, case in mixer_cases.items():
        if not mixer_case(tool, *case):
            failures.append("mixer: " + name)
    pip_ports = [
        (1, (0.75, 0.75, 1.0, 1.0), 1, (64, 36), green),
        (1, (0.0, 0.0, 0.25, 0.25), 1, (60, 60), green),
        (1, (0.3, 0.1, 0.45, 0.5), 1, (200, 50), red),
        (1, (0.6, 0.6, 0.55, 0.9), 1, (64, 36), blue),
        (0, (0.0, 0.5, 0.2, 0.9), 1, (64, 36), blue),
        (1, (0.5, 0.0, 1.0, 0.5), 10, (40, 30), (40, 200, 90, 128)),
    ]
    if not pip_case(tool, 1280, 720, (120, 100, 150), pip_ports):
        failures.append("picture in picture 1280 x 720")
    if not pip_case(tool, 642, 362, (60, 110, 140), [(1, (0.1, 0.13, 0.71, 0.77), 1, (33 * 2, 17 * 2), red),
                                                     (1, (0.33, 0.2, 0.9, 0.6), 10, (20, 10), (250, 10, 30, 200))]):
        failures.append("picture in picture 642 x 362")
    for f in failures:
        print("FAILED:", f)
    print("mixer geometry: %d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
