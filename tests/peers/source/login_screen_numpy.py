#!/usr/bin/env python3
"""The login source's screens against numpy: over random artwork, every byte of a composed
screen equals numpy's drawing of it: the background's 24-bit rows, the digit strips of the
first and second lines centred on y 243 and 418 (masked with cell 14 unless shown), the
pairing glyphs at (460 + 75 k, 610), the status overlay centred, each blended as
((s * a) >> 8) + ((d * (255 - a)) >> 8) with a = 0 leaving the screen, and everything cut to
the screen where the artwork is larger than it."""
import os
import struct
import subprocess
import sys
import tempfile

try:
    import numpy as np
except ImportError:
    print("python3-numpy is not installed (run scripts/setup): skipped")
    sys.exit(77)

BACKGROUNDS = ["entermeetingid", "entermeetingiderror", "enterpassword", "enterpassworderror", "enterhostkey",
               "enterhostkeyerror", "host_in_other_meeting"]
OVERLAYS = ["pleasewaitasmeetinghasnotstartedyet", "error_failedtoconnecttothenetwork_weberror",
            "error_meetinghasendedormeetingiddoesnotexist", "error_halvoretisnotenabledforthismeeting",
            "error_joinfailedasmeetinghasnotstartedyet", "error_failedtoconnecttothenetwork_zoneerror",
            "error_pleaseupgradetothelatestversionofhalvoret", "error_thismeetinghasreachedmaximumcapacity",
            "error_thismeetingislocked", "error_themeetingiddoesnotexist",
            "error_failedtoconnecttothenetwork_servererror", "error_yourfreemeetinghasended",
            "error_failedtoconnect_serviceerror", "error_failedtoconnect_servererror",
            "error_reachedmaximumnumberofports", "encryptionrequired_pleaseenableencryptionoptiononyourroomsystem",
            "error_qxw_not_allow_join_other_account", "error_host_no_another_port", "error_blacklist",
            "error_tesquil_webinar", "error_meeting_at_maximum_capacity", "error_region_not_authorized"]
f32 = np.float32


def random_picture(rng, w, h):
    picture = rng.integers(0, 256, (h, w, 4), dtype=np.uint8)
    # Some fully transparent and some opaque pixels, the blend's two special ends.
    picture[rng.random((h, w)) < 0.2, 3] = 0
    picture[rng.random((h, w)) < 0.2, 3] = 255
    return picture


def write(folder, name, picture):
    h, w = picture.shape[:2]
    with open(os.path.join(folder, name + ".rgba.raw"), "wb") as out:
        out.write(struct.pack(">II", w, h) + picture.tobytes())


class Art:
    def __init__(self, folder, seed, bg, cell, overlay):
        rng = np.random.default_rng(seed)
        self.backgrounds = [random_picture(rng, *bg) for _ in BACKGROUNDS]
        self.digits = random_picture(rng, cell[0] * 16, cell[1])
        self.gray = random_picture(rng, cell[0] * 16, cell[1])
        self.glyphs = random_picture(rng, cell[0] * 36, cell[1])
        self.overlays = [random_picture(rng, *overlay) for _ in OVERLAYS]
        for name, picture in zip(BACKGROUNDS, self.backgrounds):
            write(folder, name + ".1280.720", picture)
        write(folder, "dtfmnumbers.60x16.60", self.digits)
        write(folder, "dtfmnumbersgray.60x16.60", self.gray)
        write(folder, "pairingcodecharacters.60x36.60", self.glyphs)
        for name, picture in zip(OVERLAYS, self.overlays):
            write(folder, name + ".1280.720", picture)


def blend(screen, src, x, y):
    h, w = src.shape[:2]
    sh, sw = screen.shape[:2]
    x0, y0, x1, y1 = max(x, 0), max(y, 0), min(x + w, sw), min(y + h, sh)
    if x0 >= x1 or y0 >= y1:
        return
    s = src[y0 - y:y1 - y, x0 - x:x1 - x].astype(np.uint32)
    d = screen[y0:y1, x0:x1].astype(np.uint32)
    a = s[:, :, 3:4]
    mixed = ((s[:, :, :3] * a) >> 8) + ((d * (255 - a)) >> 8)
    screen[y0:y1, x0:x1] = np.where(a == 0, d, mixed).astype(np.uint8)


def strip(font, text, masked):
    cell = font.shape[1] >> 4
    cells = [14 if masked else int(c) for c in text]
    return np.concatenate([font[:, k * cell:(k + 1) * cell] for k in cells], axis=1) if cells else None


def centred(outer, inner):
    return int(f32(outer) * f32(0.5) - f32(inner // 2))


def compose(art, screen_no, meeting, second, masked, code, message):
    bg = art.backgrounds[screen_no]
    screen = bg[:, :, :3].copy()
    first = strip(art.gray if second is not None else art.digits, meeting, False)
    if first is not None:
        blend(screen, first, centred(1280, first.shape[1]), 243 - first.shape[0] // 2)
    line = strip(art.digits, second or "", masked)
    if line is not None:
        blend(screen, line, centred(1280, line.shape[1]), 418 - line.shape[0] // 2)
    cell = art.glyphs.shape[1] // 36
    for k, c in enumerate(code):
        index = ord(c.upper()) - ord("A") if c.isalpha() else 26 + int(c)
        blend(screen, art.glyphs[:, index * cell:(index + 1) * cell], 460 + 75 * k, 610)
    if screen_no in (0, 2) and 1 <= message <= 22:
        overlay = art.overlays[message - 1]
        blend(screen, overlay, centred(bg.shape[1], overlay.shape[1]), centred(bg.shape[0], overlay.shape[0]))
    h, w = screen.shape[:2]
    stride = ((w * 24 + 31) >> 5) * 4
    rows = np.zeros((h, stride), np.uint8)
    rows[:, :w * 3] = screen.reshape(h, w * 3)
    return rows.tobytes()


CASES = [
    # name, artwork (background, cell, overlay sizes), tool operation, numpy screen arguments
    ("password masked with glyphs and an overlay", ((1280, 720), (7, 9), (301, 77)),
     ["password", "1234", "987", "0", "aZ09x", "3"], (2, "1234", "987", True, "aZ09x", 3)),
    ("host key shown", ((1280, 720), (7, 9), (301, 77)),
     ["hostkey-error", "5", "0123", "1", "-"], (5, "5", "0123", False, "", 0)),
    ("meeting ID over small art with larger pieces", ((501, 301), (70, 400), (1501, 901)),
     ["meeting", "9" * 21, "abcde", "22"], (0, "9" * 21, None, False, "abcde", 22)),
    ("meeting ID error, never an overlay", ((1280, 720), (60, 60), (1280, 720)),
     ["meeting-error", "31", "q"], (1, "31", None, False, "q", 0)),
]


def main(tool):
    failures = 0
    for seed, (name, sizes, op, args) in enumerate(CASES):
        with tempfile.TemporaryDirectory() as folder:
            art = Art(folder, seed, *sizes)
            got = subprocess.run([tool, "screen", folder] + op, capture_output=True, check=True).stdout
        want = compose(art, *args)
        if got != want:
            failures += 1
            print("%s: %d of %d bytes differ" % (name, sum(a != b for a, b in zip(got, want)) + abs(len(got) -
                                                                                                   len(want)),
                                                  len(want)))
        else:
            print("%s: equal, %d bytes" % (name, len(want)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
